// Lenient reading of JSON answers. Servers put arbitrary text into names and
// tags, and a tag holding half of a surrogate pair ("caf\ud83d") or a byte
// that is not UTF-8 must not make the whole answer unreadable: such text is
// repaired before a strict parser sees it, the way the record writer already
// writes it (each invalid byte as U+FFFD, each lone surrogate escape as
// \ufffd), so one odd value costs that value and not the subscription.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace azd {

// Rewrites text in place so that it is valid UTF-8 and holds no \u escape of
// an unpaired surrogate: a byte that does not start a valid UTF-8 sequence
// becomes U+FFFD, and a \uD800-\uDFFF escape that is not half of a pair
// becomes \ufffd. A correct pair stays. Text that needs no change is not
// copied. Gives true when something was replaced.
bool RepairJSONText(std::string& text);

// Parses text after RepairJSONText, as ParseJSON does (so no deeper than
// kMaxJSONDepth); discarded (is_discarded()) when the text is not JSON even
// so.
nlohmann::json ParseLenientJSON(std::string text);

}  // namespace azd
