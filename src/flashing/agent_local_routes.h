// The agent's own routes behind the cloud tunnel. The monitoring service sends HTTP requests
// through the streams naming a miner; two paths are meant for the agent itself instead: they
// start a firmware install on some of the farm's miners under a task id the service chooses,
// and report that task's progress. Every other request is declined and goes to its miner.
//
//   POST /api/agent/firmware/install   body {task_id, macs, firmware_url, filename,
//                                            target_version, keep_settings}
//   GET  /api/agent/firmware/status?task_id=...
//
// Answers are JSON: {"error": text} for refusals, {"status": "accepted", "task_id": id} for an
// accepted install, and the task's state for a status request. The routes are called on the
// streams' completion thread, so they answer from memory: an accepted install runs in the
// background on the flasher's threads and flashes its miners strictly one at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "flashing/flash_tracker.h"

namespace talvane::flashing {

class FirmwareFlasher;

inline constexpr std::string_view kAgentInstallPath = "/api/agent/firmware/install";
inline constexpr std::string_view kAgentStatusPath = "/api/agent/firmware/status";

// The answer to a handled request; it is sent with Content-Type application/json.
struct AgentRouteAnswer {
  int status = 200;
  std::string body;
  bool operator==(const AgentRouteAnswer&) const = default;
};

// A tunnelled path split at its first "?": the path, and the query's key=value pieces. Pieces
// without "=" are dropped, a later key replaces an earlier one, nothing is percent-decoded.
struct PathAndQuery {
  std::string path;
  std::map<std::string, std::string> query;
};
PathAndQuery parseQueryFromPath(std::string_view tunnelled);

// The state of a task as the cloud polls it: task_id, status (running, completed or failed;
// a partial task reads failed), then stage, progress and mac of the task's first miner, and
// that miner's error when it has an error code.
nlohmann::ordered_json agentStatusBody(const FirmwareFlashTaskResponse& task);

// The answer when the request is one of the agent's own, nullopt to let it go to its miner.
// The method is compared trimmed and upper-cased, the path exactly with one trailing "/"
// removed. Without a flasher or a tracker, installs are answered 503; without a tracker, so
// are status requests. An accepted install is handed to the flasher, which runs it in the
// background and finalises its task.
std::optional<AgentRouteAnswer> TryHandleAgentLocalRoute(FirmwareFlasher* flasher, FirmwareFlashTracker* tracker,
                                                         std::string_view method, std::string_view path,
                                                         std::string_view body);

}  // namespace talvane::flashing
