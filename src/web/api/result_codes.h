// Per-miner result codes of batch operations and the shape of batch answers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvane::web::api {

namespace code {
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kAlreadyInMonitoring = "skipped:already_in_monitoring";
inline constexpr std::string_view kNotFound = "skipped:not_found";
inline constexpr std::string_view kGetInfoFailed = "skipped:get_info_failed";
inline constexpr std::string_view kUnsupportedFirmware = "skipped:unsupported_firmware";
inline constexpr std::string_view kAPIKeyNotFoundOnASIC = "skipped:api_key_not_found_on_asic";
inline constexpr std::string_view kASICNotFound = "error:asic_not_found";
inline constexpr std::string_view kPasswordRequired = "error:password_required";
inline constexpr std::string_view kAuthFailed = "error:auth_failed";
inline constexpr std::string_view kSetAPIKeyFailed = "error:set_api_key_failed";
inline constexpr std::string_view kClearAPIKeyFailed = "error:clear_api_key_failed";
// A removal the monitoring service did not carry out: the miner stays in the farm and managed.
inline constexpr std::string_view kFarmNotChanged = "error:farm_not_changed";
inline constexpr std::string_view kGetMinerInfoFailed = "error:get_miner_info_failed";
inline constexpr std::string_view kFirmwareFileNotFound = "error:firmware_file_not_found";
inline constexpr std::string_view kFirmwareDownloadFailed = "error:firmware_download_failed";
inline constexpr std::string_view kFirmwareUploadFailed = "error:firmware_upload_failed";
// A miner took the firmware file and did not answer again before its deadline.
inline constexpr std::string_view kMinerNotBack = "error:miner_not_back";
// A miner answered again after an update, still running another version at its deadline.
inline constexpr std::string_view kFirmwareVersionMismatch = "error:firmware_version_mismatch";
// A miner of a flash batch that stopped early (its pilot or too many miners failed).
inline constexpr std::string_view kBatchStopped = "skipped:batch_stopped";
}  // namespace code

// The message of a result code, or the code itself when the table has none.
std::string ResultMessage(std::string_view resultCode);

struct BatchMessageParams {
  int SuccessCount = 0;
  int TotalCount = 0;
  int SkippedCount = 0;  // written only when non-zero
  int FailedCount = 0;   // written only when non-zero
};
nlohmann::ordered_json toJson(const BatchMessageParams& params);

// Per-MAC outcomes of one batch, in request order; the MAC is kept as the request wrote it.
class BatchResult {
 public:
  void add(std::string mac, std::string resultCode);
  [[nodiscard]] int successCount() const;
  [[nodiscard]] int skippedCount() const;
  [[nodiscard]] int failedCount() const;
  // The number of MACs asked for: the results, unless a MAC given twice made fewer of them.
  [[nodiscard]] int total() const { return requested_ ? *requested_ : static_cast<int>(results_.size()); }
  void setRequested(int count) { requested_ = count; }
  // "success" when every MAC succeeded, "partial" when some did, "error" when none did.
  [[nodiscard]] std::string statusWord() const;
  [[nodiscard]] BatchMessageParams params(bool withSkippedAndFailed) const;
  // Adds "results" and "result_messages" (omitted when empty) to body.
  void writeResults(nlohmann::ordered_json& body) const;

 private:
  std::vector<std::pair<std::string, std::string>> results_;
  std::optional<int> requested_;
};

}  // namespace talvane::web::api
