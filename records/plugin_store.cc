#include "records/plugin_store.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "base/text_format.h"

namespace azd {

SharedSlot<HostServices> hostServices;
SharedSlot<PluginStore> pluginStore;

StoreSetting NewStoreSetting(const std::string& name, const std::string& value, bool noLog) {
  return StoreSetting{.Name = name, .Value = value, .EffectiveDate = 0, .NoLog = noLog};
}

namespace {

// A base-10 signed 64-bit number: an optional sign, then one or more ASCII
// digits and nothing else. std::from_chars alone would refuse "+7", and
// strtoll would also accept leading blanks, so the sign is handled here.
std::optional<int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign in place so that the most negative value still fits.
  std::string signedDigits = negative ? "-" + std::string(text) : std::string(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

bool matchOne(const std::string& name, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

int64_t PluginStore::GetIntWithDefault(const std::string& name, const std::string& defaultText, bool noLog) const {
  auto valueOrDefault = [&]() -> std::string {
    auto it = Settings.find(name);
    if (it != Settings.end()) return it->second.Value;
    return NewStoreSetting(name, defaultText, noLog).Value;
  };
  const std::string value = valueOrDefault();
  if (value == "0") return 0;
  if (auto number = parseInt64(value); number && *number >= 1) return *number;
  // The default is the caller's own constant; an unreadable one reads as 0.
  return parseInt64(defaultText).value_or(0);
}

std::string PluginStore::MakePluginStoreSettingName(const std::string& section, const std::string& name) const {
  return Sprintf("_%v_%v_%v", PluginName, section, name);
}

StoreSettings PluginStore::GetCredentials(const std::vector<std::string>& prefixes) const {
  StoreSettings matching;
  for (const auto& [name, setting] : Settings) {
    if (matchOne(name, prefixes)) matching.emplace(name, setting);
  }
  return matching;
}

Status FillCredentialsFromSettings(Credentials& credentials, const std::string& label) {
  credentials.SetLabel(label);
  // Without a host (a command-line run) there are no stems and no store: the
  // credential set then receives no settings and reports itself incomplete.
  std::vector<std::string> prefixes;
  if (const auto services = hostServices.Load()) {
    for (const auto& stem : services->GetCredentialSettingPrefixes()) prefixes.push_back(stem + "_" + label);
  }
  StoreSettings settings;
  if (const auto store = pluginStore.Load()) settings = store->GetCredentials(prefixes);
  return credentials.FillCredentials(settings);
}

}  // namespace azd
