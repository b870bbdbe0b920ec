#include "command/url_check.h"

#include "base/ip_address.h"

namespace azd {
namespace {

// The request-target reading of a URL: what an HTTP server's request URI
// parser accepts. Each helper takes one component and tells whether it is
// well formed.

bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isASCIIDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool hasControlByte(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Every "%" starts two hex digits.
bool wellFormedEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Unreserved and sub-delimiter characters, plus ":" (the port is part of the
// host text), the brackets of an IP literal and the few characters that could
// not be percent-escaped in a host anyway.
bool isASCIIHostByte(char c) {
  if (isASCIIAlpha(c) || isASCIIDigit(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Raw non-ASCII bytes are taken as they are.
bool isHostByte(char c) { return static_cast<unsigned char>(c) >= 0x80 || isASCIIHostByte(c); }

// Host text: host bytes, and percent escapes only of non-ASCII bytes (or "%25").
// In an IPv6 zone an escape may stand only for an ASCII byte that could have
// been written directly, or for a blank.
bool validHostText(std::string_view s, bool zone) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      const bool percent = s.substr(i, 3) == "%25";
      const char value = static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      if (!zone && hexValue(s[i + 1]) < 8 && !percent) return false;
      if (zone && !percent && value != ' ' && !isASCIIHostByte(value)) return false;
      i += 2;
    } else if (!isHostByte(c)) {
      return false;
    }
  }
  return true;
}

// "" or ":" followed by ASCII digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (const char c : port.substr(1)) {
    if (!isASCIIDigit(c)) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    std::string_view literal = host.substr(1, close - 1);
    const size_t zone = literal.find("%25");
    if (zone != std::string_view::npos) {
      if (!validHostText(literal.substr(zone), true)) return false;
      literal = literal.substr(0, zone);
    }
    return ParseIPv6(literal).has_value();
  }
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) return false;
  return validHostText(host, false);
}

bool validUserinfo(std::string_view s) {
  for (const char c : s) {
    if (isASCIIAlpha(c) || isASCIIDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
      case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return wellFormedEscapes(s);
}

// userinfo "@" host, where the last "@" separates the two.
bool validAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return validHost(authority);
  return validHost(authority.substr(at + 1)) && validUserinfo(authority.substr(0, at));
}

// Splits off a leading scheme: letters first, then letters, digits, "+", "-"
// or ".", up to the first ":". Gives false for a text that starts with ":".
bool splitScheme(std::string_view text, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isASCIIAlpha(c)) continue;
    if (isASCIIDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = text.substr(0, i);
      rest = text.substr(i + 1);
    }
    return true;
  }
  return true;
}

}  // namespace

bool IsURL(std::string_view text) {
  if (text.empty() || hasControlByte(text)) return false;
  if (text == "*") return true;
  std::string_view scheme, rest;
  if (!splitScheme(text, scheme, rest)) return false;
  rest = rest.substr(0, rest.find('?'));  // the query is not examined
  if (!rest.starts_with('/')) return !scheme.empty();  // with a scheme, a rootless remainder is opaque
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (!validAuthority(authority)) return false;
  }
  return wellFormedEscapes(rest);
}

}  // namespace azd
