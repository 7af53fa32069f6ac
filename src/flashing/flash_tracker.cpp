/*
 * Keeps the flash tasks in memory, one status row per miner, and turns the flashing code's reports
 * into row changes, JSON pushes and history entries. Creating a task reserves its MACs, finalising
 * it releases them, and a later sweep erases it. A reporter shares the tracker's state and sends
 * every report through updateMiner, which changes the row under the lock and pushes a copy after
 * unlocking. A caller creates a task, takes its reporter, lets the miners report, then finalises;
 * a task that is not finalised keeps its miners reserved. Readers get copies made under the same
 * lock, so what they hold does not change later.
 */
#include "flashing/flash_tracker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/log.h"
#include "core/periodic_task.h"
#include "core/strings.h"
#include "firmware/firmware_cache.h"
#include "firmware/local_downloads.h"
#include "flashing/flash_history.h"
#include "net/url.h"

namespace talvane::flashing {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// Progress pushes of one miner come at most this often; the stored row is always current.
constexpr auto kProgressPushEvery = std::chrono::milliseconds(500);
// Stored when the caller passes zero or a negative limit. The tracker only records the number; it
// does not hold anybody to it.
constexpr int kDefaultParallel = 3;

// Both bounds are inclusive. Equal bounds mean the stage has one fixed percentage, whatever
// fraction is reported.
struct StageRange {
  std::string_view stage;
  int lowest;
  int highest;
};

// Each stage owns a band of the overall per-miner percentage.
constexpr std::array<StageRange, 7> kStageRanges{{
    {"queued", 0, 0},
    {"resolving", 1, 4},
    {"downloading", 5, 44},
    {"uploading", 45, 89},
    {"installing", 90, 99},
    {"done", 100, 100},
    {"failed", 0, 0},
}};

// Exact, case-sensitive match. The pointer leads into the static table, so it stays valid; null
// means the name is unknown, and callers turn that into 0 percent.
const StageRange* findStage(std::string_view stage) {
  for (const auto& range : kStageRanges)
    if (range.stage == stage) return &range;
  return nullptr;
}

// The total is the number of rows, not the sum of the four counters: a row with any other status
// would count in the total alone. Status "error" is counted as failed.
FirmwareFlashTaskSummary summarize(const std::vector<const MinerFlashStatus*>& rows) {
  FirmwareFlashTaskSummary summary;
  summary.total = static_cast<int>(rows.size());
  for (const auto* row : rows) {
    if (row->status == "completed") ++summary.completed;
    else if (row->status == "error") ++summary.failed;
    else if (row->status == "running") ++summary.running;
    else if (row->status == "pending") ++summary.pending;
  }
  return summary;
}

// The normalised MACs, empty ones and later repeats left out, in first-seen order.
std::vector<std::string> distinctMACs(const std::vector<std::string>& macs) {
  std::vector<std::string> out;
  for (const auto& raw : macs) {
    // Comparing the normalised form makes " aa:01" and "AA:01" one miner, so a batch of those two
    // and an empty string yields a single entry.
    std::string mac = normalizeFlashMAC(raw);
    if (mac.empty() || std::find(out.begin(), out.end(), mac) != out.end()) continue;
    out.push_back(std::move(mac));
  }
  return out;
}

// For the task-done push. Plain json sorts its keys, unlike the ordered form that toJson builds.
nlohmann::json summaryJson(const FirmwareFlashTaskSummary& s) {
  return nlohmann::json{{"total", s.total}, {"completed", s.completed}, {"failed", s.failed},
                        {"running", s.running}, {"pending", s.pending}};
}

}  // namespace

// These strings are the keys of the miner rows and of the reservations, so each lookup has to pass
// through here first. Separators are left alone: "AA:01" and "AA-01" remain two different miners.
std::string normalizeFlashMAC(std::string_view mac) { return text::toUpper(text::trim(mac)); }

