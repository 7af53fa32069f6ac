// The miner service: the one object the rest of the agent calls for anything about miners.
// Each role lives in its own file:
//   miner_registry.cpp   the inventory (discovered miners, address book, managed and has-key
//                        lists, supported builds) and the listing
//   miner_queries.cpp    identity query, reachability probe, build-name lookups
//   discovery.cpp        the parallel sweep and the merge of its results
//   key_operations.cpp   unlock, key installation and key checks
// It never holds its lock while talking to a miner, and runs change notifications after the
// lock is released on a task of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/settings.h"
#include "core/task_group.h"
#include "miners/miner_types.h"
#include "net/address_ranges.h"
#include "net/http_client.h"

namespace talvane::flashing {
class FirmwareFlashTracker;
}  // namespace talvane::flashing

namespace talvane::miners {

// The most the agent reads of one answer from a miner. Unlock, key and identity answers are a
// few hundred bytes; a device that streams more is cut off as soon as it passes this (or
// announces more), so whatever it sends costs the agent only the call's time limit. Every
// request built by ASICService::minerRequest carries it.
inline constexpr std::size_t kMinerAnswerLimit = 256 * 1024;
// The telemetry documents may be larger: a day of one-minute metrics is about 110 KB. Room
// for firmwares that say more, and still a bound on every document in flight.
inline constexpr std::size_t kMinerDocumentLimit = 4 * 1024 * 1024;

// The one spelling of a MAC the agent keys miners by: surrounding blanks dropped, "_" read as
// ":" (MACs travel in URL paths that way), letters upper-cased. Every MAC that names a miner
// in a request, a farm list or a registry call goes through it before it is compared.
std::string normalizeMAC(std::string_view mac);

// The miner listing serialised as its JSON body ({"miners": [...]}), shared by every reader.
struct MinersListing {
  std::string json;
  std::size_t rows = 0;
};

struct ASICServiceOptions {
  net::HttpClient* http = nullptr;      // shared outbound engine
  SettingsStore* settings = nullptr;    // parallelism, firmware filter
  std::vector<std::string> supportedBuildNames;
  int minerPort = 80;                   // miners serve their API on port 80
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::chrono::seconds staleAfter{300};             // missing longer than this: dropped without a probe
  int probeParallelism = 20;
  std::chrono::milliseconds minerTotal{10'000};     // a whole call to a miner, answer included
  std::chrono::milliseconds probeDeadline{2000};
};

// Outcome of the set-key batch: one result code per distinct MAC, keyed by the MAC as the
// request wrote it, in request order; `requested` counts every MAC given, repeats included.
struct APIKeyBatchResult {
  std::vector<std::pair<std::string, std::string>> results;
  int requested = 0;
};

// Sends a telemetry snapshot of the given miners at once (with the farm id and the key that
// were just installed); returns when the send has finished.
using TelemetrySender =
    std::function<void(const std::vector<std::string>& macs, const std::string& farmHashID, const std::string& key)>;

// What the telemetry collector last made of a miner, as the miner table shows it.
struct MinerTelemetry {
  std::string deliveredAt;  // RFC 3339; empty: never delivered
  std::string error;        // the last collection error; empty: none
};

// A missing miner to probe before it is dropped.
struct StaleCandidate {
  std::string mac;
  std::string ip;
};

class ASICService {
 public:
  explicit ASICService(ASICServiceOptions options);
  ~ASICService();  // waits for notification tasks
  ASICService(const ASICService&) = delete;
  ASICService& operator=(const ASICService&) = delete;

  // ---- wiring
  void SetOnManagedChanged(std::function<void()> callback);
  // The immediate telemetry send after a key install for a farm; unset, it is skipped.
  void setTelemetrySender(TelemetrySender sender);
  // The flash task tracker, set once at start before any request runs; null until then.
  void SetFlashTracker(flashing::FirmwareFlashTracker* tracker) { flashTracker_ = tracker; }
  [[nodiscard]] flashing::FirmwareFlashTracker* FlashTracker() const { return flashTracker_; }

  // ---- supported builds
  void SetSupportedBuildNames(const std::vector<std::string>& names);
  [[nodiscard]] bool isSupportedBuildName(std::string_view name) const;

  // ---- managed list
  void AddManagedMAC(const std::string& mac, const std::string& ip);
  void RemoveManagedMAC(const std::string& mac);
  void SyncManagedFromFarm(const std::vector<std::string>& macs);
  void RemoveUnsupportedFromManaged();
  [[nodiscard]] bool isManagedMAC(const std::string& mac) const;
  [[nodiscard]] std::vector<std::string> GetTrulyManagedMACs() const;
  [[nodiscard]] std::vector<std::string> GetManagedMACs() const;

  // ---- has-key list
  void AddHasKeyMAC(const std::string& mac, const std::string& ip);
  void SyncHasKeyFromScan(const std::vector<std::string>& macs);

  // ---- lookups and views
  [[nodiscard]] std::string GetIPByMAC(const std::string& mac) const;
  [[nodiscard]] std::map<std::string, std::string> GetASICsForStatsCollection() const;
  [[nodiscard]] std::map<std::string, std::string> GetMonitorOnlyASICs() const;
  [[nodiscard]] std::vector<MinerData> GetDiscoveredMiners() const;
  // GetDiscoveredMiners serialised; built again only after the registry changed.
  [[nodiscard]] std::shared_ptr<const MinersListing> getMinersListing() const;
  void ClearAllMiners();
  // Replaces what the listing shows of each miner's telemetry (by upper-case MAC).
  void setMinerTelemetry(std::unordered_map<std::string, MinerTelemetry> byMAC);

