// What the back end needs of a plugin host's store, even when no host is
// present: the settings, their integer reader and name builder, the host
// services interface and the credential-set interface.
//
// Thread-safety: Settings is filled by the run loop and must not change while
// GetIntWithDefault or GetCredentials run; the readers are const.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/shared_slot.h"

namespace azd {

struct StoreSetting {
  std::string Name;
  std::string Value;
  uint64_t EffectiveDate = 0;
  bool NoLog = false;
};

StoreSetting NewStoreSetting(const std::string& name, const std::string& value, bool noLog);

using StoreSettings = std::map<std::string, StoreSetting>;

struct PluginStore {
  StoreSettings Settings;
  std::string PluginName;

  int64_t GetIntWithDefault(const std::string& name, const std::string& defaultText, bool noLog) const;
  std::string MakePluginStoreSettingName(const std::string& section, const std::string& name) const;
  StoreSettings GetCredentials(const std::vector<std::string>& prefixes) const;
};

class HostServices {
 public:
  virtual ~HostServices() = default;
  virtual std::vector<std::string> GetCredentialSettingPrefixes() = 0;
  virtual std::string GetPluginID() = 0;
};

class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual Status FillCredentials(const StoreSettings& settings) = 0;
  virtual std::string GetLabel() const = 0;
  virtual void SetLabel(const std::string& label) = 0;
};

// Set by a host's run loop before the host may call, and read by discovery
// tasks on any thread; absent in a command-line run.
extern SharedSlot<HostServices> hostServices;
extern SharedSlot<PluginStore> pluginStore;

Status FillCredentialsFromSettings(Credentials& credentials, const std::string& label);

}  // namespace azd