// Maps the fraction linearly into the stage's band. Half of "downloading" is 5 + 39 * 0.5 = 24.5,
// reported as 24; half of "uploading" is 45 + 44 * 0.5 = 67. An unknown stage gives 0.
int stageProgress(std::string_view stage, double fraction) {
  const StageRange* range = findStage(stage);
  if (range == nullptr) return 0;
  if (range->lowest == range->highest) return range->lowest;
  // clamp lets NaN through, because its comparisons with NaN are false, and converting NaN to int
  // is undefined behaviour.
  if (std::isnan(fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const double value = range->lowest + (range->highest - range->lowest) * fraction;
  // The cast cuts off decimals, so the top of a band shows only when the stage is really complete:
  // 0.99 of "downloading" is 43.61 and stays at 43.
  return static_cast<int>(std::clamp(value, 0.0, 100.0));
}

// One percent of the transfer, but at least 64 KiB: 1,000,000 bytes give 65,536 and 50,000,000
// give 500,000. The floor also keeps the step positive when the total is zero or negative.
std::int64_t progressStep(std::int64_t total) { return std::max<std::int64_t>(65536, total / 100); }

// With a step of 65,536, a first piece of 40,000 bytes returns false and a second one true at
// 80,000. The next report is then due at 145,536, because the step counts from the last report and
// not from multiples of itself.
bool ProgressCounter::add(std::int64_t n, bool atEnd) {
  // Zero and negative counts are ignored, so the count cannot run backwards and a caller may pass
  // 0 just to signal the end.
  if (n > 0) read += n;
  // The end forces a report only when bytes have come in since the last one, so a transfer that
  // ends exactly on a step is not reported twice.
  if (read - lastEmit >= step || (atEnd && lastEmit < read)) {
    lastEmit = read;
    return true;
  }
  return false;
}

// ordered_json writes keys in the order they are added, so the order of these lines is the order
// in the output.
nlohmann::ordered_json toJson(const FirmwareFlashTaskSummary& s) {
  nlohmann::ordered_json j;
  j["total"] = s.total;
  j["completed"] = s.completed;
  j["failed"] = s.failed;
  j["running"] = s.running;
  j["pending"] = s.pending;
  return j;
}

// Empty texts are left out, so a client must treat those keys as optional. Status, stage and
// progress are written even when progress is 0.
nlohmann::ordered_json toJson(const MinerFlashStatus& row) {
  nlohmann::ordered_json j;
  j["mac"] = row.mac;
  if (!row.ip.empty()) j["ip"] = row.ip;
  j["status"] = row.status;
  j["stage"] = row.stage;
  j["progress"] = row.progress;
  if (!row.errCode.empty()) j["err_code"] = row.errCode;
  if (!row.errMessage.empty()) j["err_message"] = row.errMessage;
  if (!row.resultCode.empty()) j["result_code"] = row.resultCode;
  if (!row.versionBefore.empty()) j["version_before"] = row.versionBefore;
  if (!row.versionAfter.empty()) j["version_after"] = row.versionAfter;
  j["updated_at"] = firmwarecache::rfc3339(row.updatedAt);
  return j;
}

// Takes the summary as stored in the response instead of recounting the rows; snapshot() is what
// makes the two agree. A task that has not finished has no finished_at key.
nlohmann::ordered_json toJson(const FirmwareFlashTaskResponse& task) {
  nlohmann::ordered_json j;
  j["task_id"] = task.taskId;
  j["mode"] = task.mode;
  j["status"] = task.status;
  if (!task.version.empty()) j["version"] = task.version;
  if (!task.firmwareUrl.empty()) j["firmware_url"] = task.firmwareUrl;
  j["max_parallel"] = task.maxParallel;
  j["started_at"] = firmwarecache::rfc3339(task.startedAt);
  if (task.finishedAt) j["finished_at"] = firmwarecache::rfc3339(*task.finishedAt);
  j["summary"] = toJson(task.summary);
  // Starting from array() makes a task without rows come out as [] and not as null.
  nlohmann::ordered_json miners = nlohmann::ordered_json::array();
  for (const auto& row : task.miners) miners.push_back(toJson(row));
  j["miners"] = std::move(miners);
  return j;
}

// Held through a shared_ptr by the tracker and by each reporter, so a reporter that outlives the
// tracker still has valid state to write to.
struct FirmwareFlashTracker::State {
  struct Task {
    FirmwareFlashTaskResponse record;  // its rows are kept in `miners` below
    // Holds the same MACs as the keys of `miners`, in the order the caller gave them. Both are
    // filled in create() and stay fixed afterwards; at() below would throw for a MAC without a
    // row.
    std::vector<std::string> macOrder;
    std::map<std::string, MinerFlashStatus> miners;
    // When each miner's row was last pushed. A miner without an entry has had no push yet, so its
    // first report is always due.
    std::map<std::string, Clock::time_point> lastEmit;
    Clock::time_point createdAt;                 // on the rule clock
    // Says when the sweep may erase the task, and is empty while it runs. The record has its own
    // wall-clock end time for display; keeping the age on this clock means a corrected system time
    // does not shorten or stretch it.
    std::optional<Clock::time_point> finishedAt;  // on the rule clock
    std::uint64_t sequence = 0;                  // creation order, for stable listing

    // Recounts all rows on every call, so the counters cannot drift from them. The caller holds
    // mu.
    [[nodiscard]] FirmwareFlashTaskSummary summary() const {
      std::vector<const MinerFlashStatus*> rows;
      rows.reserve(macOrder.size());
      for (const auto& mac : macOrder) rows.push_back(&miners.at(mac));
      return summarize(rows);
    }
    // A full copy that can be read after the lock is released. The stored record has no rows of
    // its own, so the copy starts empty and is filled in macOrder. The caller holds mu.
    [[nodiscard]] FirmwareFlashTaskResponse snapshot() const {
      FirmwareFlashTaskResponse out = record;
      out.miners.reserve(macOrder.size());
      for (const auto& mac : macOrder) out.miners.push_back(miners.at(mac));
      out.summary = summary();
      return out;
    }
  };

  // Set in the tracker's constructor and only read after that, which is why it is used without the
  // lock.
  FlashTrackerOptions options;
  // Null when no history file is configured; test it before use.
  std::unique_ptr<FlashHistory> history;

  mutable std::shared_mutex mu;  // tasks, activeMACs and everything inside each task
  // std::less<> lets find() take a string_view without building a string first.
  std::map<std::string, Task, std::less<>> tasks;
  // Normalised MAC to the id of the task that holds it. An entry exists from the task's creation
  // until its finalisation, and it is what keeps a miner out of two running tasks.
  std::map<std::string, std::string, std::less<>> activeMACs;
  std::uint64_t nextSequence = 0;

  // Guards only the janitor pointer. The sweep itself locks mu.
  std::mutex janitorMu;
  std::unique_ptr<PeriodicTask> janitor;

  // Falls back to the steady clock, so throttling and end times work even when no clock was given
  // and no janitor can run.
  [[nodiscard]] Clock::time_point steadyNow() const {
    return options.clock ? options.clock->now() : std::chrono::steady_clock::now();
  }
  [[nodiscard]] SystemTime wallNow() const {
    return options.wallClock ? options.wallClock() : std::chrono::system_clock::now();
  }
  // Called after mu has been released, so the callback may read the tracker, for instance with
  // GetTask. Calling this with mu held would deadlock such a callback.
  void push(const nlohmann::json& message) const {
    if (options.push) options.push(message);
  }
  [[nodiscard]] std::string resultMessage(const std::string& code) const {
    return options.resultMessage ? options.resultMessage(code) : code;
  }

  Result<> create(const std::string& id, const std::vector<std::string>& macs, std::string_view mode,
                  std::string_view version, std::string_view firmwareUrl, int maxParallel, bool idGiven);

  // A throttled push that is not due is dropped, not queued; the next one that is due carries the
  // newer values.
  enum class Push { Always, Throttled };
  // Applies `change` to the row of `mac` in task `id` and pushes the row when due. False when
  // the tracker holds no such row.
  bool updateMiner(std::string_view id, const std::string& rawMac, Push push,
                   const std::function<void(MinerFlashStatus&)>& change);
};

// All or nothing: every check comes before the first write, so a refused batch leaves no miner
// reserved. One busy MAC refuses the whole batch.
Result<> FirmwareFlashTracker::State::create(const std::string& id, const std::vector<std::string>& rawMacs,
                                             std::string_view mode, std::string_view version,
                                             std::string_view firmwareUrl, int maxParallel, bool idGiven) {
  const std::vector<std::string> macs = distinctMACs(rawMacs);
  if (macs.empty()) return fail("no macs");
  const SystemTime wall = wallNow();
  const Clock::time_point steady = steadyNow();
  {
    // The checks and the reservation share one exclusive lock. Split in two, they would let two
    // callers both see a miner as free and both take it.
    std::unique_lock lock(mu);
    // Finished tasks count as well until the sweep erases them, so an id can be used again only
    // after that.
    if (idGiven && tasks.contains(id)) return fail("task_id already exists");
    for (const auto& mac : macs)
      if (activeMACs.contains(mac)) return fail(std::string(kMinerBusy));
    Task task;
    task.record.taskId = id;
    task.record.mode = mode;
    task.record.status = "running";
    task.record.version = version;
    // Kept for the records (list, history, pushes): the batch itself has the URL as given.
    task.record.firmwareUrl = net::redactUrl(firmwareUrl);
    task.record.maxParallel = maxParallel > 0 ? maxParallel : kDefaultParallel;
    task.record.startedAt = wall;
    task.macOrder = macs;
    for (const auto& mac : macs) {
      task.miners[mac] = MinerFlashStatus{
          .mac = mac, .status = "pending", .stage = "queued", .progress = 0, .updatedAt = wall};
      activeMACs[mac] = id;
    }
    task.createdAt = steady;
    task.sequence = nextSequence++;
    task.record.summary = task.summary();
    tasks.emplace(id, std::move(task));
  }
  // miners_count is the number of distinct miners: a request naming three MACs, one of them twice,
  // announces two.
  push(nlohmann::json{{"type", "firmware_flash_task_created"},
                      {"task_id", id},
                      {"mode", mode},
                      {"miners_count", static_cast<int>(macs.size())}});
  return {};
}

// `change` runs with mu held exclusively, so it must be short and must not call back into the
// tracker. A report for an unknown task, or one already swept, ends with false and without a push.
bool FirmwareFlashTracker::State::updateMiner(std::string_view id, const std::string& rawMac, Push pushKind,
                                              const std::function<void(MinerFlashStatus&)>& change) {
  const std::string mac = normalizeFlashMAC(rawMac);
  const SystemTime wall = wallNow();
  const Clock::time_point steady = steadyNow();
  MinerFlashStatus copy;
  bool due = false;
  {
    std::unique_lock lock(mu);
    auto task = tasks.find(id);
    if (task == tasks.end()) return false;
    auto row = task->second.miners.find(mac);
    if (row == task->second.miners.end()) return false;
    change(row->second);
    row->second.updatedAt = wall;
    task->second.record.summary = task->second.summary();
    auto last = task->second.lastEmit.find(mac);
    // After a push at 0 ms, a throttled report at 300 ms is stored but not sent, and one at 500 ms
    // is sent.
    due = pushKind == Push::Always || last == task->second.lastEmit.end() || steady - last->second >= kProgressPushEvery;
    // Forced pushes restart the interval too, so a progress report right after a stage change
    // waits its turn.
    if (due) task->second.lastEmit[mac] = steady;
    // Copied under the lock, so the message built after unlocking shows one consistent row even
    // while another thread changes it.
    copy = row->second;
  }
  if (due) {
    push(nlohmann::json{{"type", "firmware_flash_progress"},
                        {"task_id", std::string(id)},
                        {"mac", copy.mac},
                        {"status", copy.status},
                        {"stage", copy.stage},
                        {"progress", copy.progress}});
  }
  return true;
}

namespace {

// Reports of one task's miners into the tracker.
class TaskReporter final : public MinerProgressReporter {
 public:
  TaskReporter(std::shared_ptr<FirmwareFlashTracker::State> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}

  // Sends two messages, the row's new state first and then the event that the miner is done, so a
  // listener has the final state when the event arrives.
  void OnError(const std::string& mac, const std::string& code, const std::string& detail) override {
    // Looked up before updateMiner takes the lock, so the callback that supplies the text never
    // runs under mu.
    std::string message = state_->resultMessage(code);
    // Causes quote URLs (a download's, a redirect's): their credentials stay out of the row.
    if (!detail.empty()) message += ": " + net::redactUrlsInText(detail);
    state_->updateMiner(id_, mac, FirmwareFlashTracker::State::Push::Always, [&](MinerFlashStatus& row) {
      row.status = "error";
      row.stage = "failed";
      row.progress = 0;
      row.errCode = code;
      row.resultCode = code;
      row.errMessage = message;
    });
    nlohmann::json done{{"type", "firmware_flash_miner_done"},
                        {"task_id", id_},
                        {"mac", normalizeFlashMAC(mac)},
                        {"status", "error"}};
    // The row always stores the code, but the event leaves the key out when the code is empty.
    if (!code.empty()) done["err_code"] = code;
    state_->push(done);
  }

  // The push this causes carries no IP; clients find the address in a task snapshot.
  void OnIP(const std::string& mac, const std::string& ip) override {
    state_->updateMiner(id_, mac, FirmwareFlashTracker::State::Push::Always,
                        [&](MinerFlashStatus& row) { row.ip = ip; });
  }

  // Reports of one miner must come in order: this sets the row to running without looking at its
  // state, so it must not follow the miner's success or error.
  void OnProgress(const std::string& mac, const std::string& stage, double fraction) override {
    const int progress = stageProgress(stage, fraction);
    state_->updateMiner(id_, mac, FirmwareFlashTracker::State::Push::Throttled, [&](MinerFlashStatus& row) {
      row.stage = stage;
      row.status = "running";
      row.progress = progress;
    });
  }

  // Puts the row at the lowest percentage of the stage's band: "installing" starts at 90,
  // "uploading" at 45. An unknown stage counts as running at 0.
  void OnStage(const std::string& mac, const std::string& stage) override {
    state_->updateMiner(id_, mac, FirmwareFlashTracker::State::Push::Always, [&](MinerFlashStatus& row) {
      row.stage = stage;
      // Reaching "done" this way sets neither a result code nor sends the miner-done event;
      // OnSuccess does both.
      if (stage == "done") {
        row.status = "completed";
        row.progress = 100;
      } else if (stage == "failed") {
        row.status = "error";
        row.progress = 0;
      } else {
        row.status = stage == "queued" ? "pending" : "running";
        const StageRange* range = findStage(stage);
        row.progress = range != nullptr ? range->lowest : 0;
      }
    });
  }

  // With both versions empty it returns early, so the row keeps its update time and no push goes
  // out. One empty version leaves the stored value as it was.
  void OnVersions(const std::string& mac, const std::string& before, const std::string& after) override {
    if (before.empty() && after.empty()) return;
    state_->updateMiner(id_, mac, FirmwareFlashTracker::State::Push::Throttled, [&](MinerFlashStatus& row) {
      if (!before.empty()) row.versionBefore = before;
      if (!after.empty()) row.versionAfter = after;
    });
  }

  // Wipes the error of an earlier failure, so a completed row shows no err_code or err_message.
  void OnSuccess(const std::string& mac) override {
    state_->updateMiner(id_, mac, FirmwareFlashTracker::State::Push::Always, [](MinerFlashStatus& row) {
      row.status = "completed";
      row.stage = "done";
      row.progress = 100;
      row.errCode.clear();
      row.errMessage.clear();
      row.resultCode = "success";
    });
    state_->push(nlohmann::json{{"type", "firmware_flash_miner_done"},
                                {"task_id", id_},
                                {"mac", normalizeFlashMAC(mac)},
                                {"status", "completed"}});
  }

 private:
  std::shared_ptr<FirmwareFlashTracker::State> state_;
  std::string id_;
};

}  // namespace

// Does not start the janitor; without Start(), finished tasks stay until someone calls sweep().
FirmwareFlashTracker::FirmwareFlashTracker(FlashTrackerOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.historyFile.empty())
    state_->history = std::make_unique<FlashHistory>(state_->options.historyFile);
}

// The janitor's callback captures `this`, so it has to be stopped before the tracker goes away.
FirmwareFlashTracker::~FirmwareFlashTracker() { Stop(); }

Result<std::string> FirmwareFlashTracker::CreateTask(const std::vector<std::string>& macs, std::string_view mode,
                                                     std::string_view version, std::string_view firmwareUrl,
                                                     int maxParallel) {
  std::string id = firmware::newUUID();
  if (auto created = state_->create(id, macs, mode, version, firmwareUrl, maxParallel, false); !created)
    return tl::unexpected(created.error());
  return id;
}

// The id is stored trimmed, but the other methods look it up exactly as given: a task created as "
// job1 " is found only as "job1".
Result<> FirmwareFlashTracker::CreateTaskWithID(std::string_view id, const std::vector<std::string>& macs,
                                                std::string_view mode, std::string_view version,
                                                std::string_view firmwareUrl, int maxParallel) {
  const std::string trimmed(text::trim(id));
  if (trimmed.empty()) return fail("task_id is required");
  return state_->create(trimmed, macs, mode, version, firmwareUrl, maxParallel, true);
}

std::optional<FirmwareFlashTaskResponse> FirmwareFlashTracker::GetTask(std::string_view id) const {
  std::shared_lock lock(state_->mu);
  auto task = state_->tasks.find(id);
  if (task == state_->tasks.end()) return std::nullopt;
  return task->second.snapshot();
}

// Each copy is paired with its stored task because the sequence number is not part of the
// response. Those pointers stay valid because the shared lock is held until the function returns.
std::vector<FirmwareFlashTaskResponse> FirmwareFlashTracker::ListTasks(bool activeOnly) const {
  std::vector<std::pair<const State::Task*, FirmwareFlashTaskResponse>> picked;
  std::shared_lock lock(state_->mu);
  for (const auto& [id, task] : state_->tasks) {
    if (activeOnly && task.record.status != "running") continue;
    picked.emplace_back(&task, task.snapshot());
  }
  // Newest first; tasks started in the same instant keep their creation order, newest first.
  std::sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) {
    if (a.second.startedAt != b.second.startedAt) return a.second.startedAt > b.second.startedAt;
    return a.first->sequence > b.first->sequence;
  });
  std::vector<FirmwareFlashTaskResponse> out;
  out.reserve(picked.size());
  for (auto& [task, snapshot] : picked) out.push_back(std::move(snapshot));
  return out;
}

