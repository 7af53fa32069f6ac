// Farm membership of selected miners: install the agent's key (and, for a farm, take the
// miners into monitoring), delete the key, and remove miners from management. Each answers
// 200 once the request is valid, whatever happened on the miners; the per-miner outcome is in
// the body as result codes.
#include <algorithm>

#include "core/log.h"
#include "core/strings.h"
#include "web/api/api_error.h"
#include "web/api/api_handler.h"
#include "web/api/binding.h"
#include "web/api/result_codes.h"
#include "web/api/settings_checks.h"

namespace talvane::web::api {
namespace {

struct APIKeySetRequest {
  std::vector<std::string> ASICMACs;
  std::string APIKey;
  std::string FarmHashID;

  static APIKeySetRequest read(FieldReader& r) {
    APIKeySetRequest out;
    out.ASICMACs = r.requiredStringList("asic_macs");
    out.APIKey = r.requiredString("api_key");
    out.FarmHashID = r.optionalString("farm_hash_id").value_or("");
    return out;
  }
};

struct RemoveMinersRequest {
  std::vector<std::string> MACs;
  std::string FarmHashID;

  static RemoveMinersRequest read(FieldReader& r) {
    RemoveMinersRequest out;
    out.MACs = r.requiredStringList("macs");
    out.FarmHashID = r.optionalString("farm_hash_id").value_or("");
    return out;
  }
};

// Binds a removal or key-deletion body and checks what both need before any miner is asked.
std::optional<RemoveMinersRequest> bindRemoval(Request& req, Response& res, const miners::FarmManager* farmManager) {
  auto request = bindJSON<RemoveMinersRequest>(req, res);
  if (!request) return std::nullopt;
  if (request->MACs.empty()) {
    writeError(res, 400, ErrorClass::Validation, "MAC addresses list cannot be empty");
    return std::nullopt;
  }
  if (!farmManager) {
    writeError(res, 500, ErrorClass::ServiceNotReady, "farm manager is not initialized");
    return std::nullopt;
  }
  return request;
}

nlohmann::ordered_json removeMinersResponse(bool success, std::string message, std::string_view messageCode,
                                            const BatchMessageParams& params, int count, const BatchResult& results) {
  nlohmann::ordered_json body;
  body["success"] = success;
  body["message"] = std::move(message);
  body["message_code"] = messageCode;
  body["message_params"] = toJson(params);
  body["count"] = count;
  results.writeResults(body);
  return body;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

void APIHandler::SetAPIKey(Request& req, Response& res) {
  auto request = bindJSON<APIKeySetRequest>(req, res);
  if (!request) return;
  // The settings answer shows the agent's key masked; a page that offers it for installing
  // sends that back, meaning the agent's own key.
  if (isMaskedAPIKey(request->APIKey)) {
    const std::string own = settings_.GetConfig().ApiKey;
    if (own.empty() || maskAPIKey(own) != request->APIKey) {
      writeError(res, 400, ErrorClass::Validation, "api_key is a masked key that is not the agent's current key");
      return;
    }
    request->APIKey = own;
  }
  // Returns once every miner has answered and, for a farm, the telemetry send is done.
  const miners::APIKeyBatchResult batch = asicService_.SetAPIKeys(request->ASICMACs, request->APIKey, request->FarmHashID);

  BatchResult results;
  for (const auto& [mac, resultCode] : batch.results) results.add(mac, resultCode);
  results.setRequested(batch.requested);

  nlohmann::ordered_json body;
  body["status"] = results.statusWord();
  body["message"] = fmt::format("Set API keys on {} out of {} ASICs", results.successCount(), results.total());
  body["message_code"] = "api_key_set";
  body["message_params"] = toJson(results.params(false));
  results.writeResults(body);
  res.json(200, body);
}

void APIHandler::RemoveMiners(Request& req, Response& res) {
  auto request = bindRemoval(req, res, farmManager_);
  if (!request) return;
  auto removed = farmManager_->RemoveASICsFromManagement(request->MACs, request->FarmHashID);
  if (!removed) {
    writeError(res, 500, ErrorClass::RemoveASIC, removed.error().message);
    return;
  }
  const int requested = static_cast<int>(request->MACs.size());
  if (!removed->farmUnchanged.empty()) {
    // Nothing was removed anywhere: saying otherwise would hide a miner that comes back as
    // managed with the next scan.
    BatchResult results;
    for (const auto& mac : request->MACs) results.add(mac, std::string(code::kFarmNotChanged));
    res.json(200, removeMinersResponse(
                      false,
                      fmt::format("Removed 0 out of {} ASICs: the farm was not changed and the miners stay managed ({})",
                                  requested, removed->farmUnchanged),
                      "miners_removed", BatchMessageParams{0, requested, 0, requested}, 0, results));
    return;
  }

  BatchResult results;
  for (const auto& mac : request->MACs) {
    if (removed->Failed.contains(mac)) {
      results.add(mac, std::string(code::kClearAPIKeyFailed));
    } else if (contains(removed->Skipped, mac)) {
      // A miner the agent does not know: nothing about its key was learnt.
      results.add(mac, std::string(code::kNotFound));
    } else if (contains(removed->Success, mac)) {
      results.add(mac, std::string(code::kSuccess));
    }
  }
  const int succeeded = static_cast<int>(removed->Success.size());
  const int skipped = static_cast<int>(removed->Skipped.size());
  const int failed = static_cast<int>(removed->Failed.size());
  std::string message = fmt::format("Removed {} out of {} ASICs", succeeded, requested);
  if (skipped > 0) message += fmt::format(", {} skipped (MAC not found)", skipped);
  if (failed > 0) message += fmt::format(", {} failed to clear API key", failed);
  res.json(200, removeMinersResponse(succeeded == requested, std::move(message), "miners_removed",
                                     BatchMessageParams{succeeded, requested, skipped, failed}, succeeded, results));
}

void APIHandler::DeleteAPIKey(Request& req, Response& res) {
  auto request = bindRemoval(req, res, farmManager_);
  if (!request) return;

  // One miner after another: each deletion unlocks the miner first.
  BatchResult results;
  int succeeded = 0;
  for (const auto& mac : request->MACs) {
    if (auto cleared = farmManager_->clearAPIKeyFromASIC(mac); cleared) {
      ++succeeded;
      results.add(mac, std::string(code::kSuccess));
      asicService_.RemoveManagedMAC(mac);
    } else {
      log::info("❌ DeleteAPIKey failed for {}: {}", text::escapeForLog(mac), text::escapeForLog(cleared.error().message));
      const std::string lower = text::toLower(cleared.error().message);
      const bool unreachable =
          lower.find("not found") != std::string::npos || lower.find("unreachable") != std::string::npos;
      results.add(mac, std::string(unreachable ? code::kASICNotFound : code::kClearAPIKeyFailed));
    }
  }
  const int requested = static_cast<int>(request->MACs.size());
  res.json(200, removeMinersResponse(succeeded == requested,
                                     fmt::format("API key cleared on {} of {} ASICs", succeeded, requested),
                                     "api_key_cleared", BatchMessageParams{succeeded, requested, 0, 0}, succeeded,
                                     results));
}

}  // namespace talvane::web::api
