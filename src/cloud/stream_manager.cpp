/*
 * Keeps a pool of Control streams and a pool of Dynamic streams open to the monitoring service,
 * and makes one-off gRPC calls on connections of their own. The pools are filled once at
 * construction or reconnection, after which a periodic pass drops broken and idle streams and tops
 * the pools up to their minimum. Pools, endpoint, context and start time are swapped together
 * under mu_, while each pool guards its own stream list, so no dial happens under either lock.
 * lifeMu_ serialises starting and stopping, and a generation number lets a slow reconnect notice
 * that it has been overtaken. Stopping cancels the context first, then ends the periodic task,
 * then empties the pools. Streams are shared pointers because callers go on using them after
 * leaving the pool lock.
 */
#include "cloud/stream_manager.h"

#include <algorithm>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "cloud/completion_thread.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/periodic_task.h"
#include "core/strings.h"
#include "core/task_group.h"
#include "streaming.grpc.pb.h"

namespace talvane::cloud {

namespace {

// The order in which pools are filled and emptied: Control comes first, so its dial is tried
// before the Dynamic ones.
constexpr StreamType kPoolTypes[] = {StreamType::Control, StreamType::Dynamic};

std::string formatSeconds(std::chrono::steady_clock::duration d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Picks the time source in order of preference: an explicitly given clock, then one on the
// caller's io, then the streams' completion thread. The constructor passes the members here, not
// the moved-from parameters, so options_ and deps_ must be declared before clock_, and clock_
// before startTime_.
std::shared_ptr<Clock> managerClock(const StreamManagerOptions& options, const TunnelDeps& deps) {
  if (options.clock) return options.clock;
  if (deps.io) return steadyClockOn(*deps.io);
  return completionThreadClock();
}

// One call on a connection of its own, closed when the call returns: the deadline covers the
// connection set-up too, and the stored key goes along as metadata.
template <typename Invoke>
Result<> unary(const std::string& addr, const DialOptions& grpcOpts, const std::string& key,
               std::chrono::milliseconds deadline, Invoke&& invoke) {
  if (addr.empty()) return fail("server address not configured");
  grpc::ClientContext context;
  // A key gRPC cannot carry fails the call before any connection is made.
  if (auto added = addCallMetadata(context, "x-agent-api-key", key); !added) return tl::unexpected(added.error());
  auto channel = openChannel(addr, grpcOpts, true);
  if (!channel) return fail(channel.error(), "failed to connect to gRPC server");
  auto stub = proto::StreamingProxyAgent::NewStub(*channel);
  // An absolute wall-clock time, fixed just before the call is made, so time spent in the checks
  // above does not count against it.
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  const grpc::Status status = invoke(*stub, context);
  if (!status.ok()) return fail(statusText(status));
  return {};
}

}  // namespace

// A zero idle timeout turns idle removal off for Control, whose minimum and maximum are both 1.
// Dynamic holds 3 to 200 streams and lets those above the minimum go after 600 s without use.
StreamConfig streamConfig(StreamType type) {
  if (type == StreamType::Control) return {1, 1, std::chrono::seconds(0), false, 1.0};
  return {3, 200, std::chrono::seconds(600), true, 0.8};
}

// Decides front to back, and a stream goes only once MinStreams earlier ones have been kept. With
// a minimum of 3, a limit of 600 s and idle times of 700, 700, 700, 700 and 10 s, the first three
// stay to make up the minimum, the fourth is removed and the fifth stays as recently used. Exactly
// 600 s still counts as in use.
std::vector<bool> idleRemovals(const std::vector<Clock::time_point>& lastUsed, Clock::time_point now,
                               const StreamConfig& config) {
  std::vector<bool> removed(lastUsed.size(), false);
  if (config.IdleTimeout.count() <= 0) return removed;
  int kept = 0;
  for (std::size_t i = 0; i < lastUsed.size(); ++i) {
    if (now - lastUsed[i] <= config.IdleTimeout || kept < config.MinStreams) {
      ++kept;
    } else {
      removed[i] = true;
    }
  }
  return removed;
}

// Matches case-sensitively anywhere in the message, and one hit is enough. The result only chooses
// the length of the maintenance interval and the log wording; creation is tried again either way.
bool isNetworkError(std::string_view message) {
  for (std::string_view word : {"dns", "lookup", "connection refused", "dial tcp"}) {
    if (message.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// ---- life ---------------------------------------------------------------------------------

StreamManager::StreamManager(std::string endpoint, std::string nodeID, DialOptions grpcOpts, StreamManagerDeps deps,
                             StreamManagerOptions options)
    : nodeID_(std::move(nodeID)),
      deps_(std::move(deps)),
      options_(std::move(options)),
      clock_(managerClock(options_, deps_.tunnel)),
      serverAddr_(std::move(endpoint)),
      grpcOpts_(std::move(grpcOpts)),
      startTime_(clock_->now()),
      intervalMS_(options_.maintenancePeriod.count()) {
  // A child context, so that Reconnect and Shutdown can cancel this manager's dials and
  // maintenance without cancelling the parent, from which Reconnect then derives a fresh one.
  ctx_ = options_.parent.withCancel();
  // Needed only when the caller supplies nowhere to run blocking work. One thread is enough, since
  // the maintenance pass is all that is put on it.
  if (!deps_.runBlocking) ownPool_ = std::make_unique<TaskGroup>(TaskGroupOptions{.name = "streams", .maxThreads = 1});
}

// Blocks while the initial streams are dialled, one after another. Failed dials do not fail
// construction: the manager is returned even with empty pools, and the maintenance started at the
// end goes on trying to fill them.
std::shared_ptr<StreamManager> StreamManager::NewStreamManager(std::string endpoint, std::string nodeID,
                                                               DialOptions grpcOpts, StreamManagerDeps deps,
                                                               StreamManagerOptions options) {
  auto manager = std::make_shared<StreamManager>(endpoint, std::move(nodeID), std::move(grpcOpts), std::move(deps),
                                                 std::move(options));
  Pools pools;
  {
    std::unique_lock lock(manager->mu_);
    pools = manager->newPools(manager->ctx_);
    // The local map and the published one point at the same pool objects, so the loop below fills
    // the live pools without holding mu_.
    manager->pools_ = pools;
  }
  for (auto type : kPoolTypes) {
    log::info("🔄 Initializing {} pool synchronously...", streamTypeName(type));
    manager->initializePool(*pools.at(type));
  }
  {
    std::lock_guard life(manager->lifeMu_);
    if (!manager->stopped_) manager->startMaintenance();
  }
  log::info("🚀 StreamManager initialized with server: {}, nodeID: {}", endpoint, manager->nodeID_);
  return manager;
}

StreamManager::~StreamManager() {
  // Must come before the pool is released: the periodic task posts its passes to ownPool_ through
  // a raw pointer, so the task has to be gone first. Does nothing when the manager is already
  // stopped.
  Shutdown();
  ownPool_.reset();  // joins a pass that outlived the stop limit
}

StreamManager::Pools StreamManager::newPools(const Context& ctx) const {
  Pools pools;
  for (auto type : kPoolTypes) {
    auto pool = std::make_shared<StreamPool>();
    // Each pool remembers the context it was made under. That is how a stream finishing its dial
    // after a reconnect can tell that its pool has been retired, even though the manager's own
    // context is new by then.
    pool->ctx = ctx;
    pool->streamType = type;
    pool->config = streamConfig(type);
    pools.emplace(type, std::move(pool));
  }
  return pools;
}

// Returns a shared pointer so that the pool outlives a Reconnect that replaces the map while the
// caller is still using it. Null when there is no such pool.
std::shared_ptr<StreamManager::StreamPool> StreamManager::pool(StreamType type) const {
  std::shared_lock lock(mu_);
  auto it = pools_.find(type);
  return it == pools_.end() ? nullptr : it->second;
}

std::string StreamManager::serverAddr() const {
  std::shared_lock lock(mu_);
  return serverAddr_;
}

// Reads both values under one lock, so a one-off call cannot pair the old address with the options
// of a new one.
std::pair<std::string, DialOptions> StreamManager::endpoint() const {
  std::shared_lock lock(mu_);
  return {serverAddr_, grpcOpts_};
}

// Counts the streams in the list whether healthy or not; those still being dialled are not
// included.
std::size_t StreamManager::streamCount(StreamType type) const {
  auto p = pool(type);
  if (!p) return 0;
  std::shared_lock lock(p->mu);
  return p->streams.size();
}

std::vector<StreamPoolState> StreamManager::poolStates() const {
  Pools pools;
  {
    std::shared_lock lock(mu_);
    pools = pools_;
  }
  std::vector<StreamPoolState> states;
  for (const auto& [type, p] : pools) {
    StreamPoolState state{.pool = text::toLower(streamTypeName(type))};
    std::shared_lock lock(p->mu);
    for (const auto& s : p->streams) ++(s->IsHealthy() ? state.healthy : state.unhealthy);
    // The clamp comes before the cast because a negative int would turn into an enormous unsigned
    // count.
    state.connecting = static_cast<std::size_t>(std::max(p->creating, 0));
    states.push_back(std::move(state));
  }
  return states;
}

// The period now in force: the normal one, or the network-error one after a pass that could not
// reach the service.
std::chrono::milliseconds StreamManager::maintenanceInterval() const {
  return std::chrono::milliseconds(intervalMS_.load());
}

// Without a miners gateway the list is empty, and a re-registration then goes out with no MACs
// rather than being skipped.
std::vector<std::string> StreamManager::managedMACs() const {
  return deps_.tunnel.miners ? deps_.tunnel.miners->GetTrulyManagedMACs() : std::vector<std::string>{};
}

std::string StreamManager::apiKey() const { return deps_.tunnel.miners ? deps_.tunnel.miners->apiKey() : ""; }

// ---- pools --------------------------------------------------------------------------------

void StreamManager::initializePool(StreamPool& pool) {
  const auto name = streamTypeName(pool.streamType);
  log::info("🔧 Initializing {} pool (MinStreams: {}, MaxStreams: {})", name, pool.config.MinStreams,
            pool.config.MaxStreams);
  for (int i = 1; i <= pool.config.MinStreams; ++i) {
    log::info("🔄 Creating initial {} stream {}/{}...", name, i, pool.config.MinStreams);
    auto created = createStreamInPool(pool);
    if (!created) {
      log::info("❌ Failed to create initial stream {} for {} pool: {}", i, name, created.error().message);
      log::info("❌ This may indicate server connectivity issues for {} streams", name);
      // One failed dial does not stop the remaining attempts. Whatever is still missing is left to
      // maintainPool, which compares the pool with the same minimum.
      continue;
    }
    log::info("✅ Created initial stream {} for {} pool: {}", i, name, (*created)->id());
  }
  std::shared_lock lock(pool.mu);
  log::info("🏁 Completed initialization of {} pool (created: {} streams)", name, pool.streams.size());
}

// Reserves a slot, dials without a lock, starts the handler and only then publishes the stream.
// The caller must not hold pool.mu, which is taken here more than once. The returned stream is
// already in the pool.
Result<std::shared_ptr<Stream>> StreamManager::createStreamInPool(StreamPool& pool) {
  const auto name = streamTypeName(pool.streamType);
  {
    // The slot is taken before the connection is set up, so concurrent creations cannot
    // overfill the pool.
    std::unique_lock lock(pool.mu);
    // Streams being dialled count as present: with a maximum of 200, 198 open streams and 2 dials
    // in progress already refuse another. Control, with a maximum of 1, refuses while its one
    // stream is listed, even a broken one.
    if (static_cast<int>(pool.streams.size()) + pool.creating >= pool.config.MaxStreams) {
      return failf("pool {} has reached maximum streams limit ({})", name, pool.config.MaxStreams);
    }
    ++pool.creating;
  }
  // Every way out after the increment has to return the slot exactly once, or the pool's capacity
  // shrinks for good. The failure paths use this; the path that got a started stream decrements by
  // itself, as it needs the lock anyway.
  auto giveBackSlot = [&pool] {
    std::unique_lock lock(pool.mu);
    --pool.creating;
  };
  // No lock is held while the connection comes up (up to the connect wait): the health check
  // and re-registration read the pool meanwhile instead of waiting for a slow service.
  auto stream = createStream(pool.streamType);
  if (!stream) {
    giveBackSlot();
    return fail(stream.error(), "failed to create stream");
  }
  if (auto started = (*stream)->StartAsyncHandler(nodeID_); !started) {
    giveBackSlot();
    log::info("❌ Failed to start stream handler for {}: {}", name, started.error().message);
    (void)(*stream)->Close();
    return fail(started.error(), "failed to start stream handler");
  }
  log::info("✅ Started {} stream handler for new stream {}", name, (*stream)->id());
  std::unique_lock lock(pool.mu);
  // Giving up the slot and adding the stream happen under one lock, so a concurrent creation
  // cannot find room between the two and push the pool past its maximum.
  --pool.creating;
  if (pool.ctx.cancelled()) {
    // The manager shut down or moved on while this stream was dialling: the pool was emptied
    // (after the cancellation, under this lock), so the stream must not join it.
    lock.unlock();
    (void)(*stream)->Close();
    return failf("pool {} was shut down", name);
  }
  pool.streams.push_back(*stream);
  log::info("🔗 Created new {} stream (pool: {}/{}, utilization: {:.1f}%)", name, pool.streams.size(),
            pool.config.MaxStreams, getPoolUtilization(pool));
  return *stream;
}

Result<std::shared_ptr<Stream>> StreamManager::createStream(StreamType type) {
  std::string addr;
  DialOptions options;
  Context ctx = Context::background();
  {
    // Address, options and context are copied together, so a dial to the old address carries the
    // old context and is cancelled by a reconnect. A dial for a retired pool that picks up the new
    // values instead is still turned away by the pool.ctx check in createStreamInPool.
    std::shared_lock lock(mu_);
    addr = serverAddr_;
    options = streamDialOptions(grpcOpts_);
    ctx = ctx_;
  }
  StreamOptions streamOptions = options_.stream;
  // A stream without a clock of its own shares the manager's, so that its last-use time and the
  // "now" in maintainPool can be subtracted from one another.
  if (!streamOptions.clock) streamOptions.clock = clock_;
  streamOptions.cancel = ctx;  // a shutdown does not wait for a connection that is not coming
  auto stream = Stream::NewStream(type, addr, nodeID_, options, deps_.tunnel, streamOptions);
  if (!stream) return fail(stream.error(), "failed to create stream");
  return std::shared_ptr<Stream>(std::move(*stream));
}

// The caller holds pool.mu. Broken streams count in the total but not as busy: one healthy busy
// stream out of three gives 33.3. An empty pool returns 0 before the division.
double StreamManager::getPoolUtilization(const StreamPool& pool) {
  if (pool.streams.empty()) return 0;
  const auto busy = std::count_if(pool.streams.begin(), pool.streams.end(),
                                  [](const auto& s) { return s->IsHealthy() && s->IsBusy(); });
  return static_cast<double>(busy) / static_cast<double>(pool.streams.size()) * 100.0;
}

// ---- maintenance --------------------------------------------------------------------------

void StreamManager::startMaintenance() {
  Context ctx = Context::background();
  {
    std::shared_lock lock(mu_);
    ctx = ctx_;
  }
  // Set back on every start, so that a reconnect does not inherit the longer interval that network
  // trouble with the previous endpoint had left.
  intervalMS_ = options_.maintenancePeriod.count();
  auto runBlocking = deps_.runBlocking;
  // A pass can wait for connections, so it is handed to a thread that may block. The raw pointer
  // stays valid because the destructor stops the task before it releases ownPool_.
  if (!runBlocking) runBlocking = [pool = ownPool_.get()](std::function<void()> run) { pool->spawn(std::move(run)); };
  // The pools have just been filled when this runs, so the first pass is due one full period
  // later.
  auto task = std::make_unique<PeriodicTask>(PeriodicTaskOptions{.name = "StreamManager maintenance",
                                                                    .period = options_.maintenancePeriod,
                                                                    .firstDelay = options_.maintenancePeriod,
                                                                    .clock = clock_,
                                                                    .runOn = std::move(runBlocking),
                                                                    .parent = ctx},
                                                [this](const Context& run) { maintenancePass(run); });
  std::lock_guard lock(taskMu_);
  maintenance_ = std::move(task);
  maintenance_->start();
}

// Runs one pass and picks the interval for the next from its outcome. The first network failure
// lengthens the interval, further ones only log, and the first pass without one restores the
// normal period. The timer is touched only when the period really changes.
void StreamManager::maintenancePass(const Context& ctx) {
  if (ctx.cancelled()) return;
  const auto period = std::chrono::milliseconds(intervalMS_.load());
  const bool networkProblem = performMaintenance();
  const auto next = networkProblem ? options_.networkErrorPeriod : options_.maintenancePeriod;
  // Every pass that meets a network problem says so; the way back is told once.
  if (networkProblem) {
    log::info("🌐 Network issues detected - increasing maintenance interval to {}", formatSeconds(next));
  } else if (next != period) {
    log::info("✅ Monitoring service reachable again - maintenance interval back to {}", formatSeconds(next));
  }
  // From the next tick on; this pass's task is still the one armed.
  if (next != period) {
    // Uses taskMu_, not lifeMu_: shutdownLocked waits for a running pass while lifeMu_ is held, so
    // taking that one here would deadlock. The task may already have been moved away, hence the
    // null check.
    std::lock_guard lock(taskMu_);
    if (maintenance_ && !ctx.cancelled()) maintenance_->setPeriod(next);
  }
  intervalMS_ = next.count();
}

bool StreamManager::performMaintenance() {
  std::vector<std::shared_ptr<Stream>> dropped;
  bool networkProblem = false;
  // The pools are maintained without the manager's lock: topping one up creates streams,
  // which read the endpoint under that lock themselves.
  Pools pools;
  {
    std::shared_lock lock(mu_);
    pools = pools_;
  }
  // The |= operator does not short-circuit, so the second pool is maintained even after the first
  // has reported a network problem.
  for (auto& [type, pool] : pools) networkProblem |= maintainPool(*pool, dropped);
  // Closed streams are destroyed here, outside every lock: destruction waits for their tasks.
  dropped.clear();
  return networkProblem;
}

// Drops broken streams, then idle ones, then dials up to the minimum, in that order so that the
// removals are made good in the same pass. Returns true only when a dial failed for a network
// reason. Removed streams go to dropped, which keeps them alive until the caller has left the pool
// lock.
bool StreamManager::maintainPool(StreamPool& pool, std::vector<std::shared_ptr<Stream>>& dropped) {
  const auto name = streamTypeName(pool.streamType);
  std::unique_lock lock(pool.mu);
  const std::size_t before = pool.streams.size();

  std::erase_if(pool.streams, [&](const std::shared_ptr<Stream>& stream) {
    if (stream->IsHealthy()) return false;
    (void)stream->Close();
    dropped.push_back(stream);
    log::info("🗑️ Removed unhealthy {} stream", name);
    return true;
  });

  if (pool.config.IdleTimeout.count() > 0) {
    const auto now = clock_->now();
    std::vector<Clock::time_point> lastUsed;
    // Last-use times are read once and kept by index, so the decision and the logged idle time
    // rest on the same values even if a stream is used meanwhile.
    for (const auto& stream : pool.streams) lastUsed.push_back(stream->lastUsed());
    const auto removed = idleRemovals(lastUsed, now, pool.config);
    std::vector<std::shared_ptr<Stream>> kept;
    for (std::size_t i = 0; i < pool.streams.size(); ++i) {
      auto& stream = pool.streams[i];
      if (!removed[i]) {
        // Survivors keep their order, which matters because idleRemovals favours the front of the
        // list. Moved-from entries remain in pool.streams until it is replaced below, still under
        // the lock.
        kept.push_back(std::move(stream));
        continue;
      }
      (void)stream->Close();
      log::info("⏰ Removed idle {} stream (idle for {})", name, formatSeconds(now - lastUsed[i]));
      dropped.push_back(std::move(stream));
    }
    pool.streams = std::move(kept);
  }

  bool networkProblem = false;
  // The size is read afresh on each round, since the pool may have changed while it was unlocked.
  // A Dynamic pool left with one stream gets two dials here if both succeed; the first failure
  // ends the loop, so a dead service costs one connect wait per pool and pass.
  while (static_cast<int>(pool.streams.size()) < pool.config.MinStreams) {
    log::info("⚠️ {} pool below minimum ({}/{}), creating maintenance stream...", name, pool.streams.size(),
              pool.config.MinStreams);
    // createStreamInPool locks pool.mu itself, so calling it with the lock held would deadlock.
    lock.unlock();
    auto created = createStreamInPool(pool);
    lock.lock();
    if (created) {
      log::info("✅ Created maintenance stream for {} pool - restored minimum capacity", name);
      continue;
    }
    if (isNetworkError(created.error().message)) {
      log::info("🌐 DNS/Network error creating {} stream: {}", name, created.error().message);
      log::info("🔄 Skipping stream creation due to network issues - will retry in next cycle");
      networkProblem = true;
    } else {
      log::info("❌ CRITICAL: Failed to create maintenance stream for {} pool: {}", name, created.error().message);
      log::info("❌ Non-network error - retrying in next maintenance cycle");
    }
    break;
  }

  // Compares sizes only: a pass that replaces one broken stream with one new stream ends at the
  // same count and logs no summary.
  if (pool.streams.size() != before) {
    log::info("🔧 Pool {} maintenance: {} → {} streams (utilization: {:.1f}%)", name, before, pool.streams.size(),
              getPoolUtilization(pool));
  }
  if (pool.streamType == StreamType::Dynamic && static_cast<int>(pool.streams.size()) < pool.config.MinStreams) {
    log::info("🚨 CRITICAL: {} pool has {} streams but needs minimum {} - system may be unstable", name,
              pool.streams.size(), pool.config.MinStreams);
  }
  return networkProblem;
}

// ---- health and re-registration -----------------------------------------------------------

bool StreamManager::HasHealthyControlStream() {
  std::shared_ptr<StreamPool> control;
  Clock::time_point start;
  {
    std::shared_lock lock(mu_);
    // The pool and its start time are read together, so a pool newly made by Reconnect is not
    // judged by the old start time and denied its grace period.
    auto it = pools_.find(StreamType::Control);
    if (it == pools_.end()) return false;
    control = it->second;
    start = startTime_;
  }
  const auto elapsed = clock_->now() - start;
  // Within the grace period the answer is true without looking at any stream, so a caller cannot
  // take it as proof of a working link.
  if (elapsed < options_.gracePeriod) {
    log::info("🕐 Grace period: {} since start, giving Control Stream time to connect...",
              formatSeconds(std::chrono::round<std::chrono::seconds>(elapsed)));
    return true;
  }
  std::shared_lock lock(control->mu);
  return std::any_of(control->streams.begin(), control->streams.end(), [](const auto& s) { return s->IsHealthy(); });
}

void StreamManager::ReregisterControlStream() {
  auto control = pool(StreamType::Control);
  if (!control) {
    log::info("⚠️ Control pool not found for reregistration");
    return;
  }
  // Takes the first healthy stream and leaves the lock before queueing on it. The shared pointer
  // keeps the stream alive if maintenance drops it from the pool in between.
  std::shared_ptr<Stream> stream;
  {
    std::shared_lock lock(control->mu);
    for (const auto& s : control->streams) {
      if (s->IsHealthy()) {
        stream = s;
        break;
      }
    }
  }
  if (!stream) {
    log::info("⚠️ No healthy Control stream found for reregistration");
    return;
  }
  log::info("🔄 Reregistering Control stream with updated MAC addresses");
  const auto macs = managedMACs();
  log::info("🔍 Got {} MAC addresses for Control stream reregistration", macs.size());
  if (stream->type() != StreamType::Control) {
    log::info("❌ Invalid Control stream type for reregistration");
    return;
  }
  // Queued: the caller (the registry's change hook) does not wait for the service.
  stream->queueRegistration(nodeID_, macs, true, [count = macs.size()](const Result<>& sent) {
    if (!sent) {
      log::info("❌ Failed to reregister Control stream: {}", sent.error().message);
      return;
    }
    log::info("✅ Control stream reregistered with {} MAC addresses", count);
  });
}

// Covers the Dynamic pool only; ReregisterControlStream handles Control. Healthy streams are
// collected under the lock and queued on after it is released, so a stream that breaks in between
// reports its failure through its own callback.
void StreamManager::ReregisterAllStreams() {
  auto dynamic = pool(StreamType::Dynamic);
  if (!dynamic) {
    log::info("⚠️ Dynamic pool not found for reregistration");
    return;
  }
  std::vector<std::shared_ptr<Stream>> healthy;
  {
    std::shared_lock lock(dynamic->mu);
    for (const auto& s : dynamic->streams) {
      if (s->IsHealthy()) healthy.push_back(s);
    }
  }
  log::info("🔄 Reregistering {} dynamic streams with updated MAC addresses", healthy.size());
  for (auto& stream : healthy) {
    // Read again for every stream, so a change of the miner list during the loop already reaches
    // the streams still to come.
    const auto macs = managedMACs();
    log::info("🔄 Reregistering stream {} with {} MAC addresses", stream->id(), macs.size());
    if (stream->type() != StreamType::Dynamic) {
      log::info("❌ Stream {} is not an API stream", stream->id());
      continue;
    }
    // Queued on each stream: a stream slow to take it holds back neither the caller nor the
    // other streams, and no thread waits for it.
    stream->queueRegistration(nodeID_, macs, true, [id = stream->id(), count = macs.size()](const Result<>& sent) {
      if (!sent) {
        log::info("❌ Failed to reregister stream {}: {}", id, sent.error().message);
        return;
      }
      log::info("✅ Stream {} reregistered with {} MAC addresses", id, count);
    });
  }
}

// ---- one-off calls ------------------------------------------------------------------------

Result<RemoveASICsResult> StreamManager::RemoveASICsFromFarm(const std::vector<std::string>& macs,
                                                             const std::string& farmHashID) {
  const auto [addr, opts] = endpoint();
  proto::RemoveASICsFromFarmRequest request;
  for (const auto& mac : macs) request.add_macs(mac);
  request.set_farm_hash_id(farmHashID);
  proto::RemoveASICsFromFarmResponse response;
  auto called = unary(addr, opts, apiKey(), options_.callDeadline, [&](auto& stub, auto& context) {
    return stub.RemoveASICsFromFarm(&context, request, &response);
  });
  if (!called) return fail(called.error(), "gRPC RemoveASICsFromFarm failed");
  log::info("✅ gRPC RemoveASICsFromFarm: success={}, removed={}, message={}", response.success(),
            response.removed_count(), response.message());
  // An error Result means that the call itself failed. A refusal by the service arrives as a
  // normal result with its success field false, so callers have to check that too.
  return RemoveASICsResult{response.success(), response.message(), response.removed_count(),
                           {response.results().begin(), response.results().end()}};
}

Result<std::vector<std::string>> StreamManager::GetFarmASICs() {
  const auto [addr, opts] = endpoint();
  proto::GetFarmASICsResponse response;
  auto called = unary(addr, opts, apiKey(), options_.callDeadline, [&](auto& stub, auto& context) {
    return stub.GetFarmASICs(&context, proto::GetFarmASICsRequest{}, &response);
  });
  if (!called) return fail(called.error(), "gRPC GetFarmASICs failed");
  log::info("📋 gRPC GetFarmASICs: success={}, macs={}, message={}", response.success(), response.macs_size(),
            response.message());
  // Only a failed call is an error here; the success flag goes to the log, and the MACs received
  // are returned as they came.
  return std::vector<std::string>(response.macs().begin(), response.macs().end());
}

Result<PartnerLinks> StreamManager::GetPartnerLinksByBuildName() {
  const auto [addr, opts] = endpoint();
  if (addr.empty()) return fail("server address not configured");
  // Asked for on each call, so a changed build name takes effect at once. A missing source and a
  // name of nothing but spaces both end as not configured, before any connection is opened.
  const std::string buildName(text::trim(deps_.buildName ? deps_.buildName() : ""));
  if (buildName.empty()) return fail("build_name is not configured");
  proto::GetPartnerLinksByBuildNameRequest request;
  request.set_build_name(buildName);
  proto::GetPartnerLinksByBuildNameResponse response;
  auto called = unary(addr, opts, apiKey(), options_.callDeadline, [&](auto& stub, auto& context) {
    return stub.GetPartnerLinksByBuildName(&context, request, &response);
  });
  if (!called) return fail(called.error(), "gRPC GetPartnerLinksByBuildName failed");
  if (!response.found()) {
    if (!response.error().empty()) return failf("partner links not found: {}", response.error());
    return fail("partner links not found");
  }
  return PartnerLinks{response.official_site_url(), response.support_url()};
}

// ---- endpoint changes and shutdown ---------------------------------------------------------

void StreamManager::Reconnect(const std::string& endpoint, const DialOptions& grpcOpts) {
  Pools pools;
  std::uint64_t generation = 0;
  {
    std::lock_guard life(lifeMu_);
    log::info("🔄 StreamManager reconnecting to {}", endpoint);
    // Runs even if the manager is already stopped, which makes Reconnect usable after Shutdown. It
    // must come before mu_ is taken below, because it locks mu_ itself.
    shutdownLocked();
    generation = ++generation_;
    std::unique_lock lock(mu_);
    serverAddr_ = endpoint;
    grpcOpts_ = grpcOpts;
    ctx_ = options_.parent.withCancel();
    startTime_ = clock_->now();
    pools = newPools(ctx_);
    pools_ = pools;
    stopped_ = false;
  }
  // The pools are published empty and filled in place without the life lock: the health check
  // answers from the grace period meanwhile, and a Shutdown cancels these dials instead of
  // waiting for every connection attempt.
  for (auto type : kPoolTypes) {
    log::info("🔄 Reinitializing {} pool...", streamTypeName(type));
    initializePool(*pools.at(type));
  }
  std::lock_guard life(lifeMu_);
  // Both checks are needed: a Shutdown leaves stopped_ true, but a later Reconnect sets it back to
  // false, and then only the generation shows that these pools were replaced. Going on would
  // overwrite the newer maintenance task.
  if (stopped_ || generation != generation_) return;  // shut down or reconnected meanwhile
  startMaintenance();
  // Reconnected means linked: an endpoint that took no stream is said to have failed, and the
  // maintenance loop keeps trying it.
  std::size_t up = 0;
  for (auto type : kPoolTypes) {
    auto& pool = *pools.at(type);
    std::shared_lock lock(pool.mu);
    up += pool.streams.size();
  }
  if (up > 0) {
    log::info("✅ StreamManager reconnected to {}", text::escapeForLog(endpoint));
  } else {
    log::info("❌ StreamManager could not reconnect to {}: no stream is up; retrying in the maintenance cycle",
              text::escapeForLog(endpoint));
  }
}

// Calling it again is harmless, as stopped_ stays true until a Reconnect clears it. A second
// caller waits on lifeMu_ until the first has finished.
void StreamManager::Shutdown() {
  std::lock_guard life(lifeMu_);
  if (!stopped_) shutdownLocked();
}

// The caller holds lifeMu_. Cancelling must precede emptying the pools: a dial that completes
// later then sees its cancelled pool under pool.mu and closes its stream, whereas in the reverse
// order it could join a pool already emptied.
void StreamManager::shutdownLocked() {
  stopped_ = true;
  ++generation_;
  log::info("🛑 Shutting down StreamManager...");
  Pools pools;
  Context ctx = Context::background();
  {
    std::shared_lock lock(mu_);
    ctx = ctx_;
    pools = pools_;
  }
  ctx.cancel();  // outside the lock: cancellation runs whatever waits on it
  std::unique_ptr<PeriodicTask> task;
  {
    std::lock_guard lock(taskMu_);
    // Taken out under the lock but stopped outside it, because a pass in progress may need taskMu_
    // to change its period and could not finish if it were held here.
    task = std::move(maintenance_);
  }
  if (task) {
    // A pass in progress ends soon: its dials see the cancellation.
    task->stop();
    task.reset();
    log::info("🛑 StreamManager maintenance loop stopped");
  }
  std::vector<std::shared_ptr<Stream>> closed;
  for (auto type : kPoolTypes) {
    auto it = pools.find(type);
    if (it == pools.end()) continue;
    auto& pool = *it->second;
    {
      std::unique_lock lock(pool.mu);
      for (auto& stream : pool.streams) (void)stream->Close();
      std::move(pool.streams.begin(), pool.streams.end(), std::back_inserter(closed));
      // The emptied pool stays published, so stream counts read 0 after a shutdown instead of the
      // pool being missing.
      pool.streams.clear();
    }
    log::info("🛑 Shut down {} pool", streamTypeName(type));
  }
  closed.clear();  // destroyed outside the locks: destruction waits for each stream's tasks
  log::info("✅ StreamManager shutdown complete");
}

}  // namespace talvane::cloud
