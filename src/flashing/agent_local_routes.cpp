#include "flashing/agent_local_routes.h"

#include <atomic>
#include <utility>
#include <variant>

#include "core/settings.h"
#include "core/strings.h"
#include "core/task_group.h"
#include "flashing/firmware_flasher.h"

namespace talvane::flashing {

namespace {

using Json = nlohmann::json;

AgentRouteAnswer errorAnswer(int status, std::string_view text) {
  return AgentRouteAnswer{status, nlohmann::ordered_json{{"error", std::string(text)}}.dump()};
}

// What the service sends to start an install.
struct AgentFirmwareInstallBody {
  std::string taskId;
  std::vector<std::string> macs;
  std::string firmwareUrl;
  std::string filename;
  std::string targetVersion;
  bool keepSettings = false;
};

// A key of the wrong type fails the decoding like malformed text; null counts as absent.
std::optional<std::string> readString(const Json& doc, const char* key, std::string& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::string("field \"") + key + "\" must be a string, not " + it->type_name();
  out = it->get<std::string>();
  return std::nullopt;
}

// The body, or the decoder's complaint.
std::variant<AgentFirmwareInstallBody, std::string> decodeInstallBody(std::string_view body) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    return std::string(e.what());
  }
  AgentFirmwareInstallBody out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::string("the body must be an object, not ") + doc.type_name();
  for (const auto& [key, field] :
       {std::pair{"task_id", &out.taskId}, std::pair{"firmware_url", &out.firmwareUrl},
        std::pair{"filename", &out.filename}, std::pair{"target_version", &out.targetVersion}}) {
    if (auto wrong = readString(doc, key, *field)) return *wrong;
  }
  if (const auto it = doc.find("macs"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::string("field \"macs\" must be an array of strings, not ") + it->type_name();
    for (const auto& mac : *it) {
      if (!mac.is_string()) return std::string("field \"macs\" must hold strings, not ") + mac.type_name();
      out.macs.push_back(mac.get<std::string>());
    }
  }
  if (const auto it = doc.find("keep_settings"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::string("field \"keep_settings\" must be a boolean, not ") + it->type_name();
    out.keepSettings = it->get<bool>();
  }
  return out;
}

std::string finalStatus(const std::vector<std::string>& codes) {
  std::size_t succeeded = 0;
  for (const auto& code : codes) succeeded += code == "success" ? 1 : 0;
  if (!codes.empty() && succeeded == codes.size()) return "completed";
  if (succeeded == 0) return "failed";
  return "partial";
}

}  // namespace

PathAndQuery parseQueryFromPath(std::string_view tunnelled) {
  PathAndQuery out;
  const auto mark = tunnelled.find('?');
  out.path = std::string(tunnelled.substr(0, mark));
  if (mark == std::string_view::npos) return out;
  std::string_view query = tunnelled.substr(mark + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      out.query[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

nlohmann::ordered_json agentStatusBody(const FirmwareFlashTaskResponse& task) {
  nlohmann::ordered_json body;
  body["task_id"] = task.taskId;
  if (task.status == "completed") {
    body["status"] = "completed";
  } else if (task.status == "failed" || task.status == "partial") {
    body["status"] = "failed";
  } else {
    body["status"] = "running";
  }
  const MinerFlashStatus first = task.miners.empty() ? MinerFlashStatus{} : task.miners.front();
  body["stage"] = first.stage;
  body["progress"] = first.progress;
  if (!first.mac.empty()) body["mac"] = first.mac;
  if (!first.errCode.empty()) {
    const std::string& error = first.errMessage.empty() ? first.errCode : first.errMessage;
    if (!error.empty()) body["error"] = error;
  }
  return body;
}

struct AgentLocalRoutes::State {
  explicit State(AgentLocalRoutesOptions o) : options(o) {}

  AgentRouteAnswer install(std::string_view body);
  AgentRouteAnswer status(const std::map<std::string, std::string>& query) const;
  void runInstall(const std::string& taskId, const FirmwareFlashRequest& request);

  const AgentLocalRoutesOptions options;
  const Context ctx = Context::background().withCancel();  // cancelled by Stop
  std::atomic<bool> stopping{false};
  // Last: destroyed first, joining the installs while everything they use still exists.
  TaskGroup installs{{.name = "cloud-flash", .keepIdle = std::chrono::seconds(1)}};
};

AgentRouteAnswer AgentLocalRoutes::State::install(std::string_view body) {
  if (options.flasher == nullptr || options.tracker == nullptr) {
    return errorAnswer(503, "firmware services not configured");
  }
  auto decoded = decodeInstallBody(body);
  if (auto* complaint = std::get_if<std::string>(&decoded)) return errorAnswer(400, "invalid json: " + *complaint);
  auto& request = std::get<AgentFirmwareInstallBody>(decoded);
  const std::string taskId(text::trim(request.taskId));
  if (taskId.empty()) return errorAnswer(400, "task_id is required");
  if (text::trim(request.firmwareUrl).empty()) return errorAnswer(400, "firmware_url is required");
  if (request.macs.empty()) return errorAnswer(400, "macs is required");
  std::vector<std::string> macs;
  for (const auto& mac : request.macs) {
    if (std::string normalized = normalizeFlashMAC(mac); !normalized.empty()) macs.push_back(std::move(normalized));
  }
  if (macs.empty()) return errorAnswer(400, "no valid macs");

  // An install that slips past this while the agent stops still runs: its context is cancelled,
  // so its miners fail at once and its task is finalised like any other.
  if (stopping) return errorAnswer(503, "firmware services not configured");
  if (auto created =
          options.tracker->CreateTaskWithID(taskId, macs, "install", request.targetVersion, request.firmwareUrl, 1);
      !created) {
    if (created.error().message == kMinerBusy) return errorAnswer(409, kMinerBusy);
    return errorAnswer(400, created.error().message);
  }
  FirmwareFlashRequest flash;
  flash.firmwareUrl = request.firmwareUrl;
  flash.filename = std::string(text::trim(request.filename));
  flash.keepSettings = request.keepSettings;
  installs.spawn([this, taskId, flash = std::move(flash)] { runInstall(taskId, flash); });
  return AgentRouteAnswer{202, nlohmann::ordered_json{{"status", "accepted"}, {"task_id", taskId}}.dump()};
}

void AgentLocalRoutes::State::runInstall(const std::string& taskId, const FirmwareFlashRequest& request) {
  // The task's own list: normalised, without blanks or repeats, in the order given.
  std::vector<std::string> macs;
  if (auto task = options.tracker->GetTask(taskId)) {
    for (const auto& row : task->miners) macs.push_back(row.mac);
  }
  const auto reporter = options.tracker->Reporter(taskId);
  std::vector<std::string> codes;
  for (const auto& mac : macs) {
    const std::string apiKey = options.settings != nullptr ? options.settings->GetConfig().ApiKey : std::string();
    const FlashOutcome outcome = options.flasher->updateSingleASICFirmwareTracked(ctx, mac, apiKey, *reporter, request);
    reportFirmwareOutcome(*reporter, mac, outcome.code, outcome.message);
    codes.push_back(outcome.code);
  }
  options.tracker->FinalizeTask(taskId, finalStatus(codes));
}

AgentRouteAnswer AgentLocalRoutes::State::status(const std::map<std::string, std::string>& query) const {
  if (options.tracker == nullptr) return errorAnswer(503, "flash tracker not configured");
  const auto it = query.find("task_id");
  const std::string taskId = it == query.end() ? std::string() : std::string(text::trim(it->second));
  if (taskId.empty()) return errorAnswer(400, "task_id is required");
  const auto task = options.tracker->GetTask(taskId);
  if (!task) return errorAnswer(404, "task not found");
  return AgentRouteAnswer{200, agentStatusBody(*task).dump()};
}

AgentLocalRoutes::AgentLocalRoutes(AgentLocalRoutesOptions options)
    : state_(std::make_unique<State>(options)) {}

AgentLocalRoutes::~AgentLocalRoutes() {
  state_->stopping = true;
  state_->ctx.cancel();
}

std::optional<AgentRouteAnswer> AgentLocalRoutes::TryHandleAgentLocalRoute(std::string_view method,
                                                                           std::string_view path,
                                                                           std::string_view body) {
  PathAndQuery target = parseQueryFromPath(path);
  if (!target.path.empty() && target.path.back() == '/') target.path.pop_back();
  const std::string verb = text::toUpper(text::trim(method));
  if (target.path == kAgentInstallPath && verb == "POST") return state_->install(body);
  if (target.path == kAgentStatusPath && verb == "GET") return state_->status(target.query);
  return std::nullopt;
}

bool AgentLocalRoutes::Stop(std::chrono::milliseconds limit) {
  state_->stopping = true;
  state_->ctx.cancel();
  return state_->installs.waitFor(limit);
}

}  // namespace talvane::flashing
