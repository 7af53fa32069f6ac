// A settings store for handler tests, saved in a scratch folder: the given scan range, a fixed
// host name and clock, and the real atomic save.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/settings.h"
#include "platform/system.h"

namespace talvane::testing {

inline std::unique_ptr<SettingsStore> scratchSettings(const std::filesystem::path& dir, std::string scanNetworks) {
  return std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = dir / "config.cfg", .passphrase = "pass", .defaultMinerPassword = "rovan"},
      SettingsEnvironment{.getenv = [scan = std::move(scanNetworks)](const std::string& n) -> std::optional<std::string> {
                            if (n == "SCAN_NETWORKS") return scan;
                            return std::nullopt;
                          },
                          .hostName = [] { return std::string("host"); },
                          .unixNow = [] { return std::int64_t{1}; },
                          .writeFileAtomically = platform::writeFileAtomically});
}

}  // namespace talvane::testing
