#include "base/ip_address.h"

#include <algorithm>
#include <cstddef>

namespace azd {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<uint8_t, 4> address{};
  size_t part = 0;  // index of the part being read
  size_t digits = 0;  // digits of that part so far
  unsigned value = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (digits > 0 && value == 0) return std::nullopt;  // a leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return std::nullopt;
      ++digits;
    } else if (c == '.' && digits > 0 && part < 3) {
      address[part++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
    } else {
      return std::nullopt;
    }
  }
  if (part != 3 || digits == 0) return std::nullopt;
  address[3] = static_cast<uint8_t>(value);
  return address;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text) {
  std::array<uint8_t, 16> address{};
  size_t filled = 0;  // bytes of address written so far
  std::optional<size_t> gap;  // where "::" stands, as a byte offset
  // A leading "::" is the only place where a group may start with a colon.
  if (text.starts_with(':')) {
    if (!text.starts_with("::")) return std::nullopt;
    text.remove_prefix(1);
  }
  size_t digits = 0;
  unsigned value = 0;
  size_t groupStart = 0;  // where the group being read starts in text
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (const int digit = HexValue(c); digit >= 0) {
      if (digits == 4) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(digit);
      ++digits;
      continue;
    }
    if (c == ':') {
      groupStart = i + 1;
      if (digits == 0) {
        if (gap) return std::nullopt;  // a second "::", or ":::"
        gap = filled;
        continue;
      }
      if (i + 1 == text.size()) return std::nullopt;  // a trailing single colon
      if (filled + 2 > address.size()) return std::nullopt;
      address[filled++] = static_cast<uint8_t>(value >> 8);
      address[filled++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
      continue;
    }
    // A dot: the rest, from the start of this group, is an IPv4 address.
    if (c != '.' || filled + 4 > address.size()) return std::nullopt;
    const std::optional<std::array<uint8_t, 4>> v4 = ParseIPv4(text.substr(groupStart));
    if (!v4) return std::nullopt;
    std::ranges::copy(*v4, address.begin() + static_cast<ptrdiff_t>(filled));
    filled += 4;
    digits = 0;
    break;
  }
  if (digits > 0) {
    if (filled + 2 > address.size()) return std::nullopt;
    address[filled++] = static_cast<uint8_t>(value >> 8);
    address[filled++] = static_cast<uint8_t>(value);
  }
  if (gap) {
    // "::" stands for at least one group.
    if (filled == address.size()) return std::nullopt;
    const size_t tail = filled - *gap;
    std::copy_backward(address.begin() + static_cast<ptrdiff_t>(*gap),
                       address.begin() + static_cast<ptrdiff_t>(filled), address.end());
    std::fill_n(address.begin() + static_cast<ptrdiff_t>(*gap), address.size() - tail - *gap, uint8_t{0});
    filled = address.size();
  }
  if (filled != address.size()) return std::nullopt;
  return address;
}

}  // namespace azd
