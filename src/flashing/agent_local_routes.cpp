/*
 * Answers the requests that the monitoring service addresses to the agent itself.
 * TryHandleAgentLocalRoute splits the tunnelled path, compares path and verb, and either calls
 * install() or status() or declines with nullopt. An install is decoded and checked, registered as
 * a task in the tracker, and only then handed to the flasher, so the answer goes out before any
 * miner is touched. The tracker is the state the two routes share: install() creates the task
 * under the caller's id, and later status requests read it back through agentStatusBody().
 */
#include "flashing/agent_local_routes.h"

#include <utility>
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "core/strings.h"
#include "flashing/firmware_flasher.h"

namespace talvane::flashing {

namespace {

using Json = nlohmann::json;

AgentRouteAnswer errorAnswer(int status, std::string_view text) {
  return AgentRouteAnswer{status, jsonText(nlohmann::ordered_json{{"error", std::string(text)}})};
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
  // An absent key leaves out at its default, so a missing required field is caught later by
  // install() with its own message.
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
  // The text "null" decodes to a body of defaults and is refused for its missing task_id, while
  // empty text already fails in the parser.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::string("the body must be an object, not ") + doc.type_name();
  // The first key of a wrong type ends the decoding: {"task_id": 7} gives: field "task_id" must be
  // a string, not number.
  for (const auto& [key, field] :
       {std::pair{"task_id", &out.taskId}, std::pair{"firmware_url", &out.firmwareUrl},
        std::pair{"filename", &out.filename}, std::pair{"target_version", &out.targetVersion}}) {
    if (auto wrong = readString(doc, key, *field)) return *wrong;
  }
  if (const auto it = doc.find("macs"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::string("field \"macs\" must be an array of strings, not ") + it->type_name();
    // One element that is not a string refuses the whole body; a string that is no usable MAC
    // passes here and is dropped in install().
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

}  // namespace

PathAndQuery parseQueryFromPath(std::string_view tunnelled) {
  PathAndQuery out;
  const auto mark = tunnelled.find('?');
  out.path = std::string(tunnelled.substr(0, mark));
  if (mark == std::string_view::npos) return out;
  std::string_view query = tunnelled.substr(mark + 1);
  // "task_id=a&x&task_id=b=c" yields the single entry task_id -> "b=c": "x" has no "=", the second
  // task_id overwrites the first, and the split is at the first "=" of a piece.
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      out.query[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    // The last piece must leave the loop here: npos + 1 wraps to 0, so remove_prefix would take
    // nothing away and the loop would not end.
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
    // A status other than the three end states reads as running, so the caller keeps polling.
    body["status"] = "running";
  }
  // A task without miners falls back to a default entry, which keeps stage and progress present in
  // the answer.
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

namespace {

AgentRouteAnswer install(FirmwareFlasher* flasher, FirmwareFlashTracker* tracker, std::string_view body) {
  if (flasher == nullptr || tracker == nullptr) return errorAnswer(503, "firmware services not configured");
  auto decoded = decodeInstallBody(body);
  if (auto* complaint = std::get_if<std::string>(&decoded)) return errorAnswer(400, "invalid json: " + *complaint);
  auto& request = std::get<AgentFirmwareInstallBody>(decoded);
  const std::string taskId(text::trim(request.taskId));
  if (taskId.empty()) return errorAnswer(400, "task_id is required");
  if (text::trim(request.firmwareUrl).empty()) return errorAnswer(400, "firmware_url is required");
  if (request.macs.empty()) return errorAnswer(400, "macs is required");
  std::vector<std::string> macs;
  // Unusable addresses are left out without a message; the request is refused only when none
  // remains, so one good MAC among three still starts an install.
  for (const auto& mac : request.macs) {
    if (std::string normalized = normalizeFlashMAC(mac); !normalized.empty()) macs.push_back(std::move(normalized));
  }
  if (macs.empty()) return errorAnswer(400, "no valid macs");

  // The task has to exist before the flasher starts, because the batch fetches its reporter from
  // the tracker by this id. The macs are moved away only afterwards.
  if (auto created = tracker->CreateTaskWithID(taskId, macs, "install", request.targetVersion, request.firmwareUrl, 1);
      !created) {
    // A busy miner is recognised by the error's text, so the tracker has to return exactly
    // kMinerBusy for the caller to get 409 instead of 400.
    if (created.error().message == kMinerBusy) return errorAnswer(409, kMinerBusy);
    return errorAnswer(400, created.error().message);
  }
  // The version, asic, board and memory fields stay empty: the flasher then downloads from the URL
  // as given and accepts whatever version the miner reports afterwards.
  FirmwareFlashRequest flash;
  flash.firmwareUrl = request.firmwareUrl;
  flash.filename = std::string(text::trim(request.filename));
  flash.keepSettings = request.keepSettings;
  flasher->startSequentialInstall(taskId, std::move(macs), std::move(flash));
  return AgentRouteAnswer{202, jsonText(nlohmann::ordered_json{{"status", "accepted"}, {"task_id", taskId}})};
}

AgentRouteAnswer status(const FirmwareFlashTracker* tracker, const std::map<std::string, std::string>& query) {
  if (tracker == nullptr) return errorAnswer(503, "flash tracker not configured");
  const auto it = query.find("task_id");
  // A missing and a blank task_id are both answered 400; 404 is kept for an id the tracker does
  // not hold.
  const std::string taskId = it == query.end() ? std::string() : std::string(text::trim(it->second));
  if (taskId.empty()) return errorAnswer(400, "task_id is required");
  const auto task = tracker->GetTask(taskId);
  if (!task) return errorAnswer(404, "task not found");
  return AgentRouteAnswer{200, jsonText(agentStatusBody(*task))};
}

}  // namespace

std::optional<AgentRouteAnswer> TryHandleAgentLocalRoute(FirmwareFlasher* flasher, FirmwareFlashTracker* tracker,
                                                         std::string_view method, std::string_view path,
                                                         std::string_view body) {
  PathAndQuery target = parseQueryFromPath(path);
  // The query is already split off, so "/api/agent/firmware/status/?task_id=x" matches too; with
  // two trailing slashes one remains and the request is declined.
  if (!target.path.empty() && target.path.back() == '/') target.path.pop_back();
  const std::string verb = text::toUpper(text::trim(method));
  if (target.path == kAgentInstallPath && verb == "POST") return install(flasher, tracker, body);
  if (target.path == kAgentStatusPath && verb == "GET") return status(tracker, target.query);
  // A known path with another verb also ends here and goes on to the miner; it gets no error
  // answer.
  return std::nullopt;
}

}  // namespace talvane::flashing
