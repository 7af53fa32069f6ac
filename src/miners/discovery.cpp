// The discovery sweep: ask every address of the scan ranges for a miner identity, at most N at
// a time, then merge what answered into the registry.
//
// The sweep is a hot path (tens of thousands of addresses, 400 in flight): it keeps one
// compact address list and a counter, and each completion starts the next query from the
// HTTP engine thread. No thread and no heavy object exists per address, and the calling
// thread sleeps until the sweep is over or cancelled.
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "core/log.h"
#include "core/strings.h"
#include "miners/asic_service.h"
#include "net/address_ranges.h"

namespace talvane::miners {
namespace {

constexpr int kDefaultDiscoveryParallelism = 400;

// "max_parallel_discovery_ip": a decimal number; anything unusable means the default.
int discoveryParallelism(const std::string& setting) {
  std::string_view digits = setting;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value <= 0) {
    return kDefaultDiscoveryParallelism;
  }
  return value;
}

Error contextError(const Context& ctx) {
  if (ctx.cancelled()) return Error{"context canceled", ErrorKind::Cancelled};
  return Error{"context deadline exceeded", ErrorKind::Timeout};
}

DiscoveredASIC recordFrom(std::string ip, MinerInfo&& info) {
  DiscoveredASIC record;
  record.IP = std::move(ip);
  record.MAC = text::toUpper(info.MAC);
  record.FwName = std::move(info.FwName);
  record.FwVersion = std::move(info.FwVersion);
  record.Model = std::move(info.Model);
  record.Platform = std::move(info.Platform);
  record.InstallType = std::move(info.InstallType);
  record.BuildName = std::move(info.BuildName);
  record.Hostname = std::move(info.Hostname);
  return record;
}

// One sweep's query phase. Shared between the waiting caller and the completions, which may
// outlive neither: the caller waits until nothing is in flight.
class SweepRun : public std::enable_shared_from_this<SweepRun> {
 public:
  SweepRun(ASICService& service, Context ctx, std::vector<std::string> addresses, int limit, std::string filter)
      : service_(service),
        ctx_(std::move(ctx)),
        addresses_(std::move(addresses)),
        limit_(limit),
        filter_(std::move(filter)) {}

  // Runs the sweep to its end; returns whether it was stopped by the context.
  bool run() {
    // Wakes the waiter when the scan is cancelled while every slot is busy.
    const auto registration = ctx_.onCancel([self = weak_from_this()] {
      if (auto s = self.lock()) {
        std::lock_guard lock(s->mutex_);
        s->over_.notify_all();
      }
    });
    pump();
    std::unique_lock lock(mutex_);
    over_.wait(lock, [&] { return inFlight_ == 0 && (next_ >= addresses_.size() || stopped_ || ctx_.cancelled()); });
    return stopped_ || ctx_.expired();
  }

  std::vector<DiscoveredASIC> takeFound() {
    std::lock_guard lock(mutex_);
    return std::move(found_);
  }

 private:
  // Starts queries until N are in flight. Only one thread pumps at a time; a completion that
  // finds another thread pumping leaves the work to it, so completions delivered inline never
  // recurse.
  void pump() {
    {
      std::lock_guard lock(mutex_);
      if (pumping_) return;
      pumping_ = true;
    }
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        if (!stopped_ && ctx_.expired()) stopped_ = true;  // queued addresses end at once
        if (stopped_ || next_ >= addresses_.size() || inFlight_ >= limit_) {
          pumping_ = false;
          if (inFlight_ == 0) over_.notify_all();
          return;
        }
        index = next_++;
        ++inFlight_;
      }
      service_.getMinerInfoAsync(ctx_, addresses_[index], [self = shared_from_this(), index](Result<MinerInfo> info) {
        self->complete(index, std::move(info));
      });
    }
  }

  // Runs on the HTTP engine thread: keep it short.
  void complete(std::size_t index, Result<MinerInfo> info) {
    std::optional<DiscoveredASIC> record;
    // Any failure only means that no miner answers there.
    if (info && matchesFirmwareFilter(info->FwName, info->FwVersion, filter_)) {
      record = recordFrom(addresses_[index], std::move(*info));
    }
    {
      std::lock_guard lock(mutex_);
      --inFlight_;
      if (record) found_.push_back(std::move(*record));
      if (!stopped_ && ctx_.expired()) stopped_ = true;
      if (inFlight_ == 0 && (stopped_ || next_ >= addresses_.size())) over_.notify_all();
    }
    pump();
  }

  ASICService& service_;
  const Context ctx_;  // the sweep's own child of the scan's context
  const std::vector<std::string> addresses_;
  const std::size_t limit_;
  const std::string filter_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable over_;
  std::size_t next_ = 0;
  std::size_t inFlight_ = 0;
  bool pumping_ = false;
  bool stopped_ = false;
  std::vector<DiscoveredASIC> found_;
};