  // ---- device queries
  // Identity query; `done` runs on the HTTP engine thread and must be quick.
  void getMinerInfoAsync(const Context& ctx, const std::string& ip, std::function<void(Result<MinerInfo>)> done);
  Result<MinerInfo> getMinerInfoCtx(const Context& ctx, const std::string& ip);
  [[nodiscard]] std::string GetBuildNameForIP(const std::string& ip);
  Result<> probeMinerReachability(const std::string& ip);

  // ---- discovery
  // On cancellation the error is returned and `partial` (when given) receives what was found.
  Result<std::vector<DiscoveredASIC>> DiscoverASICsWithContext(const Context& ctx, const std::vector<std::string>& ranges,
                                                               std::string_view firmwareFilter,
                                                               std::vector<DiscoveredASIC>* partial = nullptr);
  void SaveDiscoveredASICs(const std::vector<DiscoveredASIC>& found, bool pruneMissing);
  std::vector<std::string> probeOfflineDiscoveredMACs(const std::vector<StaleCandidate>& candidates);

  // ---- key operations
  Result<std::string> unlockASIC(const std::string& ip, const std::string& password);
  Result<> addAPIKey(const std::string& ip, const std::string& token, const std::string& key);
  bool CheckAPIKeyOnASIC(const std::string& ip, const std::string& key);
  bool verifyAPIKey(const std::string& ip, const std::string& key);
  std::string setAPIKeyOnASIC(const std::string& mac, const std::string& key, const std::string& password);
  bool VerifyOrInstallAPIKey(const std::string& mac, const std::string& ip, const std::string& key,
                             const std::string& password);
  // Installs the key on every given miner at once (key_batch.cpp). With a farm id, miners
  // must answer their identity with a supported build first, and the ones that took the key
  // become managed and have their telemetry sent before this returns.
  APIKeyBatchResult SetAPIKeys(const std::vector<std::string>& macs, const std::string& key,
                               const std::string& farmHashID);

  // ---- the shared miner HTTP client: 10 s per request, 3 s connect, no reuse, two
  // connections per miner address at most, 1 s wait for "100 Continue", answers of at most
  // kMinerAnswerLimit bytes (a call that legitimately reads more raises its own limit).
  [[nodiscard]] net::HttpRequest minerRequest(std::string method, const std::string& ip, std::string path) const;
  net::HttpResult sendToMiner(net::HttpRequest request);
  void startToMiner(net::HttpRequest request, std::function<void(net::HttpResult)> done);
  [[nodiscard]] SettingsStore& settings() const { return *options_.settings; }

 private:
  void notifyManagedChanged();
  void removeDiscoveredMACLocked(const std::string& mac);
  // Every change to the fields under mu_ goes through this lock, which dates the listing.
  [[nodiscard]] std::unique_lock<std::shared_mutex> lockForWrite();
  [[nodiscard]] std::vector<MinerData> buildListing(std::uint64_t& generation) const;
  [[nodiscard]] bool isSupportedLocked(std::string_view name) const;
  // The two calls of a key installation, as requests and as readings of their answers, so the
  // batch can make them without blocking a thread per miner.
  [[nodiscard]] net::HttpRequest unlockRequest(const std::string& ip, const std::string& password) const;
  static Result<std::string> unlockAnswer(const net::HttpResult& result);
  [[nodiscard]] net::HttpRequest addKeyRequest(const std::string& ip, const std::string& token,
                                               const std::string& key) const;
  static Result<> addKeyAnswer(const net::HttpResult& result);
  // A failed miner call as an Error whose kind and OS error the classifiers below can read.
  static Error callError(const net::HttpError& error);

  ASICServiceOptions options_;

  // Address book: read without mu_, written only while mu_ is held for writing.
  class AddressBook {
   public:
    std::optional<std::string> get(const std::string& mac) const;
    void set(const std::string& mac, const std::string& ip);
    bool erase(const std::string& mac);
    std::size_t clear();
    std::unordered_map<std::string, std::string> snapshot() const;

   private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::string> entries_;
  };
  AddressBook macToIP_;
  flashing::FirmwareFlashTracker* flashTracker_ = nullptr;
  net::RefusedEntryNotes refusedRanges_;  // scan ranges already reported as skipped

  mutable std::shared_mutex mu_;  // guards everything below
  std::vector<std::string> managedMACs_;
  std::vector<std::string> hasKeyMACs_;
  std::unordered_map<std::string, DiscoveredASIC> discoveredMACs_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> discoveredSeen_;
  std::set<std::string> supportedBuildNames_;
  std::function<void()> onManagedChanged_;
  TelemetrySender telemetrySender_;
  std::unordered_map<std::string, MinerTelemetry> telemetry_;
  std::uint64_t generation_ = 0;  // bumped by every write lock

  mutable std::mutex listingMu_;  // one listing is built at a time; guards the two below
  mutable std::shared_ptr<const MinersListing> listing_;
  mutable std::uint64_t listingGeneration_ = 0;

  TaskGroup tasks_{{.name = "notify"}};  // notification callbacks, on threads started when needed
};

// Failure classifiers of miner calls.
bool isPermanentNetworkError(const Error& error);
bool isOfflineProbeError(const Error& error);

// Build name of a raw identity document: top-level "build_name", else "info.build_name";
// "" when neither is a non-empty string.
std::string GetBuildNameFromInfo(std::string_view raw);

// Decodes an identity document (keys not listed are ignored, non-string values count as
// absent) and upper-cases the MAC. Fails with "MAC address is empty" without a MAC.
Result<MinerInfo> parseMinerInfo(std::string_view body);

// The token of an unlock answer ({"token": "..."}); "" when it carries none. Its errors never
// quote the body, which may hold the token.
Result<std::string> parseUnlockAnswer(const std::string& body);

}  // namespace talvane::miners