// The id is not checked here. With an unknown one, updateMiner finds no row and stores nothing.
std::shared_ptr<MinerProgressReporter> FirmwareFlashTracker::Reporter(std::string_view id) {
  return std::make_shared<TaskReporter>(state_, std::string(id));
}

// Releases the miners whatever their rows say, so call it only when no upload of the task is still
// running. A second call overwrites the status and end time, and so restarts the time the task is
// kept.
void FirmwareFlashTracker::FinalizeTask(std::string_view id, std::string_view status) {
  std::optional<FirmwareFlashTaskResponse> finished;
  bool firstTime = false;
  {
    std::unique_lock lock(state_->mu);
    auto task = state_->tasks.find(id);
    if (task == state_->tasks.end()) return;
    // Has to be read before the end time is set below; afterwards each call would look like a
    // repeated one.
    firstTime = !task->second.record.finishedAt.has_value();
    task->second.record.status = status;
    task->second.record.finishedAt = state_->wallNow();
    task->second.finishedAt = state_->steadyNow();
    task->second.record.summary = task->second.summary();
    // Taken after status, end time and summary are set, so the push and the history entry describe
    // the same finished state.
    finished = task->second.snapshot();
    // The miners are freed in the same step that marks the task finished, so whoever
    // reads the end (status route, push) can start a new task on them at once.
    for (const auto& row : finished->miners) {
      // Only reservations still held by this task are erased. When a task is finalised twice, its
      // miners may already belong to a newer task.
      auto held = state_->activeMACs.find(row.mac);
      if (held != state_->activeMACs.end() && held->second == id) state_->activeMACs.erase(held);
    }
  }
  log::info("[FirmwareFlash] task {} finished: {}", id, status);
  state_->push(nlohmann::json{{"type", "firmware_flash_task_done"},
                              {"task_id", std::string(id)},
                              {"status", std::string(status)},
                              {"summary", summaryJson(finished->summary)}});
  // A task finalised again (the flashing code does not do that) is recorded once.
  if (firstTime && state_->history) {
    // Runs without mu, so a slow disk does not hold up reports or readers. A failed write is only
    // logged; the task stays finished.
    if (auto written = state_->history->append(*finished); !written)
      log::info("⚠️ [FirmwareFlash] could not record task {} in the history: {}", id, written.error().message);
  }
}

