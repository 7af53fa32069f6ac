// The agent's one persisted settings record and its JSON form (twelve keys, fixed order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace talvane {

struct Settings {
  std::string ApiKey;
  std::string Password;
  std::string ScanNetworks;
  std::int64_t ScanInterval = 0;
  std::string NodeID;
  std::string FarmHashID;
  std::string GrpcServer;
  std::string MaxParallelUpdates;
  std::string MaxParallelDiscoveryIP;
  std::string FirmwareBinsURL;
  std::vector<std::string> FirmwareVersionList;
  std::string BuildName;
  // Password of the local web interface and API; empty leaves them open to every caller.
  std::string WebPassword;

  bool operator==(const Settings&) const = default;
};

// All twelve keys, always written, in the record's order, then "web_password" only when one is
// set, so that a file without one keeps its twelve keys.
nlohmann::ordered_json settingsToJson(const Settings& s);
// Missing keys leave their fields empty and unknown keys are ignored; a key whose value has
// the wrong type is an error.
Result<Settings> settingsFromJson(const nlohmann::json& j);

// The text as valid UTF-8, which the record's JSON form requires: every ill-formed sequence
// (stray byte, overlong form, surrogate, truncated character) becomes one U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace talvane
