// Textual IP addresses, read without the system's resolver library: exactly
// the forms that inet_pton accepts, so that a URL's host is judged alike on
// every platform.
//   IPv4: four decimal parts of 0 to 255 separated by dots, no leading zero
//         ("0" itself is one), nothing else ("1.2.3", "1.2.3.4.", "01.2.3.4",
//         "0x7f.0.0.1" and blanks are refused).
//   IPv6: eight groups of one to four hex digits separated by colons; one
//         "::" stands for one or more groups of zero; the last two groups may
//         be written as an IPv4 address ("::ffff:1.2.3.4"). No zone, no
//         brackets, no prefix length.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace azd {

// The four bytes of a dotted IPv4 address, most significant first.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text);

// The sixteen bytes of an IPv6 address, most significant first.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text);

}  // namespace azd
