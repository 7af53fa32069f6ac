#include "flashing/flash_tracker.h"

#include "flashing/flash_history.h"

namespace talvane::flashing {

struct FirmwareFlashTracker::State {
  FlashTrackerOptions options;
};

FirmwareFlashTracker::FirmwareFlashTracker(FlashTrackerOptions options)
    : state_(std::make_shared<State>(State{std::move(options)})) {}
FirmwareFlashTracker::~FirmwareFlashTracker() = default;

Result<std::string> FirmwareFlashTracker::CreateTask(const std::vector<std::string>&, std::string_view,
                                                     std::string_view, std::string_view, int) {
  return fail("not ready");
}
Result<> FirmwareFlashTracker::CreateTaskWithID(std::string_view, const std::vector<std::string>&, std::string_view,
                                                std::string_view, std::string_view, int) {
  return fail("not ready");
}
std::optional<FirmwareFlashTaskResponse> FirmwareFlashTracker::GetTask(std::string_view) const { return std::nullopt; }
std::vector<FirmwareFlashTaskResponse> FirmwareFlashTracker::ListTasks(bool) const { return {}; }
std::shared_ptr<MinerProgressReporter> FirmwareFlashTracker::Reporter(std::string_view) { return nullptr; }
void FirmwareFlashTracker::FinalizeTask(std::string_view, std::string_view) {}
FlashHistory* FirmwareFlashTracker::History() const { return nullptr; }
void FirmwareFlashTracker::Start() {}
void FirmwareFlashTracker::Stop() {}
void FirmwareFlashTracker::sweep() {}

nlohmann::ordered_json toJson(const FirmwareFlashTaskSummary&) { return {}; }
nlohmann::ordered_json toJson(const MinerFlashStatus&) { return {}; }
nlohmann::ordered_json toJson(const FirmwareFlashTaskResponse&) { return {}; }
std::string normalizeFlashMAC(std::string_view mac) { return std::string(mac); }
int stageProgress(std::string_view, double) { return 0; }
std::int64_t progressStep(std::int64_t total) { return std::max<std::int64_t>(65536, total / 100); }
bool ProgressCounter::add(std::int64_t n, bool) {
  read += n;
  return false;
}

}  // namespace talvane::flashing