// The reachability probes of missing miners: at most N out at a time, started like the
// sweep's queries (one pumping thread at a time, completions never recurse).
class ProbeRun : public std::enable_shared_from_this<ProbeRun> {
 public:
  ProbeRun(ASICService& service, std::vector<StaleCandidate> candidates, int limit, std::chrono::milliseconds deadline)
      : service_(service),
        candidates_(std::move(candidates)),
        limit_(static_cast<std::size_t>(std::max(1, limit))),
        deadline_(deadline),
        offline_(candidates_.size(), 0) {}

  // Probes every candidate; returns, per candidate, whether it is offline.
  std::vector<char> run() {
    pump();
    std::unique_lock lock(mutex_);
    // Nobody pumping: no completion touches the service any more.
    over_.wait(lock, [&] { return done_ == candidates_.size() && !pumping_; });
    return offline_;
  }

 private:
  void pump() {
    {
      std::lock_guard lock(mutex_);
      if (pumping_) return;
      pumping_ = true;
    }
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        if (next_ >= candidates_.size() || inFlight_ >= limit_) {
          pumping_ = false;
          over_.notify_all();
          return;
        }
        index = next_++;
        ++inFlight_;
      }
      const Context probe = Context::background().withTimeout(deadline_);
      service_.getMinerInfoAsync(probe, candidates_[index].ip,
                                 [self = shared_from_this(), probe, index](Result<MinerInfo> info) {
                                   probe.cancel();
                                   self->complete(index, info ? Result<>{} : Result<>(tl::unexpected(info.error())));
                                 });
    }
  }

  // Runs on the HTTP engine thread: keep it short.
  void complete(std::size_t index, const Result<>& probe) {
    {
      std::lock_guard lock(mutex_);
      // A refused connection or an error answer means the miner is there.
      if (!probe && isOfflineProbeError(probe.error())) offline_[index] = 1;
      --inFlight_;
      ++done_;
      if (next_ >= candidates_.size()) {
        if (done_ == candidates_.size()) over_.notify_all();
        return;
      }
    }
    pump();
  }

  ASICService& service_;
  const std::vector<StaleCandidate> candidates_;
  const std::size_t limit_;
  const std::chrono::milliseconds deadline_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable over_;
  std::vector<char> offline_;
  std::size_t next_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t done_ = 0;
  bool pumping_ = false;
};

}  // namespace

