/*
 * Defines the two start-up values in their unset states, -1 and null, and decodes percent escapes
 * in proxy credentials in one pass.
 */
#include "run_settings/run_settings.h"

namespace azd {

int64_t maxSingleDiscoveryDevices = -1;
std::shared_ptr<const HTTPProxyConfiguration> cliProxyConfiguration;

std::string DecodeProxyCredential(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The length test comes first to keep both lookaheads in range. "%2540" gives "%40", as
    // decoded output is not read again.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace azd
