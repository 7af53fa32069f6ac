// The agent's standing streams to the monitoring service: a Control pool holding one
// EstablishConnection stream and a Dynamic pool holding three EstablishAPIStream streams. A
// periodic maintenance task drops broken streams and restores each pool to its minimum every
// 10 s (every 30 s while the service looks unreachable); the managed MACs are registered again
// whenever they change; an endpoint change tears everything down and rebuilds it. The manager
// also makes the three one-off calls to the service.
//
// Every time rule (grace period, idle removal, maintenance rhythm, keep-alive) reads the one
// clock the manager is given, so tests run them in simulated time. The manager starts no
// thread of its own: maintenance passes, which dial, run where deps.runBlocking puts them.
//
// Lock order: life, then manager, then pool, then stream; none of them is taken twice by one
// thread, and none is held while a connection is set up or while a stream is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/checked_shared_mutex.h"
#include "cloud/server_manager.h"
#include "cloud/stream.h"
#include "cloud/stream_link.h"
#include "cloud/tunnel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"

namespace talvane {
class PeriodicTask;
class TaskGroup;
}  // namespace talvane

namespace talvane::cloud {

struct StreamConfig {
  int MinStreams = 0;
  int MaxStreams = 0;
  std::chrono::seconds IdleTimeout{0};  // 0: streams are never removed for idleness
  bool CreateOnBusy = false;
  double ScaleThreshold = 0;
};

// Control: 1..1, never idle-removed. Dynamic: 3..200, idle after 600 s.
StreamConfig streamConfig(StreamType type);

// The idle rule of a maintenance pass: walking the streams in order (each given by its last
// use), a stream is kept while it was used within config.IdleTimeout or fewer than
// config.MinStreams streams have been kept so far; the others are removed. Returns, in order,
// whether each stream is removed. Nothing is removed when IdleTimeout is 0.
std::vector<bool> idleRemovals(const std::vector<Clock::time_point>& lastUsed, Clock::time_point now,
                               const StreamConfig& config);

// True for the failures that mean the service cannot be reached at all.
bool isNetworkError(std::string_view message);

struct RemoveASICsResult {
  bool success = false;
  std::string message;
  std::int32_t removedCount = 0;
  std::map<std::string, std::string> results;
};

struct StreamManagerOptions {
  std::chrono::milliseconds maintenancePeriod{std::chrono::seconds(10)};
  std::chrono::milliseconds networkErrorPeriod{std::chrono::seconds(30)};
  std::chrono::milliseconds gracePeriod{std::chrono::seconds(10)};
  std::chrono::milliseconds callDeadline{std::chrono::seconds(30)};
  // Keep-alive period, registration and connection waits. Its clock, when unset, is the
  // manager's: idle removal compares the streams' last use with the manager's now.
  StreamOptions stream;
  // The clock of every time rule. None: the steady clock of deps.tunnel.io when given, else one
  // whose timers run on the streams' completion thread.
  std::shared_ptr<Clock> clock;
  // Every dial, pass and stream of the manager sees a child of this context: its owner cancels
  // it to end a creation still dialling, before the manager is even returned to it.
  Context parent = Context::background();
};

struct StreamManagerDeps {
  TunnelDeps tunnel;                       // the registry, the agent's own routes, the I/O threads
  std::function<std::string()> buildName;  // the stored build name, read at each call
  // Starts one blocking piece of work (a maintenance pass, which may dial for up to the
  // connection wait per stream) elsewhere: the shared blocking pool's spawn. Empty: a small
  // group of the manager's own, started on demand.
  std::function<void(std::function<void()>)> runBlocking;
};

class StreamManager final : public StreamLink {
 public:
  // Creates both pools synchronously (each attempts its initial streams) and starts the
  // maintenance loop.
  static std::shared_ptr<StreamManager> NewStreamManager(std::string endpoint, std::string nodeID,
                                                         DialOptions grpcOpts, StreamManagerDeps deps,
                                                         StreamManagerOptions options = {});