Result<std::vector<DiscoveredASIC>> ASICService::DiscoverASICsWithContext(const Context& ctx,
                                                                          const std::vector<std::string>& ranges,
                                                                          std::string_view firmwareFilter,
                                                                          std::vector<DiscoveredASIC>* partial) {
  std::vector<std::string> addresses;
  net::expandNetworks(
      ranges,
      [&](std::vector<std::string>&& expanded) {
        if (addresses.empty()) {
          addresses = std::move(expanded);
        } else {
          addresses.insert(addresses.end(), std::make_move_iterator(expanded.begin()),
                           std::make_move_iterator(expanded.end()));
        }
      },
      // A range that does not expand holds no miner to ask. It is said once, not on every
      // periodic scan, until the list of ranges changes.
      [&](const std::string& entry, const Error& error) {
        if (refusedRanges_.firstRefusal(ranges, entry)) log::info("⚠️ Scan range '{}' skipped: {}", entry, error.message);
      });
  if (addresses.empty()) return fail(std::string(net::kNoAddressesToScan));

  const int parallelism =
      options_.settings ? discoveryParallelism(options_.settings->GetConfig().MaxParallelDiscoveryIP)
                        : kDefaultDiscoveryParallelism;
  log::info("Checking {} address(es)...", addresses.size());

  const Context sweepCtx = ctx.withCancel();
  auto sweep = std::make_shared<SweepRun>(*this, sweepCtx, std::move(addresses), parallelism, std::string(firmwareFilter));
  const bool stopped = sweep->run();
  // The child goes with the sweep; the scan's own context is untouched.
  sweepCtx.cancel();
  std::vector<DiscoveredASIC> found = sweep->takeFound();
  if (stopped) {
    if (partial != nullptr) *partial = std::move(found);
    return tl::unexpected(contextError(ctx));
  }
  return found;
}

void ASICService::SaveDiscoveredASICs(const std::vector<DiscoveredASIC>& found, bool pruneMissing) {
  const auto now = options_.now();
  std::vector<std::string> stale;
  std::vector<StaleCandidate> candidates;
  {
    auto lock = lockForWrite();
    std::unordered_set<std::string> seenNow;
    seenNow.reserve(found.size());
    for (const auto& record : found) {
      std::string key = text::toUpper(record.MAC);
      DiscoveredASIC stored = record;
      stored.MAC = key;
      discoveredMACs_.insert_or_assign(key, std::move(stored));  // a later record of the same MAC wins
      discoveredSeen_.insert_or_assign(key, now);
      seenNow.insert(std::move(key));
    }
    for (const auto& [mac, record] : discoveredMACs_) {
      if (seenNow.contains(mac)) continue;
      const auto seen = discoveredSeen_.find(mac);
      if (pruneMissing || seen == discoveredSeen_.end() || now - seen->second > options_.staleAfter) {
        stale.push_back(mac);
      } else if (!record.IP.empty()) {
        candidates.push_back({mac, record.IP});
      }
    }
  }

  // Probing runs without the lock: listings and lookups carry on meanwhile.
  const std::vector<std::string> offline = probeOfflineDiscoveredMACs(candidates);

  int staleRemoved = 0;
  int offlineRemoved = 0;
  std::size_t kept = 0;
  bool hasKeyChanged = false;
  {
    auto lock = lockForWrite();
    const std::size_t hasKeyBefore = hasKeyMACs_.size();
    for (const auto& mac : stale) {
      if (!discoveredMACs_.contains(mac)) continue;
      removeDiscoveredMACLocked(mac);
      ++staleRemoved;
    }
    for (const auto& mac : offline) {
      if (!discoveredMACs_.contains(mac)) continue;
      removeDiscoveredMACLocked(mac);
      ++offlineRemoved;
    }
    // Removals only take MACs away, so the list changed exactly when it shrank.
    hasKeyChanged = hasKeyMACs_.size() != hasKeyBefore;
    kept = discoveredMACs_.size();
  }
  if (hasKeyChanged) notifyManagedChanged();
  if (staleRemoved + offlineRemoved > 0) {
    log::info("Miners list updated: found {}, kept {}, removed {} stale / {} offline", found.size(), kept,
              staleRemoved, offlineRemoved);
  }
}

std::vector<std::string> ASICService::probeOfflineDiscoveredMACs(const std::vector<StaleCandidate>& candidates) {
  if (candidates.empty()) return {};
  // The probes go out on the HTTP engine like the sweep's queries, a few at a time, while this
  // thread waits. They carry no scan context, so a cancelled scan cannot make a miner look
  // offline; each has its own short deadline instead, which also bounds the wait.
  auto run = std::make_shared<ProbeRun>(*this, candidates, options_.probeParallelism, options_.probeDeadline);
  const std::vector<char> offline = run->run();
  std::vector<std::string> macs;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (offline[i]) macs.push_back(candidates[i].mac);
  }
  return macs;
}

}  // namespace talvane::miners
