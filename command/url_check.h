// Whether an action's argument is a URL an HTTP server would take as its
// request target.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace azd {

// True when the text is a valid HTTP request target: "*", an absolute path
// ("/scripts/install.sh"), or a text with a scheme followed by an opaque part
// ("C:\scripts\install.ps1") or by "//", an authority and a path. The query is
// not examined; percent escapes must be well formed.
bool IsURL(std::string_view text);

}  // namespace azd
