// Flash tasks as the browser reads them: the task list, one task, and the history of finished
// tasks kept beside the settings file.
#include <charconv>

#include <fmt/format.h>

#include "flashing/flash_history.h"
#include "flashing/flash_tracker.h"
#include "net/url.h"
#include "web/api/api_error.h"
#include "web/api/api_handler.h"

namespace talvane::web::api {

namespace {

// The limit used when the query names none; a given limit may go up to the maximum below.
constexpr std::size_t kDefaultHistoryLimit = 100;
constexpr std::size_t kMaxHistoryLimit = 1000;

// Returns true once the 503 has been written, so a caller must return at once and leave the
// response alone. After false the tracker may be dereferenced.
bool trackerMissing(const flashing::FirmwareFlashTracker* tracker, Response& res) {
  if (tracker != nullptr) return false;
  writeError(res, 503, ErrorClass::Internal, "firmware flash tracker not initialized");
  return true;
}

}  // namespace

void APIHandler::ListFirmwareFlashTasks(Request& req, Response& res) {
  const auto* tracker = options_.flashTracker;
  if (trackerMissing(tracker, res)) return;
  // Only the exact text "true" filters; any other value lists every task.
  const bool activeOnly = net::queryValue(req.query, "active").value_or("") == "true";
  // An explicit array keeps "tasks" a list, [] rather than null, when no task matches.
  nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
  for (const auto& task : tracker->ListTasks(activeOnly)) tasks.push_back(flashing::toJson(task));
  nlohmann::ordered_json body;
  body["tasks"] = std::move(tasks);
  res.json(200, body);
}

void APIHandler::GetFirmwareFlashTask(Request& req, Response& res) {
  const auto* tracker = options_.flashTracker;
  if (trackerMissing(tracker, res)) return;
  // The lookup gives an optional, so an id the tracker does not know becomes a 404 rather than an
  // empty task.
  const auto task = tracker->GetTask(req.param("task_id"));
  if (!task) {
    writeError(res, 404, ErrorClass::NotFound, "flash task not found");
    return;
  }
  res.json(200, flashing::toJson(*task));
}

void APIHandler::GetFirmwareFlashHistory(Request& req, Response& res) {
  const auto* tracker = options_.flashTracker;
  if (trackerMissing(tracker, res)) return;
  std::size_t limit = kDefaultHistoryLimit;
  if (const auto given = net::queryValue(req.query, "limit")) {
    std::size_t parsed = 0;
    const auto* end = given->data() + given->size();
    const auto [rest, ec] = std::from_chars(given->data(), end, parsed);
    // The whole text must be one number in range. "250" passes; "10x" stops before the end, "-5"
    // and "" do not parse as unsigned, a number too large for size_t sets ec, and "0" and "1001"
    // fall outside the bounds.
    if (ec != std::errc{} || rest != end || parsed < 1 || parsed > kMaxHistoryLimit) {
      writeError(res, 400, ErrorClass::Binding,
                 fmt::format("query 'limit' must be an integer between 1 and {}", kMaxHistoryLimit));
      return;
    }
    limit = parsed;
  }
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  // A tracker without a history is no error: the answer is then 200 with an empty list. A history
  // that cannot be read gives 500, so the two cases stay distinct for the client.
  if (const auto* history = tracker->History()) {
    auto listed = history->list(limit);
    if (!listed) {
      writeError(res, 500, ErrorClass::Internal, fmt::format("failed to read flash history: {}", listed.error().message));
      return;
    }
    // The listed entries are not used again, so they are moved instead of copied.
    for (auto& entry : *listed) entries.push_back(std::move(entry));
  }
  nlohmann::ordered_json body;
  body["history"] = std::move(entries);
  res.json(200, body);
}

}  // namespace talvane::web::api
