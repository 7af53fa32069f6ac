/*
 * Builds the agent's settings record at start and serves it to other code afterwards.
 * InitializeConfig runs the whole path: decrypt the file, tidy its secrets, lay environment values
 * on top, fill the gaps with defaults, validate, then publish the record and perhaps save it. The
 * getters and UpdateConfig share that record under one shared mutex, which also guards the
 * firmware filter text. Until InitializeConfig or UpdateConfig has run, GetConfig returns a
 * default-constructed record.
 */
#include "core/settings.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/duration.h"
#include "core/log.h"
#include "core/settings_crypto.h"
#include "core/strings.h"

namespace talvane {

namespace {
// These are the same seven names applyEnvironmentVariables reads. A variable added there but not
// here would take effect, yet a first start with only that variable set would not write a settings
// file.
const char* const kOverrideVariables[] = {"API_KEY", "ASIC_PASSWORD", "SCAN_NETWORKS", "NODE_ID",
                                          "FARM_HASH_ID", "SCAN_INTERVAL", "WEB_PASSWORD"};

// The number must fill the whole text: from_chars accepts no leading blank or plus sign, and the
// end check rejects trailing characters. Empty text and values beyond 64 bits also give nullopt.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

// The match is exact and case-sensitive, so "Dev" counts as a release.
std::string_view defaultScanNetworks(std::string_view version) {
  return version.empty() || version == "dev" ? kDevelopmentScanNetworks : kReleaseScanNetworks;
}

// A plain number is tried first and means seconds. "90" returns 90 at once, while "90s" fails
// parseDecimal at the "s" and goes through parseDuration. The cast drops fractions of a second. No
// minimum is applied here; callers compare with kMinScanInterval.
std::optional<std::int64_t> parseIntervalSeconds(std::string_view text) {
  if (auto n = parseDecimal(text)) return n;
  if (auto d = parseDuration(text)) return std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  return std::nullopt;
}

SettingsStore::SettingsStore(SettingsStoreOptions options, SettingsEnvironment env)
    : options_(std::move(options)), env_(std::move(env)) {}

// An empty variable counts as unset, so API_KEY="" cannot wipe a stored key.
std::optional<std::string> SettingsStore::env(const std::string& name) const {
  auto value = env_.getenv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The order of steps sets the precedence: environment over file, file over defaults. Validation
// comes last because it judges the merged record, so a stored interval of 30 fails the start
// unless SCAN_INTERVAL supplies a value of 60 or more.
Result<> SettingsStore::InitializeConfig() {
  Settings s;
  bool loaded = false;
  auto load = LoadSettings();
  // The first test asks whether loading succeeded, the second whether there was a record at all.
  if (load && *load) {
    s = std::move(**load);
    loaded = true;
  } else {
    // An unreadable or undecryptable file counts as absent: defaults and environment apply.
    s.ScanInterval = kMinScanInterval;
  }
  if (loaded) tidyLoadedSecrets(s);
  applyEnvironmentVariables(s);
  setDefaults(s);
  if (s.ScanInterval < kMinScanInterval)
    return failf("invalid settings: scan interval must be at least {} seconds", kMinScanInterval);
  if (s.ScanNetworks.empty()) return fail("invalid settings: scan networks cannot be empty");
  if (s.NodeID.empty()) return fail("invalid settings: node ID cannot be empty");
  // The record is published before the save, so a failed save returns an error with the new record
  // already in memory.
  UpdateConfig(s);
  // Only a start without a loaded record writes the file. With one, environment values change the
  // record in memory and the file stays as it was.
  if (!loaded && hasEnvironmentOverrides()) {
    if (auto saved = SaveSettings(s); !saved) return fail(saved.error(), "failed to save initial settings");
  }
  return {};
}

// Returns a copy, made while the shared lock is still held, so the caller can read it without
// locking and never sees a half-updated record.
Settings SettingsStore::GetConfig() const {
  std::shared_lock lock(mutex_);
  return settings_;
}

void SettingsStore::UpdateConfig(Settings settings) {
  std::unique_lock lock(mutex_);
  settings_ = std::move(settings);
}

// Writes the record it is given and does not touch the one in memory; a caller that wants both
// must also call UpdateConfig. Encryption finishes before the write starts, so a failure there
// leaves the file alone.
Result<> SettingsStore::SaveSettings(const Settings& settings) const {
  auto sealed = crypto::EncryptSettings(settings, options_.passphrase);
  if (!sealed) return fail(sealed.error(), "failed to encrypt settings");
  if (auto written = env_.writeFileAtomically(options_.file, *sealed); !written)
    return fail(written.error(), "failed to write settings file");
  return {};
}

Result<std::optional<Settings>> SettingsStore::LoadSettings() const {
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw; it returns false and is treated
  // like an absent file.
  if (!std::filesystem::exists(options_.file, ec)) return std::optional<Settings>{};
  if (!std::filesystem::is_regular_file(options_.file, ec))
    return failf("failed to read settings file: {} is not a regular file", options_.file.string());
  std::string bytes;
  try {
    std::ifstream in(options_.file, std::ios::binary);
    if (!in) return failf("failed to read settings file: cannot open {}", options_.file.string());
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return failf("failed to read settings file: read error on {}", options_.file.string());
  } catch (const std::exception& e) {
    return failf("failed to read settings file: {}", e.what());
  }
  if (bytes.empty()) return std::optional<Settings>{};
  auto settings = crypto::DecryptSettings(bytes, options_.passphrase);
  if (!settings) return fail(settings.error(), "failed to decrypt settings");
  // Zero is what a file without the scan_interval key yields. Other values below the minimum pass
  // through and are left for InitializeConfig to reject.
  if (settings->ScanInterval == 0) settings->ScanInterval = kMinScanInterval;
  return std::optional<Settings>(std::move(*settings));
}

// Repairs the encoding first, then trims secrets, so " abc\n" becomes "abc" and a secret of blanks
// alone gives nullopt, which leaves the caller's other sources in force. Callers that run
// repeatedly pass report as false to keep the same notice from filling the log.
std::optional<std::string> SettingsStore::textFromEnv(const std::string& name, bool secret, bool report) const {
  auto raw = env(name);
  if (!raw) return std::nullopt;
  // The record is saved as JSON, which holds UTF-8 only: a value in another encoding would
  // make every save fail.
  std::string value = replaceInvalidUtf8(*raw);
  if (report && value != *raw)
    log::info("⚠️ Environment variable {} is not valid UTF-8; its invalid bytes were replaced with U+FFFD", name);
  if (secret) {
    // A key or password pasted with a line break or blanks around it: those are never part of
    // it, and a line break would make the key unusable in a call to the monitoring service.
    const std::string_view trimmed = text::trim(value);
    if (report && trimmed.size() != value.size())
      log::info("⚠️ White space around the value of environment variable {} was removed", name);
    value = std::string(trimmed);
  }
  if (value.empty()) return std::nullopt;
  return value;
}

// Trimming can only shorten a text, so equal sizes mean nothing changed. The trimmed view points
// into the field itself, hence the separate string built before the assignment.
void SettingsStore::tidyLoadedSecrets(Settings& s) {
  if (const auto key = text::trim(s.ApiKey); key.size() != s.ApiKey.size()) {
    s.ApiKey = std::string(key);
    log::info("⚠️ White space around the stored API key was removed");
  }
  if (const auto password = text::trim(s.Password); password.size() != s.Password.size()) {
    s.Password = std::string(password);
    log::info("⚠️ White space around the stored miner password was removed");
  }
}

void SettingsStore::applyEnvironmentVariables(Settings& s) const {
  if (auto v = textFromEnv("API_KEY", true, true)) {
    s.ApiKey = *v;
    log::info("🔑 Using API key from environment variable (API_KEY)");
  }
  if (auto v = textFromEnv("ASIC_PASSWORD", true, true)) {
    s.Password = *v;
    log::info("🔐 Using ASIC password from environment variable (ASIC_PASSWORD)");
  }
  if (auto v = textFromEnv("WEB_PASSWORD", true, true)) {
    s.WebPassword = *v;
    log::info("🔐 Using web password from environment variable (WEB_PASSWORD)");
  }
  if (auto v = textFromEnv("SCAN_NETWORKS", false, true)) s.ScanNetworks = *v;
  if (auto v = textFromEnv("NODE_ID", false, true)) s.NodeID = *v;
  if (auto v = textFromEnv("FARM_HASH_ID", false, true)) s.FarmHashID = *v;
  // An unreadable interval or one below the minimum is ignored, not reported as an error: "30"
  // leaves the loaded value in place.
  if (auto v = env("SCAN_INTERVAL")) {
    if (auto seconds = parseIntervalSeconds(*v); seconds && *seconds >= kMinScanInterval) s.ScanInterval = *seconds;
  }
}

// Fills only fields that file and environment both left empty, so it must run after them.
void SettingsStore::setDefaults(Settings& s) const {
  if (s.ScanNetworks.empty()) s.ScanNetworks = options_.scanNetworksDefault;
  if (s.ScanInterval == 0) s.ScanInterval = kMinScanInterval;
  if (s.NodeID.empty()) {
    // The host name goes through the same UTF-8 repair as environment text because the node ID is
    // saved as JSON too. Without a host name the Unix time stands in, as in "node-1700000000".
    s.NodeID = replaceInvalidUtf8(env_.hostName());
    if (s.NodeID.empty()) s.NodeID = "node-" + std::to_string(env_.unixNow());
  }
  if (s.MaxParallelUpdates.empty()) s.MaxParallelUpdates = "5";
  if (s.MaxParallelDiscoveryIP.empty()) s.MaxParallelDiscoveryIP = "400";
  if (s.FirmwareBinsURL.empty()) s.FirmwareBinsURL = options_.firmwareBinsUrlDefault;
  if (s.FirmwareVersionList.empty()) s.FirmwareVersionList = {"1.2.6", "1.2.6-rc5", "1.2.6-rc4"};
}

// The environment is read again at each call and wins over the stored password; the built-in
// default comes last.
std::string SettingsStore::GetASICPassword() const {
  if (auto v = textFromEnv("ASIC_PASSWORD", true, false)) return *v;
  {
    std::shared_lock lock(mutex_);
    if (!settings_.Password.empty()) return settings_.Password;
  }
  return options_.defaultMinerPassword;
}

std::string SettingsStore::GetWebPassword() const {
  std::shared_lock lock(mutex_);
  return settings_.WebPassword;
}

// SCAN_INTERVAL is read live here as well, so a valid value overrides an interval set through
// UpdateConfig. The stored value is raised to the minimum because UpdateConfig does not validate.
std::int64_t SettingsStore::GetScanInterval() const {
  std::int64_t stored;
  {
    std::shared_lock lock(mutex_);
    stored = settings_.ScanInterval;
  }
  if (auto v = env("SCAN_INTERVAL")) {
    if (auto seconds = parseIntervalSeconds(*v); seconds && *seconds > kMinScanInterval - 1) return *seconds;
  }
  return std::max(stored, kMinScanInterval);
}

// Works on a copy so the lock is held only briefly. Keywords match in any case: " Legacy " is
// trimmed, lowered to "legacy" and yields the default list. Other text comes back trimmed but with
// its own case, and an "off" word gives an empty string.
std::string SettingsStore::GetFirmwareFilter() const {
  std::string source;
  {
    std::shared_lock lock(mutex_);
    source = firmwareFilterSource_;
  }
  if (source.empty()) return {};
  std::string trimmed(text::trim(source));
  std::string lower = text::toLower(trimmed);
  for (const char* off : {"*", "all", "off", "none", "disable", "disabled"})
    if (lower == off) return {};
  if (lower == "legacy" || lower == "default") return std::string(kDefaultFirmwareFilter);
  return trimmed;
}

bool SettingsStore::hasEnvironmentOverrides() const {
  for (const char* name : kOverrideVariables)
    if (env(name)) return true;
  return false;
}

void SettingsStore::setFirmwareFilterSource(std::string source) {
  std::unique_lock lock(mutex_);
  firmwareFilterSource_ = std::move(source);
}

// An empty API_KEY falls through to the second name. The value is returned as read, without the
// trimming and UTF-8 repair of textFromEnv.
std::optional<std::string> apiKeyFromEnvironment(
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  for (const char* name : {"API_KEY", "OVRA_AGENT_API_KEY"}) {
    if (auto value = getenv(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace talvane
