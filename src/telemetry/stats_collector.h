// The telemetry collector. Every cycle (on the scan interval read once at creation, the first one
// interval after Start) it reads five documents from every miner the agent manages, with the
// agent's key, and from every discovered miner of another firmware without it ("view-only"),
// and uploads them in two batches to the monitoring service. A managed miner that refuses the
// key or runs an unsupported build leaves the managed list on the way.
//
// Collection runs on the shared HTTP engine: each miner is a chain of asynchronous requests, a
// few hundred miners at a time, so no thread waits on any miner. A cycle runs on the blocking
// pool, waits at most the collection deadline (20 s), then uploads whatever has arrived; the
// requests still running are cancelled and their results dropped.
//
// The same collection, with the key just installed and a farm id, is sent at once for miners
// the set-key batch has just made members (sendASICsDataToMonitoring).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "telemetry/telemetry_stats.h"

namespace talvane {
class PeriodicTask;
namespace miners {
class ASICService;
}
namespace net {
class HttpClient;
}
}  // namespace talvane

namespace talvane::telemetry {

struct StatsCollectorOptions {
  std::shared_ptr<Clock> clock;  // ticks, the collection deadline, token expiry and cool-down
  // Where a cycle runs (it waits on miners and uploads): the blocking pool's spawn. Required
  // for Start().
  std::function<void(std::function<void()>)> runOn;
  Clock::duration interval{std::chrono::seconds(60)};  // the scan interval at creation
  // The monitoring service's HTTPS base URL ("https://host"), asked before every upload.
  std::function<std::string()> httpsBase;
  Clock::duration deadline{std::chrono::seconds(20)};
  std::chrono::milliseconds uploadLimit{std::chrono::seconds(30)};
  Clock::duration tokenLifetime{std::chrono::seconds(300)};
  Clock::duration unlockCooldown{std::chrono::seconds(600)};
  // Miners whose requests run at the same time. Each holds its documents (a day of metrics is
  // about 100 KB) and its transfer's buffers until its record joins the upload, so this bounds
  // the memory of a cycle beyond the upload body itself (about 50 MB at this setting); twice as
  // many make a large farm's cycle only a little faster on two cores.
  std::size_t minersInFlight = 160;
};

class StatsCollector {
 public:
  StatsCollector(miners::ASICService& asicService, net::HttpClient& http, StatsCollectorOptions options);
  ~StatsCollector();  // Stop()
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;

  void Start();
  // Cancels a cycle in progress (nothing more is uploaded) and waits for it to end.
  void Stop();

  // One cycle on the calling thread; returns once its uploads are done. Cancelling ctx ends the
  // collection at once and skips the uploads.
  void collectAndSendData(const Context& ctx);

  // Collects the five documents of these miners with `key` and uploads them with the farm id;
  // returns when the upload is done. MACs without an address are skipped.
  void sendASICsDataToMonitoring(const std::vector<std::string>& macs, const std::string& farmHashID,
                                 const std::string& key);

  [[nodiscard]] TelemetryStats stats() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<PeriodicTask> task_;
};

}  // namespace talvane::telemetry
