/*
 * Copies texts, words and endpoint records out of a plugin host's memory into owned values. Every
 * text passes through one checked copy that returns a refusal as an error. The single-record
 * functions log that error and go on with an empty text, while the array functions hand it to
 * their caller.
 */
#include "host_records/host_records.h"

#include <cstddef>

#include "base/text_format.h"
#include "log/log.h"

static_assert(sizeof(void*) == 8, "host records are laid out for 64-bit pointers");
// The records are read in place through these types, so a changed size or offset would make every
// read take the wrong bytes; the build stops instead.
static_assert(sizeof(UTF8String) == 16);
static_assert(offsetof(UTF8String, ptr) == 0);
static_assert(offsetof(UTF8String, length) == 8);
static_assert(sizeof(HostEndpoint) == 24);
static_assert(offsetof(HostEndpoint, Size) == 0);
static_assert(offsetof(HostEndpoint, PluginID) == 8);
static_assert(offsetof(HostEndpoint, DeviceID) == 16);
static_assert(sizeof(uint64_t) == 8 && alignof(UTF8String) == 8);

extern "C" uint64_t GetSizeTAt(const uint64_t* array, uint64_t index) { return array[index]; }

extern "C" const UTF8String* GetStringAt(const UTF8String* array, uint64_t index) { return array + index; }

namespace azd {

namespace {

// The shared text copy: the length decides, zero bytes and invalid UTF-8 are
// copied as they are, and ptr is not read for a length of 0.
Result<std::string> copyText(const UTF8String* text) {
  if (text == nullptr) return Fail("null text record", ErrorCode::Input);
  if (text->length == 0) return std::string();
  if (text->length > kMaxTextLength) {
    return Fail(Sprintf("text length %v above %v", text->length, kMaxTextLength), ErrorCode::Input);
  }
  if (text->ptr == nullptr) return Fail(Sprintf("null text pointer with length %v", text->length), ErrorCode::Input);
  return std::string(text->ptr, static_cast<size_t>(text->length));
}

constexpr const char* kOutOfBoundary = "Out of boundary index";

}  // namespace

// The caller cannot tell a refused text from an empty one by the result; the log line is the sole
// difference.
std::string GetStringFromUTF8String(const UTF8String* text) {
  Result<std::string> copied = copyText(text);
  if (!copied) {
    LogErrorf("Refused a text from the host: %v", copied.error());
    return std::string();
  }
  return std::move(*copied);
}

// The two texts are copied independently, so a refused PluginID still leaves Size and DeviceID
// filled in.
EndpointID GetEndpointID(const HostEndpoint* endpoint) {
  if (endpoint == nullptr) {
    LogError("Refused a null endpoint from the host");
    return EndpointID{};
  }
  EndpointID id;
  id.Size = endpoint->Size;
  id.PluginID = GetStringFromUTF8String(endpoint->PluginID);
  id.DeviceID = GetStringFromUTF8String(endpoint->DeviceID);
  return id;
}

// The index is tested first, so a count of 0 with a null array reports the boundary error, not the
// null one. GetStringAt merely computes the record's address, 32 bytes in for index 2, and
// copyText then checks that record.
Result<std::string> GetStringFromArrayAtIndex(const UTF8String* array, uint64_t count, uint64_t index) {
  if (index >= count) return Fail(kOutOfBoundary, ErrorCode::Input);
  if (array == nullptr) return Fail("null array of texts", ErrorCode::Input);
  return copyText(GetStringAt(array, index));
}

Result<bool> GetBoolFromArrayAtIndex(const uint64_t* array, uint64_t count, uint64_t index) {
  if (index >= count) return Fail(kOutOfBoundary, ErrorCode::Input);
  if (array == nullptr) return Fail("null array of words", ErrorCode::Input);
  return GetSizeTAt(array, index) != 0;
}

Result<uint64_t> GetUint64FromArrayAtIndex(const uint64_t* array, uint64_t count, uint64_t index) {
  if (index >= count) return Fail(kOutOfBoundary, ErrorCode::Input);
  if (array == nullptr) return Fail("null array of words", ErrorCode::Input);
  return GetSizeTAt(array, index);
}

}  // namespace azd
