// Flashing firmware onto selected miners: install a file given by URL, or update to a catalog
// version. Each request becomes a flash task that runs in the background; the answer carries
// its id at once.
#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "flashing/firmware_flasher.h"
#include "flashing/flash_tracker.h"
#include "web/api/api_error.h"
#include "web/api/api_handler.h"
#include "web/api/binding.h"

namespace talvane::web::api {

namespace {

// A farm-wide flash wider than this would take the whole farm down at once if the file is bad,
// and would upload that many files over one link at the same time.
constexpr int kMaxParallelLimit = 50;

// A number of miners at a time above the limit. Texts that are no positive number keep meaning
// the default, as they always did, so only a deliberate large number is refused.
bool aboveParallelLimit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto significant = text.find_first_not_of('0');
  if (significant == std::string_view::npos) return false;
  text.remove_prefix(significant);
  if (text.size() > 2) return true;  // also the numbers too large for any integer type
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value > kMaxParallelLimit;
}

// Answers 400 for a parallelism above the limit; true when the request may go on.
bool parallelWithinLimit(const std::string& maxParallel, Response& res) {
  if (!aboveParallelLimit(maxParallel)) return true;
  writeError(res, 400, ErrorClass::Binding,
             fmt::format("max_parallel_updates must be between 1 and {}", kMaxParallelLimit));
  return false;
}

// The opt-in limits both requests take; a request without them flashes as it always did.
flashing::BatchSafety readSafety(FieldReader& reader) {
  flashing::BatchSafety safety;
  safety.pilot = reader.optionalBool("pilot").value_or(false);
  if (auto limit = reader.optionalIntAtLeast("stop_after_failures", 1)) {
    safety.stopAfterFailures = static_cast<int>(std::min<std::int64_t>(*limit, INT32_MAX));
  }
  return safety;
}

struct FirmwareUpdateRequest {  // install
  std::vector<std::string> asic_macs;
  std::string firmware_url;
  std::string max_parallel_updates;
  flashing::BatchSafety safety;

  static FirmwareUpdateRequest read(FieldReader& reader) {
    FirmwareUpdateRequest out;
    out.asic_macs = reader.requiredStringList("asic_macs");
    out.firmware_url = reader.requiredString("firmware_url");
    reader.optionalString("version");  // accepted, not used
    out.max_parallel_updates = reader.optionalString("max_parallel_updates").value_or("");
    out.safety = readSafety(reader);
    return out;
  }
};

struct FirmwareUpdateToLatestRequest {
  std::vector<std::string> asic_macs;
  std::string max_parallel_updates;
  std::string version;
  flashing::BatchSafety safety;

  static FirmwareUpdateToLatestRequest read(FieldReader& reader) {
    FirmwareUpdateToLatestRequest out;
    out.asic_macs = reader.requiredStringList("asic_macs");
    out.max_parallel_updates = reader.optionalString("max_parallel_updates").value_or("");
    out.version = reader.requiredString("version");
    out.safety = readSafety(reader);
    return out;
  }
};

// Creates the task, or answers why not; the tracker's "no macs" and the busy refusal are the
// two it can give here.
std::optional<std::string> createFlashTask(flashing::FirmwareFlashTracker& tracker, Response& res,
                                           const std::vector<std::string>& macs, std::string_view mode,
                                           std::string_view version, std::string_view firmwareUrl,
                                           const std::string& maxParallel) {
  auto id = tracker.CreateTask(macs, mode, version, firmwareUrl, flashing::parseMaxParallel(maxParallel));
  if (id) return *id;
  if (id.error().message == flashing::kMinerBusy) {
    writeError(res, 409, ErrorClass::Validation, "one or more miners are already in an active firmware task");
  } else {
    writeError(res, 400, ErrorClass::Validation, id.error().message);
  }
  return std::nullopt;
}

void answerAccepted(Response& res, const std::string& taskId, std::string_view message, std::string_view code) {
  nlohmann::ordered_json body;
  body["status"] = "success";
  body["message"] = message;
  body["message_code"] = code;
  body["task_id"] = taskId;
  res.json(200, body);
}

// The tracker the flasher reports to, or the 503 answer without one.
flashing::FirmwareFlashTracker* trackerOf(const flashing::FirmwareFlasher* flasher, Response& res) {
  auto* tracker = flasher != nullptr ? flasher->tracker() : nullptr;
  if (tracker == nullptr) writeError(res, 503, ErrorClass::Internal, "firmware flash tracker not initialized");
  return tracker;
}

}  // namespace

void APIHandler::InstallFirmware(Request& req, Response& res) {
  auto request = bindJSON<FirmwareUpdateRequest>(req, res);
  if (!request || !parallelWithinLimit(request->max_parallel_updates, res)) return;
  auto* tracker = trackerOf(options_.firmwareFlasher, res);
  if (tracker == nullptr) return;
  auto taskId = createFlashTask(*tracker, res, request->asic_macs, "install", "", request->firmware_url,
                                request->max_parallel_updates);
  if (!taskId) return;
  answerAccepted(res, *taskId, "Firmware install request accepted and processing in background",
                 "firmware_install_accepted");
  options_.firmwareFlasher->startInstall(flashing::BatchRequest{.taskId = *taskId,
                                                                .macs = std::move(request->asic_macs),
                                                                .maxParallel = request->max_parallel_updates,
                                                                .firmwareUrl = request->firmware_url,
                                                                .safety = request->safety});
}

void APIHandler::UpdateFirmware(Request& req, Response& res) {
  auto request = bindJSON<FirmwareUpdateToLatestRequest>(req, res);
  if (!request || !parallelWithinLimit(request->max_parallel_updates, res)) return;
  auto* tracker = trackerOf(options_.firmwareFlasher, res);
  if (tracker == nullptr) return;
  auto taskId =
      createFlashTask(*tracker, res, request->asic_macs, "update", request->version, "", request->max_parallel_updates);
  if (!taskId) return;
  answerAccepted(res, *taskId, "Firmware update request accepted and processing in background",
                 "firmware_update_accepted");
  options_.firmwareFlasher->startUpdate(flashing::BatchRequest{.taskId = *taskId,
                                                               .macs = std::move(request->asic_macs),
                                                               .maxParallel = request->max_parallel_updates,
                                                               .version = request->version,
                                                               .safety = request->safety});
}

}  // namespace talvane::web::api
