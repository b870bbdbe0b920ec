// URL helpers of the Resource Manager layer: parsing (libcurl's URL parser),
// the loopback rule for plain http, origin comparison, escaping and joining.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace azd::arm {

struct Url {
  std::string scheme;  // lower case: "http" or "https" (others are refused by ParseUrl)
  std::string host;    // lower case; an IPv6 address keeps its brackets
  long port = 0;       // explicit or the scheme's default
  std::string path;    // "/" at least, as written: dot segments are not resolved
  std::string query;   // without "?"; empty when there is none
};

// Parses an absolute http or https URL.
Result<Url> ParseUrl(const std::string& text);

// localhost, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

// Same scheme, host (letter case aside) and port: where a bearer token may go.
bool SameOrigin(const Url& a, const Url& b);

// The text before the path of URLs whose origin is endpoint's and can be
// told without a parse: "scheme://authority/" for an endpoint of a lower
// case scheme and an authority alone, else empty.
std::string OriginPrefix(std::string_view endpoint);

// True when url is prefix (an OriginPrefix) followed by nothing but a path
// and query of plain URL characters: a URL this client joined to the
// endpoint, or a nextLink spelled as Azure spells them. Such a URL parses,
// and its origin is the prefix's. False says nothing either way.
bool IsPlainlyUnder(std::string_view url, std::string_view prefix);

// An endpoint given by the user or a cloud table: an http(s) URL, or a bare
// host name when allowBareHost (then https is assumed). Plain http is refused
// unless the host is loopback. The result has no trailing slash. what names
// the setting in the error text.
Result<std::string> NormalizeEndpoint(const std::string& text, bool allowBareHost, const std::string& what);

// Joins an endpoint and a path with exactly one slash between them.
std::string JoinUrl(std::string_view endpoint, std::string_view path);

// Percent-escapes one path segment: unreserved characters and $&+:=@ stay,
// everything else (slash, question mark, blanks, non-ASCII bytes) is escaped.
// A segment that is exactly "." or ".." has its dots escaped, so that it
// stays a name and is never resolved as a dot segment on the way.
std::string PathEscape(std::string_view segment);

// A key under which two URLs naming the same Resource Manager resource
// compare equal: scheme and host in lower case, the port explicit, escapes of
// unreserved characters decoded and the other escapes in upper case, and the
// path in lower case (Resource Manager paths ignore letter case; the query,
// which carries opaque skip tokens, keeps it). A text that is not an http(s)
// URL is its own key.
std::string ComparableUrl(const std::string& url);

// Percent-escapes a value of an application/x-www-form-urlencoded body:
// only unreserved characters stay.
std::string FormEscape(std::string_view value);

}  // namespace azd::arm
