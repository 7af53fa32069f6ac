// The settings store: the one Settings record in memory, loaded at start from the encrypted
// settings file, with environment overrides, defaults and validation, written back when the
// record changes through the REST API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/result.h"
#include "core/settings_record.h"

namespace talvane {

// What the store needs from the machine; the application supplies the platform's versions
// and tests supply their own.
struct SettingsEnvironment {
  std::function<std::optional<std::string>(const std::string&)> getenv;  // nullopt when unset
  std::function<std::string()> hostName;                                  // "" when unknown
  std::function<std::int64_t()> unixNow;
  // Replaces the file's content in one step so that readers see the old or the new file.
  std::function<Result<>(const std::filesystem::path&, std::string_view)> writeFileAtomically;
};

// The built-in scan ranges: a released agent's are the farm LANs most miners sit on; a
// development build (version "dev": the demo's, the tests', one built by hand) only ever looks
// at the machine itself, so one started without SCAN_NETWORKS sends nothing to the LAN.
inline constexpr std::string_view kReleaseScanNetworks = "192.168.0.0/24,192.168.1.0/24";
inline constexpr std::string_view kDevelopmentScanNetworks = "127.0.0.1/32";
// The built-in ranges of a build with this version.
std::string_view defaultScanNetworks(std::string_view version);

struct SettingsStoreOptions {
  std::filesystem::path file = "config.cfg";
  std::string scanNetworksDefault = std::string(kReleaseScanNetworks);
  std::string passphrase;
  std::string defaultMinerPassword;
  std::string firmwareBinsUrlDefault = "https://firmware.invalid/bins";
};

inline constexpr std::int64_t kMinScanInterval = 60;

// The agent's API key as the environment gives it: API_KEY, else OVRA_AGENT_API_KEY; nullopt
// when neither holds a value.
std::optional<std::string> apiKeyFromEnvironment(
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

// Default list used for the "legacy"/"default" firmware filter keywords.
inline constexpr std::string_view kDefaultFirmwareFilter =
    "Tarko 1.2.6-rc4|Tarko 1.2.6-rc5|Tarko 1.2.6|Pello 1.2.6-rc4|Pello 1.2.6-rc5|Pello 1.2.6|"
    "Pello 1.2.7-alpha16|Pello 1.2.7|Tarko 1.2.7|Tarko 1.2.7-alpha16";

class SettingsStore {
 public:
  SettingsStore(SettingsStoreOptions options, SettingsEnvironment env);

  Result<> InitializeConfig();
  [[nodiscard]] Settings GetConfig() const;
  void UpdateConfig(Settings settings);
  [[nodiscard]] Result<> SaveSettings(const Settings& settings) const;
  // nullopt when the file is absent or empty.
  [[nodiscard]] Result<std::optional<Settings>> LoadSettings() const;

  [[nodiscard]] std::string GetASICPassword() const;
  // The password of the web interface ("" when sign-in is off), read at every request.
  [[nodiscard]] std::string GetWebPassword() const;
  [[nodiscard]] std::int64_t GetScanInterval() const;
  [[nodiscard]] std::string GetFirmwareFilter() const;
  [[nodiscard]] bool hasEnvironmentOverrides() const;

  void setFirmwareFilterSource(std::string source);

 private:
  std::optional<std::string> env(const std::string& name) const;  // non-empty values only
  // A variable's value as the record may hold it: valid UTF-8 and, for a key or password,
  // without white space around it. nullopt when nothing is left. `report` logs what was
  // changed (never the value).
  std::optional<std::string> textFromEnv(const std::string& name, bool secret, bool report) const;
  static void tidyLoadedSecrets(Settings& s);
  void applyEnvironmentVariables(Settings& s) const;
  void setDefaults(Settings& s) const;

  SettingsStoreOptions options_;
  SettingsEnvironment env_;
  mutable std::shared_mutex mutex_;
  Settings settings_;
  std::string firmwareFilterSource_;
};

// Reads an interval text the way SCAN_INTERVAL is read: a decimal integer, or a duration
// text such as "90s" or "1h30m" taken in whole seconds. nullopt when unreadable.
std::optional<std::int64_t> parseIntervalSeconds(std::string_view text);

}  // namespace talvane
