// The discovery sweep: ask every address of the scan ranges for a miner identity, at most N at
// a time, then merge what answered into the registry.
//
// The sweep is a hot path (tens of thousands of addresses, 400 in flight): it keeps one
// compact address list and a counter, and each completion starts the next query from the
// HTTP engine thread. No thread and no heavy object exists per address, and the calling
// thread sleeps until the sweep is over or cancelled.
#include <algorithm>
#include <charconv>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "core/bounded_pump.h"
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

  // The sweep's queries go out on the HTTP engine, N at a time, while this thread waits.
  const Context sweepCtx = ctx.withCancel();
  const std::string filter(firmwareFilter);
  std::mutex foundMu;
  std::vector<DiscoveredASIC> found;
  const auto sweep = runBounded(
      addresses.size(), static_cast<std::size_t>(parallelism),
      [&](std::size_t index, std::function<void()> done) {
        // Runs on the HTTP engine thread: keep it short. Any failure only means that no
        // miner answers there.
        getMinerInfoAsync(sweepCtx, addresses[index], [&, index, done = std::move(done)](Result<MinerInfo> info) {
          if (info && matchesFirmwareFilter(info->FwName, info->FwVersion, filter)) {
            DiscoveredASIC record = recordFrom(addresses[index], std::move(*info));
            std::lock_guard lock(foundMu);
            found.push_back(std::move(record));
          }
          done();
        });
      },
      [&] { return sweepCtx.expired(); });  // queued addresses end at once
  const bool stopped = sweep.stopped || sweepCtx.expired();
  // The child goes with the sweep; the scan's own context is untouched.
  sweepCtx.cancel();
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
      std::string key = normalizeMAC(record.MAC);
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
  std::vector<char> offline(candidates.size(), 0);  // one element per probe: no lock needed
  runBounded(candidates.size(), static_cast<std::size_t>(std::max(1, options_.probeParallelism)),
             [&](std::size_t index, std::function<void()> done) {
               const Context probe = Context::background().withTimeout(options_.probeDeadline);
               getMinerInfoAsync(probe, candidates[index].ip,
                                 [&, probe, index, done = std::move(done)](Result<MinerInfo> info) {
                                   probe.cancel();
                                   // A refused connection or an error answer means the miner is there.
                                   if (!info && isOfflineProbeError(info.error())) offline[index] = 1;
                                   done();
                                 });
             });
  std::vector<std::string> macs;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (offline[i]) macs.push_back(candidates[i].mac);
  }
  return macs;
}

}  // namespace talvane::miners
