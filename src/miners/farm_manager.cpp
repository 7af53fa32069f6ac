/*
 * Reports the managed miners to the monitoring service, takes miners out of the farm and out of
 * management, and deletes the agent's key on a single miner. Periodic runs go from PeriodicTask
 * through tasks_ into performFarmManagement and on to AutoAddASICsToFarm. Removal first asks the
 * service, using the call that streamManager_ supplies, then edits the managed list and ends by
 * spawning an idle scan on tasks_. Key deletion unlocks the miner for a token and sends the delete
 * with it. wiringMu_ guards the two replaceable callbacks, while farmHashID_ and apiKey_ are set
 * in the constructor alone.
 */
#include "miners/farm_manager.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/log.h"
#include "core/strings.h"
#include "miners/scan_manager.h"

namespace talvane::miners {
namespace {

constexpr std::string_view kJson = "application/json";

Error httpError(const net::HttpError& error) { return Error{error.message}; }

}  // namespace

// The initializers read options_, not the moved-from parameter, so options_ must stay declared
// ahead of tasks_ in the class, and ownTasks_ too, since tasks_ may refer to it.
FarmManager::FarmManager(ASICService& asicService, FarmManagerOptions options)
    : options_(std::move(options)), asicService_(asicService), tasks_(options_.pool ? *options_.pool : ownTasks_) {
  const Settings settings = asicService_.settings().GetConfig();
  const auto fromEnvironment = options_.getenv ? options_.getenv("FARM_HASH_ID") : std::nullopt;
  // A variable that is set but empty counts as unset: with FARM_HASH_ID="" and a FarmHashID
  // setting of "f1", the id becomes "f1".
  farmHashID_ = fromEnvironment && !fromEnvironment->empty() ? *fromEnvironment : settings.FarmHashID;
  // Kept as the fallback for agentAPIKey(), for when the settings later hold an empty key.
  apiKey_ = settings.ApiKey;
}

// The loop is stopped before the wait, so it hands no new run to ownTasks_ while that group
// drains; the spawned work uses this object's members.
FarmManager::~FarmManager() {
  stop();
  ownTasks_.wait();
}

void FarmManager::setStreamManager(std::function<RemoveFromFarmCall()> current) {
  std::lock_guard lock(wiringMu_);
  streamManager_ = std::move(current);
}

void FarmManager::setScanManager(ScanManager* scanManager) {
  // Null uninstalls the trigger, after which a removal no longer starts a scan. Otherwise the
  // lambda keeps the raw pointer, so the scan manager must stay alive for as long as the trigger
  // can still run.
  if (!scanManager) {
    setIdleScanTrigger(nullptr);
    return;
  }
  setIdleScanTrigger([scanManager] { scanManager->TriggerIdle(); });
}

void FarmManager::setIdleScanTrigger(std::function<void()> trigger) {
  std::lock_guard lock(wiringMu_);
  idleScanTrigger_ = std::move(trigger);
}

bool FarmManager::farmInEnvironment() const {
  if (!options_.getenv) return false;
  const auto value = options_.getenv("FARM_HASH_ID");
  return value && !value->empty();
}

// ---- periodic auto-add -----------------------------------------------------------------

void FarmManager::startFarmManagement() {
  // loop_ is not reset by stop(), so a second call does nothing, even after a stop. Without a
  // clock no loop is created, and stop() and runs() then answer true and 0.
  if (loop_ || !options_.clock) return;
  if (farmInEnvironment()) log::info("Farm auto-add enabled");
  loop_ = std::make_unique<PeriodicTask>(
      PeriodicTaskOptions{
          .name = "farm auto-add",
          .period = options_.period,
          .firstDelay = options_.firstDelay,
          .clock = options_.clock,
          .runOn = [&tasks = tasks_](std::function<void()> run) { tasks.spawn(std::move(run)); },
      },
      [this](const Context& ctx) { performFarmManagement(ctx); });
  loop_->start();
}

bool FarmManager::stop() { return loop_ ? loop_->stop() : true; }

std::uint64_t FarmManager::runs() const { return loop_ ? loop_->runs() : 0; }

void FarmManager::performFarmManagement(const Context& ctx) {
  // Only a farm named in the environment at this moment turns the report on; the setting
  // alone does not.
  if (!farmInEnvironment()) return;
  // A failure is logged and goes no further. Each tick sends the whole managed list again, so the
  // next successful one makes up for it.
  if (auto added = AutoAddASICsToFarm(ctx); !added) log::info("Could not auto-add miners to farm: {}", added.error().message);
}

// Reads the settings on each call, so a key changed while the agent runs is used by the next
// request without a restart.
std::string FarmManager::agentAPIKey() const {
  std::string current = asicService_.settings().GetConfig().ApiKey;
  return current.empty() ? apiKey_ : current;
}

std::string FarmManager::monitoringBase() const {
  if (options_.httpsBase) return options_.httpsBase();
  return options_.defaultHTTPSBase;
}

Result<> FarmManager::AutoAddASICsToFarm(const Context& ctx) {
  // Having no farm or no managed miners is a normal state, so both return success without sending
  // a request.
  if (farmHashID_.empty()) {
    log::info("⚠️ FARM_HASH_ID not set, skipping auto-add to farm");
    return {};
  }
  const std::vector<std::string> macs = asicService_.GetManagedMACs();
  if (macs.empty()) {
    log::info("ℹ️ No managed ASICs to add to farm");
    return {};
  }
  log::info("🔧 Auto-adding {} ASICs to farm {}", macs.size(), text::escapeForLog(farmHashID_));

  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/v1/farms/{}/add-asics", monitoringBase(), farmHashID_);
  request.headers.emplace_back("Content-Type", kJson);
  request.headers.emplace_back("Authorization", "Bearer " + agentAPIKey());
  request.body = jsonText(nlohmann::json{{"macs", macs}});
  request.profile.total = options_.requestLimit;
  // Ties the request to the run's context, so that cancelling the run also reaches a send in
  // progress.
  request.context = ctx;
  // Only the status matters; the answer's body is dropped as it arrives.
  request.onData = [](std::string_view) { return true; };
  const net::HttpResult result = options_.http->send(std::move(request));
  if (!result) return fail(httpError(result.error()), "failed to send request");
  // An answer with another status is still a delivered request, so it needs its own check after
  // the transport error above.
  if (result->status != 200 && result->status != 201) return failf("server returned status {}", result->status);
  log::info("✅ Successfully added {} ASICs to farm {}", macs.size(), text::escapeForLog(farmHashID_));
  return {};
}

// ---- removal from management -----------------------------------------------------------

Result<RemoveResult> FarmManager::RemoveASICsFromManagement(const std::vector<std::string>& macs,
                                                            const std::string& farmHashID) {
  if (macs.empty()) return fail("no MAC addresses provided");
  log::info("🗑️ Removing {} ASICs from management", macs.size());

  // The farm goes first: the scan takes the managed list from the farm's, so a miner dropped
  // here but kept by the farm would be managed again a moment later. The farm hears of each
  // miner once, in the spelling it keys miners by.
  std::vector<std::string> farmMACs;
  for (const auto& mac : macs) {
    std::string key = normalizeMAC(mac);
    // The linear search keeps the request's order. Two spellings that normalize to the same key
    // give one entry here, while the result lists below still carry both as written.
    if (std::find(farmMACs.begin(), farmMACs.end(), key) == farmMACs.end()) farmMACs.push_back(std::move(key));
  }
  // The id from the request wins; the one chosen at construction is used only when the request has
  // none.
  const std::string farm = farmHashID.empty() ? farmHashID_ : farmHashID;
  RemoveFromFarmCall removeFromFarm;
  std::function<void()> trigger;
  {
    // Held just to fetch the removal call and copy the trigger. The call to the service runs after
    // the lock is released, so a slow answer does not block the setters.
    std::lock_guard lock(wiringMu_);
    if (streamManager_) removeFromFarm = streamManager_();
    trigger = idleScanTrigger_;
  }
  // Holds the reason the farm was not changed. The conditions below run in order and the service
  // is called inside the third, so it is reached only with both a farm id and a link; `removed`
  // stays in scope for the branches after it.
  std::string unchanged;
  if (farm.empty()) {
    log::info(
        "⚠️ No farm_hash_id (neither in request nor FARM_HASH_ID env), skipping gRPC RemoveASICsFromFarm — записи в БД "
        "мониторинга не удалятся");
    unchanged = "no farm id in the request and FARM_HASH_ID is not set";
  } else if (!removeFromFarm) {
    log::info("⚠️ StreamManager not set, cannot remove ASICs from farm via gRPC");
    unchanged = "no link to the monitoring service";
  } else if (auto removed = removeFromFarm(farmMACs, farm); !removed) {
    log::info("⚠️ gRPC RemoveASICsFromFarm failed: {}", text::escapeForLog(removed.error().message));
    unchanged = removed.error().message;
  } else if (!removed->success) {
    log::info("⚠️ gRPC RemoveASICsFromFarm refused: {}", text::escapeForLog(removed->message));
    // The fixed text covers a refusal without a message: an empty reason would pass the check
    // below as a successful removal.
    unchanged = removed->message.empty() ? std::string("the monitoring service refused the removal")
                                         : "the monitoring service refused the removal: " + removed->message;
  } else {
    log::info("✅ gRPC RemoveASICsFromFarm: removed {}, message: {}", removed->removedCount, text::escapeForLog(removed->message));
  }

  RemoveResult result;
  if (!unchanged.empty()) {
    // The outcome is returned as a value, not an error, so callers have to look at farmUnchanged.
    // A MAC given twice makes one entry in this map, though the log line counts it twice.
    for (const auto& mac : macs) result.Failed.insert_or_assign(mac, unchanged);
    result.farmUnchanged = std::move(unchanged);
    log::info("❌ Remove failed, farm not changed, {} ASICs stay managed: {}", macs.size(), text::escapeForLog(result.farmUnchanged));
    return result;
  }

  // The lookups finish before the first RemoveManagedMAC, so this call's own removals cannot
  // affect them.
  for (const auto& mac : macs) {
    if (asicService_.GetIPByMAC(mac).empty()) {
      log::info("⚠️ IP not found for MAC {}, skipping", text::escapeForLog(mac));
      result.Skipped.push_back(mac);
    } else {
      result.Success.push_back(mac);
    }
  }
  // Skipped miners are unmanaged too, as the farm has already dropped them. For two MACs of which
  // one has no known IP, the result is 1 success and 1 skipped, and both leave the managed list.
  for (const auto& mac : macs) {
    asicService_.RemoveManagedMAC(mac);
    log::info("🔄 Removed {} from managed list (gRPC notified)", text::escapeForLog(mac));
  }
  log::info("✅ Remove complete: {} success, {} skipped, {} failed", result.Success.size(), result.Skipped.size(),
            result.Failed.size());
  // The next scan finds the removed miners again as they now are; nobody waits for it.
  if (trigger) tasks_.spawn(std::move(trigger));
  return result;
}

// ---- key deletion ----------------------------------------------------------------------

net::HttpRequest FarmManager::minerCall(const std::string& ip, const char* path) const {
  // This manager's own limit and default connection settings, but the miner profile's bound
  // on the answer: a device must not make a key deletion hold more than any other call.
  net::HttpRequest request = asicService_.minerRequest("POST", ip, path);
  // Has to be read before the profile is replaced on the next line, which would lose the miner's
  // limit.
  const std::size_t answerLimit = request.profile.maxBodyBytes;
  request.profile = net::HttpProfile{};
  request.profile.total = options_.requestLimit;
  request.profile.maxBodyBytes = answerLimit;
  return request;
}

Result<std::string> FarmManager::unlockASIC(const std::string& ip, const std::string& password) {
  net::HttpRequest request = minerCall(ip, "/api/v1/unlock");
  request.headers.emplace_back("Content-Type", kJson);
  request.body = jsonText(nlohmann::json{{"pw", password}});
  const net::HttpResult result = options_.http->send(std::move(request));
  if (!result) return tl::unexpected(httpError(result.error()));
  if (result->status != 200) return failf("unlock failed with status {}", result->status);
  return parseUnlockAnswer(result->body);
}

Result<> FarmManager::clearAPIKeyFromASIC(const std::string& mac) {
  const std::string ip = asicService_.GetIPByMAC(mac);
  if (ip.empty()) return failf("IP not found for MAC {}", mac);
  return clearAPIKeyFromASICByIP(mac, ip);
}

// Makes two calls in sequence, unlock and then delete with the token. An empty IP or an empty
// agent key ends it before the miner is contacted.
Result<> FarmManager::clearAPIKeyFromASICByIP(const std::string& mac, const std::string& ip) {
  if (ip.empty()) return failf("IP not provided for MAC {}", mac);
  const std::string password = asicService_.settings().GetASICPassword();
  const std::string key = agentAPIKey();
  if (key.empty()) return failf("API key is empty in config, cannot delete from ASIC {}", mac);
  log::info("🔑 Clearing API key from ASIC {} (IP: {})", text::escapeForLog(mac), ip);

  auto token = unlockASIC(ip, password);
  if (!token) {
    log::info("❌ Unlock failed for ASIC {} (IP: {}): {}", text::escapeForLog(mac), ip, text::escapeForLog(token.error().message));
    return fail(token.error(), "failed to unlock ASIC");
  }
  log::info("✅ Unlock successful for ASIC {} (IP: {})", text::escapeForLog(mac), ip);

  net::HttpRequest request = minerCall(ip, "/api/v1/apikeys/delete");
  request.headers.emplace_back("Content-Type", kJson);
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.body = jsonText(nlohmann::json{{"key", key}});
  const net::HttpResult result = options_.http->send(std::move(request));
  // No answer says nothing about whether the key is still there, so this is an error, unlike the
  // "already gone" answers below.
  if (!result) {
    log::info("❌ Failed to send delete API key request to ASIC {} (IP: {}): {}", text::escapeForLog(mac), ip, text::escapeForLog(result.error().message));
    return fail(httpError(result.error()), "failed to send request");
  }
  const long status = result->status;
  const std::string& body = result->body;
  if (status == 200) {
    log::info("✅ API key deleted from ASIC {} (IP: {})", text::escapeForLog(mac), ip);
    return {};
  }
  // Counting a missing key as success makes the deletion repeatable: a second run after a
  // completed one does not fail.
  if (status == 404) {
    log::info("ℹ️ API key not found on ASIC {} (IP: {}) — already removed, treating as success", text::escapeForLog(mac), ip);
    return {};
  }
  // Miners say "already gone" in words as well as with 404.
  if (status == 422 && (body.find("not found") != std::string::npos || body.find("does not exist") != std::string::npos)) {
    log::info("ℹ️ API key does not exist on ASIC {} (IP: {}) — treating as success (status {}, body: {})", text::escapeForLog(mac), ip,
              status, text::escapeForLog(body));
    return {};
  }
  log::info("❌ Failed to delete API key from ASIC {} (IP: {}): status {}, body: {}", text::escapeForLog(mac), ip, status, text::escapeForLog(body));
  return failf("server returned status {}: {}", status, body);
}

}  // namespace talvane::miners