// The state keeps ownership, so the caller must not delete the pointer.
FlashHistory* FirmwareFlashTracker::History() const { return state_->history.get(); }

// Does nothing without a clock or when the janitor already runs. After Stop() it can be called
// again.
void FirmwareFlashTracker::Start() {
  if (!state_->options.clock) return;
  std::lock_guard lock(state_->janitorMu);
  if (state_->janitor) return;
  state_->janitor = std::make_unique<PeriodicTask>(
      PeriodicTaskOptions{.name = "flash task cleanup",
                          .period = state_->options.sweepEvery,
                          .firstDelay = state_->options.sweepEvery,
                          .clock = state_->options.clock},
      [this](const Context&) { sweep(); });
  state_->janitor->start();
}

// The janitor is moved out under the lock and stopped outside it, so another Start() or Stop()
// need not wait for it. A second call finds null and does nothing.
void FirmwareFlashTracker::Stop() {
  std::unique_ptr<PeriodicTask> janitor;
  {
    std::lock_guard lock(state_->janitorMu);
    janitor = std::move(state_->janitor);
  }
  if (janitor) janitor->stop();
}

void FirmwareFlashTracker::sweep() {
  std::unique_lock lock(state_->mu);
  // With the default hour and a sweep every ten minutes, a task disappears roughly 60 to 70
  // minutes after its end. One that is exactly keepFor old is still kept.
  const Clock::time_point cutoff = state_->steadyNow() - state_->options.keepFor;
  for (auto it = state_->tasks.begin(); it != state_->tasks.end();) {
    // A task still running is never forgotten, however long it runs: its miners may be
    // installing right now, and freeing them would let a second upload reach one of them.
    if (!it->second.finishedAt || *it->second.finishedAt >= cutoff) {
      ++it;
      continue;
    }
    // Finalising freed the miners already; a miner taken again since belongs to its new task.
    it = state_->tasks.erase(it);
  }
}

}  // namespace talvane::flashing
