// The C records a plugin host passes in its own memory, and the functions
// that copy them into the system's values. Every value is copied during the
// call, so no pointer into host memory is kept and the host may release its
// buffers as soon as the call returns.
//
// Layout: 64-bit little-endian, pointers and counts 8 bytes, no padding; the
// static assertions in platform.cc pin it down.
//
// Thread-safety: the functions keep no state and may run on any thread at
// once. The host must leave a record unchanged until the call that passed it
// returns.
//
// The host is expected to send sound records. What it must not send is still
// refused without reading it: a null record or array pointer, a null text
// pointer with a non-zero length, and a length above kMaxTextLength.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "records/endpoint_id.h"

// UTF8String and HostEndpoint come from the header the hosts compile
// against, so the library and its hosts cannot disagree on them.
#include <azure_discovery_plugin.h>

extern "C" {

// The two primitive reads. Neither checks the index nor the pointer.
uint64_t GetSizeTAt(const uint64_t* array, uint64_t index);
const UTF8String* GetStringAt(const UTF8String* array, uint64_t index);

}  // extern "C"

namespace azd {

// The longest text the copy accepts: 2^31 - 1 bytes.
inline constexpr uint64_t kMaxTextLength = 2147483647;

// Copies the text; a refused record gives the empty text and an error line.
std::string GetStringFromUTF8String(const UTF8String* text);

// Copies Size and both texts; a null endpoint gives an empty EndpointID and
// an error line, a refused text an empty field.
EndpointID GetEndpointID(const HostEndpoint* endpoint);

// Element index of an array of count elements. An index not below count
// gives the error "Out of boundary index" without touching the array.
Result<std::string> GetStringFromArrayAtIndex(const UTF8String* array, uint64_t count, uint64_t index);
// Any non-zero word is true.
Result<bool> GetBoolFromArrayAtIndex(const uint64_t* array, uint64_t count, uint64_t index);
Result<uint64_t> GetUint64FromArrayAtIndex(const uint64_t* array, uint64_t count, uint64_t index);

}  // namespace azd
