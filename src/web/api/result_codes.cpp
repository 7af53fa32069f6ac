/*
 * Turns the result codes of single miners into the JSON of a batch answer. Callers add one code
 * per MAC, may set the number requested, then read the counts and status and have the results
 * written into their body. Nothing is tallied while adding: the counts are worked out from the
 * stored codes on each call. The code's text decides its class, by equality with "success" or by
 * the prefix "skipped:" or "error:".
 */
#include "web/api/result_codes.h"

#include <algorithm>

#include "core/strings.h"

namespace talvane::web::api {

std::string ResultMessage(std::string_view resultCode) {
  static const std::pair<std::string_view, std::string_view> kMessages[] = {
      {code::kSuccess, "Success"},
      {code::kAlreadyInMonitoring, "Miner already in monitoring"},
      {code::kNotFound, "MAC not found in cache"},
      {code::kGetInfoFailed, "Failed to get miner info"},
      {code::kUnsupportedFirmware, "Unsupported firmware (Build Name not in list)"},
      {code::kAPIKeyNotFoundOnASIC, "API key not found on ASIC"},
      {code::kASICNotFound, "ASIC not found or unreachable"},
      {code::kPasswordRequired, "Password required for API key installation"},
      {code::kAuthFailed, "Authorization failed (wrong password or device locked)"},
      {code::kSetAPIKeyFailed, "Failed to set API key on device"},
      {code::kClearAPIKeyFailed, "Failed to clear API key on device"},
      {code::kFarmNotChanged, "Not removed: the farm was not changed, the miner stays managed"},
      {code::kGetMinerInfoFailed, "Failed to get miner info from device"},
      {code::kFirmwareFileNotFound, "Firmware file not found for version/model/board/memory"},
      {code::kFirmwareDownloadFailed, "Failed to download firmware"},
      {code::kFirmwareUploadFailed, "Firmware upload to device failed"},
      {code::kMinerNotBack, "Miner did not come back after the firmware install"},
      {code::kFirmwareVersionMismatch, "Miner runs another firmware version after the install"},
      {code::kBatchStopped, "Not flashed: the batch stopped"},
  };
  // A code without a row in the table reaches the answer as its own raw text, so a new code needs
  // a row too.
  for (const auto& [c, message] : kMessages)
    if (c == resultCode) return std::string(message);
  return std::string(resultCode);
}

nlohmann::ordered_json toJson(const BatchMessageParams& p) {
  nlohmann::ordered_json j;
  j["success_count"] = p.SuccessCount;
  j["total_count"] = p.TotalCount;
  // A missing key means zero or not reported: params(false) leaves both counts at zero.
  if (p.SkippedCount) j["skipped_count"] = p.SkippedCount;
  if (p.FailedCount) j["failed_count"] = p.FailedCount;
  return j;
}

void BatchResult::add(std::string mac, std::string resultCode) { results_.emplace_back(std::move(mac), std::move(resultCode)); }

int BatchResult::successCount() const {
  return static_cast<int>(std::count_if(results_.begin(), results_.end(), [](const auto& r) { return r.second == code::kSuccess; }));
}

// A code that is neither success nor prefixed "skipped:" or "error:" counts in total() alone.
int BatchResult::skippedCount() const {
  return static_cast<int>(
      std::count_if(results_.begin(), results_.end(), [](const auto& r) { return text::startsWith(r.second, "skipped:"); }));
}

int BatchResult::failedCount() const {
  return static_cast<int>(
      std::count_if(results_.begin(), results_.end(), [](const auto& r) { return text::startsWith(r.second, "error:"); }));
}

std::string BatchResult::statusWord() const {
  int ok = successCount();
  // total() may exceed the stored results: with 3 requested and 2 stored, both successful, 2 != 3
  // gives "partial". An empty batch has ok == 0 and gives "error".
  if (ok > 0 && ok == total()) return "success";
  if (ok > 0) return "partial";
  return "error";
}

BatchMessageParams BatchResult::params(bool withSkippedAndFailed) const {
  BatchMessageParams p{successCount(), total(), 0, 0};
  if (withSkippedAndFailed) {
    p.SkippedCount = skippedCount();
    p.FailedCount = failedCount();
  }
  return p;
}

void BatchResult::writeResults(nlohmann::ordered_json& body) const {
  if (results_.empty()) return;
  nlohmann::ordered_json results = nlohmann::ordered_json::object();
  nlohmann::ordered_json messages = nlohmann::ordered_json::object();
  for (const auto& [mac, resultCode] : results_) {
    // A MAC added twice keeps one key, holding the last code, while the counts above include both
    // entries.
    results[mac] = resultCode;
    messages[mac] = ResultMessage(resultCode);
  }
  body["results"] = std::move(results);
  body["result_messages"] = std::move(messages);
}

}  // namespace talvane::web::api
