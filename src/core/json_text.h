// The one way the agent turns JSON into text. Much of what it writes came from outside (a
// miner's rejection body, a firmware host's error page, a request relayed by the monitoring
// service) and is not guaranteed to be UTF-8; a strict dump throws on such bytes, which on a
// worker thread ends the process. Every dump goes through here and replaces an invalid
// sequence with U+FFFD instead.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace talvane {

// Compact JSON text (no spaces); never throws on invalid UTF-8.
std::string jsonText(const nlohmann::json& value);
std::string jsonText(const nlohmann::ordered_json& value);

}  // namespace talvane