  StreamManager(std::string endpoint, std::string nodeID, DialOptions grpcOpts, StreamManagerDeps deps,
                StreamManagerOptions options);
  ~StreamManager() override;  // Shutdown
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  bool HasHealthyControlStream() override;
  void ReregisterControlStream() override;
  void ReregisterAllStreams() override;
  Result<std::vector<std::string>> GetFarmASICs() override;
  Result<PartnerLinks> GetPartnerLinksByBuildName() override;
  Result<RemoveASICsResult> RemoveASICsFromFarm(const std::vector<std::string>& macs, const std::string& farmHashID);

  // Closes every stream and rebuilds both pools against endpoint; the grace period of the
  // health check starts again.
  void Reconnect(const std::string& endpoint, const DialOptions& grpcOpts);
  // Stops maintenance and closes every stream; a second call does nothing. The manager is not
  // used afterwards, except by Reconnect.
  void Shutdown();

  [[nodiscard]] std::string serverAddr() const;
  [[nodiscard]] const std::string& nodeID() const { return nodeID_; }
  // Streams of a pool, healthy or not (for status displays and tests).
  [[nodiscard]] std::size_t streamCount(StreamType type) const;
  // Every pool's streams by state, Control first; the health check's reading of them.
  [[nodiscard]] std::vector<StreamPoolState> poolStates() const;
  // The period between maintenance passes as it currently is.
  [[nodiscard]] std::chrono::milliseconds maintenanceInterval() const;

 private:
  struct StreamPool {
    CheckedSharedMutex mu;
    Context ctx = Context::background();  // the manager's life the pool belongs to
    StreamType streamType;
    StreamConfig config;
    std::vector<std::shared_ptr<Stream>> streams;
    int creating = 0;  // streams being set up for the pool: they count against MaxStreams
  };
  using Pools = std::map<StreamType, std::shared_ptr<StreamPool>>;

  Pools newPools(const Context& ctx) const;
  void initializePool(StreamPool& pool);
  // Sets up a stream without holding the pool's lock, then adds it to the pool.
  Result<std::shared_ptr<Stream>> createStreamInPool(StreamPool& pool);
  Result<std::shared_ptr<Stream>> createStream(StreamType type);
  // lifeMu_ held.
  void startMaintenance();
  void maintenancePass(const Context& ctx);
  bool performMaintenance();
  bool maintainPool(StreamPool& pool, std::vector<std::shared_ptr<Stream>>& dropped);
  static double getPoolUtilization(const StreamPool& pool);
  std::shared_ptr<StreamPool> pool(StreamType type) const;
  // lifeMu_ held.
  void shutdownLocked();
  // The endpoint and the options its one-off calls are made with.
  std::pair<std::string, DialOptions> endpoint() const;
  std::vector<std::string> managedMACs() const;
  std::string apiKey() const;

  const std::string nodeID_;
  const StreamManagerDeps deps_;
  const StreamManagerOptions options_;
  const std::shared_ptr<Clock> clock_;
  std::unique_ptr<TaskGroup> ownPool_;  // only without deps_.runBlocking

  mutable CheckedSharedMutex mu_;  // guards the fields below
  Pools pools_;
  std::string serverAddr_;
  DialOptions grpcOpts_;
  Context ctx_ = Context::background().withCancel();
  Clock::time_point startTime_;

  std::atomic<std::int64_t> intervalMS_;
  // Guards what follows. Held only for short steps: never while pools dial, so a Shutdown
  // during a Reconnect cancels the Reconnect's dials instead of waiting for them.
  std::mutex lifeMu_;
  std::uint64_t generation_ = 0;  // one per Reconnect or Shutdown
  bool stopped_ = false;
  std::mutex taskMu_;  // guards maintenance_, which a pass reads to stretch its period
  std::unique_ptr<PeriodicTask> maintenance_;
};

}  // namespace talvane::cloud
