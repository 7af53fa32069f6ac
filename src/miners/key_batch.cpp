// The set-key batch: installs the agent's key on many miners at once. Every candidate's calls
// (identity when a farm is named, unlock, install) are chained on the shared HTTP engine, so a
// batch of hundreds of miners holds no thread per miner; the calling thread waits for the last
// answer. With a farm id the miners that took the key become managed and their telemetry is
// sent before the batch returns.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "miners/asic_service.h"

namespace talvane::miners {
namespace {

constexpr const char* kSuccess = "success";
constexpr const char* kAsicNotFound = "error:asic_not_found";
constexpr const char* kPasswordRequired = "error:password_required";
constexpr const char* kAuthFailed = "error:auth_failed";
constexpr const char* kSetKeyFailed = "error:set_api_key_failed";
constexpr const char* kGetInfoFailed = "skipped:get_info_failed";
constexpr const char* kUnsupportedFirmware = "skipped:unsupported_firmware";

// The results of one batch: a slot per distinct MAC as written, in request order, filled by
// the candidates' completions; wait() returns when every started candidate has reported.
class BatchState {
 public:
  explicit BatchState(const std::vector<std::string>& macs) {
    for (const auto& mac : macs) {
      if (slotOf_.emplace(mac, results_.size()).second) results_.emplace_back(mac, std::string());
    }
  }

  void set(const std::string& mac, std::string resultCode) {
    std::lock_guard lock(mu_);
    results_[slotOf_.at(mac)].second = std::move(resultCode);
  }
  void started() {
    std::lock_guard lock(mu_);
    ++outstanding_;
  }
  void finish(const std::string& mac, std::string resultCode) {
    std::lock_guard lock(mu_);
    results_[slotOf_.at(mac)].second = std::move(resultCode);
    if (--outstanding_ == 0) done_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> wait() {
    std::unique_lock lock(mu_);
    // Every candidate's calls carry the miner client's time limits, so this ends.
    done_.wait(lock, [this] { return outstanding_ == 0; });
    return results_;
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int outstanding_ = 0;
  std::vector<std::pair<std::string, std::string>> results_;
  std::unordered_map<std::string, std::size_t> slotOf_;
};

struct Candidate {
  std::string mac;    // as the request wrote it
  std::string upper;  // as the registry and the log lines name it
  std::string ip;
};

}  // namespace

void ASICService::setTelemetrySender(TelemetrySender sender) {
  auto lock = lockForWrite();
  telemetrySender_ = std::move(sender);
}

APIKeyBatchResult ASICService::SetAPIKeys(const std::vector<std::string>& macs, const std::string& key,
                                          const std::string& farmHashID) {
  const std::string password = settings().GetASICPassword();
  const bool forFarm = !farmHashID.empty();
  auto batch = std::make_shared<BatchState>(macs);

  // Installs the key on one candidate: unlock, then install with the token, each a call
  // started from the previous one's completion.
  auto install = [this, batch, key, password](Candidate candidate) {
    if (password.empty()) {
      batch->finish(candidate.mac, kPasswordRequired);
      return;
    }
    const std::string ip = candidate.ip;
    startToMiner(unlockRequest(ip, password), [this, batch, key, candidate = std::move(candidate)](net::HttpResult answer) {
      auto token = unlockAnswer(answer);
      if (!token) {
        log::info("❌ setAPIKeyOnASIC auth failed for {}: {}", candidate.upper, token.error().message);
        batch->finish(candidate.mac, kAuthFailed);
        return;
      }
      const std::string ip = candidate.ip;
      startToMiner(addKeyRequest(ip, *token, key), [batch, candidate](net::HttpResult added) {
        if (auto ok = addKeyAnswer(added); !ok) {
          log::info("❌ setAPIKeyOnASIC addAPIKey failed for {}: {}", candidate.upper, ok.error().message);
          batch->finish(candidate.mac, kSetKeyFailed);
          return;
        }
        batch->finish(candidate.mac, kSuccess);
      });
    });
  };

  for (const auto& mac : macs) {
    Candidate candidate{mac, normalizeMAC(mac), ""};
    candidate.ip = GetIPByMAC(candidate.upper);
    if (candidate.ip.empty()) {
      batch->set(mac, kAsicNotFound);
      continue;
    }
    batch->started();
    if (!forFarm) {
      install(std::move(candidate));
      continue;
    }
    // A farm takes only miners that answer their identity with a supported build.
    const std::string ip = candidate.ip;
    getMinerInfoAsync(Context::background(), ip,
                      [this, batch, install, candidate = std::move(candidate)](Result<MinerInfo> info) mutable {
                        if (!info) {
                          batch->finish(candidate.mac, kGetInfoFailed);
                          return;
                        }
                        if (!isSupportedBuildName(info->BuildName)) {
                          batch->finish(candidate.mac, kUnsupportedFirmware);
                          return;
                        }
                        install(std::move(candidate));
                      });
  }

  APIKeyBatchResult result;
  result.results = batch->wait();
  result.requested = static_cast<int>(macs.size());
  if (!forFarm) return result;

  std::vector<std::string> succeeded;
  for (const auto& [mac, resultCode] : result.results) {
    if (resultCode != kSuccess) continue;
    const std::string upper = normalizeMAC(mac);
    succeeded.push_back(upper);
    const std::string ip = GetIPByMAC(upper);
    if (ip.empty()) continue;
    AddManagedMAC(upper, ip);
    log::info("Miner {} added to monitoring", upper);
  }
  if (succeeded.empty()) return result;

  TelemetrySender sender;
  {
    std::shared_lock lock(mu_);
    sender = telemetrySender_;
  }
  if (sender) sender(succeeded, farmHashID, key);
  return result;
}

}  // namespace talvane::miners
