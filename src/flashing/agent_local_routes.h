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
// accepted install, and the task's state for a status request. The hook is called on the
// streams' completion thread, so it answers from memory: an accepted install runs on a thread
// of its own (started for it, ended with it) and flashes its miners strictly one at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "flashing/flash_tracker.h"

namespace talvane {
class SettingsStore;
}  // namespace talvane

namespace talvane::flashing {

class FirmwareFlasher;
class FirmwareFlashTracker;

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

struct AgentLocalRoutesOptions {
  FirmwareFlasher* flasher = nullptr;       // none: installs are answered 503
  FirmwareFlashTracker* tracker = nullptr;  // none: installs and status requests are answered 503
  SettingsStore* settings = nullptr;        // the agent's API key, read before each miner
};

class AgentLocalRoutes {
 public:
  explicit AgentLocalRoutes(AgentLocalRoutesOptions options);
  ~AgentLocalRoutes();  // Stop, waiting for the installs however long they take
  AgentLocalRoutes(const AgentLocalRoutes&) = delete;
  AgentLocalRoutes& operator=(const AgentLocalRoutes&) = delete;

  // The answer when the request is one of the agent's own, nullopt to let it go to its miner.
  // The method is compared trimmed and upper-cased, the path exactly with one trailing "/"
  // removed.
  std::optional<AgentRouteAnswer> TryHandleAgentLocalRoute(std::string_view method, std::string_view path,
                                                           std::string_view body);

  // Refuses further installs, cancels the running ones (a miner being flashed fails at once,
  // the others fail as their turn comes, every task is finalised) and waits for them, at most
  // `limit`. False when one was still running then.
  bool Stop(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talvane::flashing
