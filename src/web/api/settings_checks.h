// What the settings endpoint refuses or hides: endpoint and URL settings that could not work,
// and the agent's API key, which no answer carries in clear.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace talvane::web::api {

// Where a masked key starts. No key can start this way: keys are printable ASCII.
inline constexpr std::string_view kMaskedKeyPrefix = "••••";

// The key as answers show it: "••••" and its last four characters, or "••••" alone for a key
// too short to give four away; empty for no key.
std::string maskAPIKey(std::string_view key);
// A value an answer showed instead of the key; sent back, it means "the key as it is".
bool isMaskedAPIKey(std::string_view value);

// "auto", empty, or host:port with a port from 1 to 65535 (an IPv6 host in brackets). The
// error names the field.
Result<> checkGrpcServer(std::string_view value);
// An http or https URL with a host. The error names the field.
Result<> checkFirmwareBinsURL(std::string_view value);

}  // namespace talvane::web::api
