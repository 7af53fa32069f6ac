// The telemetry collector. Every cycle (on the scan interval read once at creation, the first one
// interval after Start) it reads five documents from every miner the agent manages, with the
// agent's key, and from every discovered miner of another firmware without it ("view-only"),
// and uploads them, list by list, to the monitoring service. A managed miner that refuses the
// key or runs an unsupported build leaves the managed list on the way.
//
// Collection runs on the shared HTTP engine: each miner is a chain of asynchronous requests, as
// many miners at a time as the farm needs within a memory bound, so no thread waits on any
// miner. Managed and view-only miners are asked side by side; the ones that were cut off or
// failed last time go first, so a deadline that cannot fit the farm never cuts the same miners
// cycle after cycle. Records go into upload batches of bounded size, each sent when full while
// collection goes on. A cycle runs on the blocking pool and waits on miners for at most the
// deadline (20 s); time spent waiting for the uplink to take a full batch moves the deadline on,
// never past the next cycle. Then it uploads what is left; the requests still running are
// cancelled and their results dropped.
//
// The same collection, with the key just installed and a farm id, is sent at once for miners
// the set-key batch has just made members (sendASICsDataToMonitoring).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
  // Wall-clock time, for the miner table's delivery times and the last cycle's timestamp.
  std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
  Clock::duration interval{std::chrono::seconds(60)};  // the scan interval at creation
  // The monitoring service's HTTPS base URL ("https://host"), asked before every upload.
  std::function<std::string()> httpsBase;
  Clock::duration deadline{std::chrono::seconds(20)};
  std::chrono::milliseconds uploadLimit{std::chrono::seconds(30)};
  Clock::duration tokenLifetime{std::chrono::seconds(300)};
  Clock::duration unlockCooldown{std::chrono::seconds(600)};
  // Miners asked at the same time. 0: as many as it takes to read the farm in half the deadline
  // at the pace of the last cycle, within inFlightBytes. Each miner in flight holds its
  // documents (a day of one-minute metrics is about 100 KB) until its record joins a batch.
  std::size_t minersInFlight = 0;
  std::size_t inFlightBytes = std::size_t{48} << 20;
  // Each list is uploaded in batches of at most about this many bytes of body, each sent as
  // soon as it is full while collection goes on; a farm that fits in one sees one upload per list.
  std::size_t uploadBatchBytes = std::size_t{64} << 20;
};

// The upload batch size an operator set with TELEMETRY_BATCH_MB (whole megabytes, 1 to 1024);
// the default when it is unset, and the default with a log line when it cannot be used.
[[nodiscard]] std::size_t uploadBatchBytesFromEnvironment(
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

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
