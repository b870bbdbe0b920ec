#include "base/ip_address.h"

#ifdef _WIN32
#include <winsock2.h>  // AF_INET, AF_INET6
#else
#include <arpa/inet.h>
#endif

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace azd {
namespace {

// What glibc's inet_pton makes of text, the reference the parsers follow.
// A Windows program has no glibc: there the tables' expected values are
// checked and the comparison with the reference is left out.
#ifdef _WIN32
constexpr bool kHaveReference = false;
template <int Family, size_t Size>
std::optional<std::array<uint8_t, Size>> SystemParse(const std::string&) {
  return std::nullopt;
}
#else
constexpr bool kHaveReference = true;
template <int Family, size_t Size>
std::optional<std::array<uint8_t, Size>> SystemParse(const std::string& text) {
  std::array<uint8_t, Size> bytes{};
  if (::inet_pton(Family, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}
#endif

TEST(ParseIPv4, AcceptsExactlyWhatInetPtonAccepts) {
  using Bytes = std::array<uint8_t, 4>;
  const std::pair<std::string, std::optional<Bytes>> cases[] = {
      {"127.0.0.1", Bytes{127, 0, 0, 1}},
      {"0.0.0.0", Bytes{0, 0, 0, 0}},
      {"255.255.255.255", Bytes{255, 255, 255, 255}},
      {"10.200.3.45", Bytes{10, 200, 3, 45}},
      {"256.0.0.1", std::nullopt},     // a part above 255
      {"1.2.3.1000", std::nullopt},
      {"01.2.3.4", std::nullopt},      // a leading zero (octal in inet_aton)
      {"1.2.3.00", std::nullopt},
      {"1.2.3", std::nullopt},         // too few parts
      {"1.2.3.4.5", std::nullopt},     // too many
      {"1.2.3.4.", std::nullopt},
      {".1.2.3.4", std::nullopt},
      {"1..3.4", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},    // no hex
      {"127.1", std::nullopt},         // no short forms
      {"2130706433", std::nullopt},
      {" 1.2.3.4", std::nullopt},      // no blanks
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"::1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseIPv4(text), expected) << '"' << text << '"';
    if (kHaveReference) EXPECT_EQ(ParseIPv4(text), (SystemParse<AF_INET, 4>(text))) << "differs from inet_pton: \"" << text << '"';
  }
}

TEST(ParseIPv6, AcceptsExactlyWhatInetPtonAccepts) {
  using Bytes = std::array<uint8_t, 16>;
  const Bytes loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  const Bytes full{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6};
  const std::pair<std::string, std::optional<Bytes>> cases[] = {
      {"::1", loopback},
      {"0:0:0:0:0:0:0:1", loopback},
      {"0000:0000:0000:0000:0000:0000:0000:0001", loopback},
      {"::", Bytes{}},
      {"2001:db8:1:2:3:4:5:6", full},
      {"2001:DB8:1:2:3:4:5:6", full},  // either case
      {"2001:db8::", Bytes{0x20, 0x01, 0x0d, 0xb8}},
      {"1:2:3:4:5:6:7::", Bytes{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},  // "::" for one group
      {"::2:3:4:5:6:7:8", Bytes{0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"::ffff:1.2.3.4", mapped},
      {"0:0:0:0:0:ffff:1.2.3.4", mapped},
      {"::1.2.3.4", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},      // nine groups
      {"1:2:3:4:5:6:7", std::nullopt},          // seven, and no "::"
      {"1::2:3:4:5:6:7:8", std::nullopt},       // "::" standing for no group
      {"1::2::3", std::nullopt},                // two of them
      {":::", std::nullopt},
      {":1:2:3:4:5:6:7", std::nullopt},         // a single leading colon
      {"1:2:3:4:5:6:7:", std::nullopt},         // a single trailing colon
      {"12345::", std::nullopt},                // five hex digits
      {"00000::1", std::nullopt},
      {"g::1", std::nullopt},
      {"::1.2.3", std::nullopt},                // a short embedded IPv4 address
      {"::1.2.3.04", std::nullopt},
      {"::256.1.1.1", std::nullopt},
      {"::a.1.1.1", std::nullopt},
      {"1.2.3.4::", std::nullopt},              // IPv4 only at the end
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},  // no room for it
      {"1.2.3.4", std::nullopt},
      {"::1%eth0", std::nullopt},               // no zone
      {"[::1]", std::nullopt},                  // no brackets
      {"::1/128", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseIPv6(text), expected) << '"' << text << '"';
    if (kHaveReference) EXPECT_EQ(ParseIPv6(text), (SystemParse<AF_INET6, 16>(text))) << "differs from inet_pton: \"" << text << '"';
  }
}

// Short texts over the characters that matter, compared with inet_pton: the
// table above picks the edges a reader thinks of, this finds the others.
TEST(ParseIPAddresses, AgreeWithInetPtonOnRandomTexts) {
  if (!kHaveReference) GTEST_SKIP() << "the reference is glibc's inet_pton, which a Windows program does not have";
  std::mt19937 random(20);
  const std::string alphabet = "0123456789abcdefABCDEFg:.:.:.";
  const std::vector<std::string> seeds = {"::", "::ffff:", "1:2:3:4:5:6:", "2001:db8::", "1.2.3.", ""};
  size_t accepted4 = 0, accepted6 = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text = seeds[random() % seeds.size()];
    const size_t length = random() % 16;
    for (size_t j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
    const auto v4 = ParseIPv4(text);
    const auto v6 = ParseIPv6(text);
    ASSERT_EQ(v4, (SystemParse<AF_INET, 4>(text))) << '"' << text << '"';
    ASSERT_EQ(v6, (SystemParse<AF_INET6, 16>(text))) << '"' << text << '"';
    accepted4 += v4.has_value();
    accepted6 += v6.has_value();
  }
  // The texts reach both answers, or the comparison shows little.
  EXPECT_GT(accepted4, 100u);
  EXPECT_GT(accepted6, 1000u);
}

}  // namespace
}  // namespace azd
