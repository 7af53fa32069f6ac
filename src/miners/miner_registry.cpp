// The inventory half of the miner service: discovered miners, the address book, the managed
// and has-key lists, the supported builds, and the listing built from them.
//
// Lock order: listingMu_, then mu_, then the address book's own lock. The address book is
// written only while mu_ is held for writing, so a reader holding mu_ sees it consistent with
// the lists.
#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/log.h"
#include "core/strings.h"
#include "miners/asic_service.h"
#include "net/address_ranges.h"

namespace talvane::miners {
namespace {

// Builds that are one product under two names; either one in the set admits both.
constexpr std::string_view kTarko = "tarko";
constexpr std::string_view kTarkoFirmwareCom = "tarkofirmwarecom";

// Keys are trimmed and lower-cased and blanks are dropped, so " Tarko " is stored as "tarko".
// supportedIn has to shape its argument the same way or lookups miss.
std::set<std::string> buildNameSet(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& name : names) {
    std::string key = text::toLower(text::trim(name));
    if (!key.empty()) out.insert(std::move(key));
  }
  return out;
}

// A blank name is never supported. With just "tarko" in the set, "TarkoFirmwareCom" misses the
// direct lookup and is admitted through its other name.
bool supportedIn(const std::set<std::string>& set, std::string_view name) {
  const std::string key = text::toLower(text::trim(name));
  if (key.empty()) return false;
  if (set.contains(key)) return true;
  if (key == kTarkoFirmwareCom) return set.contains(std::string(kTarko));
  if (key == kTarko) return set.contains(std::string(kTarkoFirmwareCom));
  return false;
}

// Order ignored, counts matter.
bool sameMultiset(std::vector<std::string> a, std::vector<std::string> b) {
  // The parameters are copies, so sorting leaves the callers' lists in order. {A, A, B} and {A, B,
  // B} pass the size test and differ once sorted.
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Removes one occurrence; the result tells the caller whether the list changed and a notification
// is due.
bool eraseFirst(std::vector<std::string>& list, const std::string& value) {
  const auto it = std::find(list.begin(), list.end(), value);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Keeps the first occurrence of each entry and the order of the list; insert() reports true only
// the first time a value is seen.
std::vector<std::string> withoutDuplicates(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  std::unordered_set<std::string> seen;
  for (const auto& mac : list) {
    if (seen.insert(mac).second) out.push_back(mac);
  }
  return out;
}

MinerData buildMinerDataFromCache(int id, const DiscoveredASIC& record, const std::string& ip, bool managed,
                                  bool hasKey, const std::set<std::string>& supported) {
  MinerData row;
  row.InstallType = "discovered";
  row.Status = "discovered";
  row.ID = id;
  row.IP = ip;
  row.MAC = record.MAC;
  row.HasAgentKey = hasKey;
  row.Hostname = record.Hostname.empty() ? "asic-" + ip : record.Hostname;
  row.Model = record.Model.empty() ? "Unknown" : record.Model;
  row.Platform = record.Platform.empty() ? "Unknown" : record.Platform;
  row.FwName = record.FwName;
  row.FwVersion = record.FwVersion;
  row.Version = record.FwVersion;
  row.SelectedVersion = record.FwVersion;
  if (!record.InstallType.empty()) row.InstallType = record.InstallType;
  if (!record.BuildName.empty()) row.BuildName = record.BuildName;
  // "online" here means that the record holds both a model and a firmware name; no miner is
  // contacted for it.
  if (!record.Model.empty() && !record.FwName.empty()) row.Status = "online";

  // The order of the cases matters. A named but unsupported build is reported as such even for a
  // managed miner. An empty name also fails supportedIn, so the first case tests for it, which
  // lets a managed miner whose build is unknown still show as managed.
  const bool buildSupported = supportedIn(supported, record.BuildName);
  if (!record.BuildName.empty() && !buildSupported) {
    row.AsicStatus = "unsupported";
    row.BuildName = "unsupported";
  } else if (managed) {
    row.AsicStatus = "managed";
  } else if (buildSupported) {
    row.AsicStatus = "supported";
  } else {
    row.AsicStatus = "unsupported";
    row.BuildName = "unsupported";
  }
  return row;
}

}  // namespace

// Gives the key form used by the lists and the address book: " aa_bb_cc_dd_ee_ff " becomes
// "AA:BB:CC:DD:EE:FF". Hyphens stay and nothing is validated. A lookup that skips this step can
// miss an existing entry.
std::string normalizeMAC(std::string_view mac) {
  std::string out = text::toUpper(text::trim(mac));
  std::replace(out.begin(), out.end(), '_', ':');
  return out;
}

// ---- address book --------------------------------------------------------------------

std::optional<std::string> ASICService::AddressBook::get(const std::string& mac) const {
  // Readers share the lock, and the address is returned as a copy, so it stays valid after a later
  // set() or erase().
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(mac);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ASICService::AddressBook::set(const std::string& mac, const std::string& ip) {
  std::unique_lock lock(mutex_);
  // A known MAC gets the new address in place of the old, as when a miner has moved.
  entries_.insert_or_assign(mac, ip);
}

bool ASICService::AddressBook::erase(const std::string& mac) {
  std::unique_lock lock(mutex_);
  return entries_.erase(mac) > 0;
}

// The number of dropped entries lets ClearAllMiners log it and tell whether anything was there.
std::size_t ASICService::AddressBook::clear() {
  std::unique_lock lock(mutex_);
  const std::size_t n = entries_.size();
  entries_.clear();
  return n;
}

std::unordered_map<std::string, std::string> ASICService::AddressBook::snapshot() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

// ---- construction ----------------------------------------------------------------------

ASICService::ASICService(ASICServiceOptions options)
    : options_(std::move(options)), supportedBuildNames_(buildNameSet(options_.supportedBuildNames)) {
  // With the clock defaulted here, options_.now can be called without a test. The initialiser list
  // reads the options_ member, as the parameter has been moved from, which relies on options_
  // being declared before supportedBuildNames_.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (options_.probeParallelism < 1) options_.probeParallelism = 1;
}

// Callbacks started by notifyManagedChanged may still be using the registry, so the members must
// not go away before those tasks end.
ASICService::~ASICService() { tasks_.wait(); }

void ASICService::SetOnManagedChanged(std::function<void()> callback) {
  auto lock = lockForWrite();
  onManagedChanged_ = std::move(callback);
}

// Must be called without mu_ held, because it takes the lock itself and the mutex is not
// recursive. The callers here leave their locked block first. The callback is copied under the
// lock, so a concurrent SetOnManagedChanged cannot change it midway.
void ASICService::notifyManagedChanged() {
  std::function<void()> callback;
  {
    std::shared_lock lock(mu_);
    callback = onManagedChanged_;
  }
  // On a task of its own: the callback talks to the monitoring service and may call back
  // into the registry.
  if (callback) tasks_.spawn(std::move(callback));
}

// ---- supported builds ------------------------------------------------------------------

void ASICService::SetSupportedBuildNames(const std::vector<std::string>& names) {
  // The new set is built before the lock is taken. After the swap the old one sits in fresh, which
  // is declared before the lock and therefore destroyed after it is released.
  std::set<std::string> fresh = buildNameSet(names);
  auto lock = lockForWrite();
  supportedBuildNames_.swap(fresh);
}

bool ASICService::isSupportedBuildName(std::string_view name) const {
  std::shared_lock lock(mu_);
  return isSupportedLocked(name);
}

// For callers already holding mu_; isSupportedBuildName is the variant that locks.
bool ASICService::isSupportedLocked(std::string_view name) const { return supportedIn(supportedBuildNames_, name); }

// ---- managed list ----------------------------------------------------------------------

void ASICService::AddManagedMAC(const std::string& mac, const std::string& ip) {
  const std::string key = normalizeMAC(mac);
  {
    auto lock = lockForWrite();
    // The address is refreshed before the membership test, so a miner already listed still gets
    // its new address. That case returns without a notification.
    macToIP_.set(key, ip);
    if (contains(managedMACs_, key)) return;
    managedMACs_.push_back(key);
  }
  notifyManagedChanged();
}

// Takes the MAC off the list but leaves its entry in the address book, so its address can still be
// looked up.
void ASICService::RemoveManagedMAC(const std::string& mac) {
  const std::string key = normalizeMAC(mac);
  bool removed = false;
  {
    auto lock = lockForWrite();
    removed = eraseFirst(managedMACs_, key);
  }
  if (removed) notifyManagedChanged();
}

// Replaces the whole managed list with those farm members that have an address book entry or a
// discovery record. The callback runs only if the contents differ; a mere change of order does not
// count.
void ASICService::SyncManagedFromFarm(const std::vector<std::string>& macs) {
  std::size_t oldCount = 0;
  std::size_t newCount = 0;
  bool changed = false;
  {
    auto lock = lockForWrite();
    std::vector<std::string> fresh;
    fresh.reserve(macs.size());
    for (const auto& mac : macs) {
      std::string key = normalizeMAC(mac);
      // A farm member the agent cannot reach is not routed through this agent.
      if (macToIP_.get(key) || discoveredMACs_.contains(key)) fresh.push_back(std::move(key));
    }
    oldCount = managedMACs_.size();
    // Count and comparison have to come before the move below, which empties fresh.
    newCount = fresh.size();
    changed = !sameMultiset(managedMACs_, fresh);
    managedMACs_ = std::move(fresh);
  }
  log::info("Monitoring list updated: {} → {} miner(s)", oldCount, newCount);
  if (changed) notifyManagedChanged();
}

void ASICService::RemoveUnsupportedFromManaged() {
  std::vector<std::string> managed;
  {
    std::shared_lock lock(mu_);
    managed = managedMACs_;
  }
  // Miners are asked without the lock; one that does not answer keeps its place.
  for (const auto& mac : managed) {
    // Each of these calls takes its own locks, which is why the loop runs over a copy made
    // beforehand. RemoveManagedMAC also changes the list being walked and notifies for each
    // removal.
    const std::string ip = GetIPByMAC(mac);
    if (ip.empty()) continue;
    const std::string build = GetBuildNameForIP(ip);
    if (!build.empty() && !isSupportedBuildName(build)) RemoveManagedMAC(mac);
  }
}

bool ASICService::isManagedMAC(const std::string& mac) const {
  const std::string key = normalizeMAC(mac);
  std::shared_lock lock(mu_);
  return contains(managedMACs_, key);
}

std::vector<std::string> ASICService::GetTrulyManagedMACs() const {
  std::shared_lock lock(mu_);
  return withoutDuplicates(managedMACs_);
}

// The union of both lists, managed entries first. A miner in both appears once, and the duplicates
// are weeded out after the lock is released.
std::vector<std::string> ASICService::GetManagedMACs() const {
  std::vector<std::string> all;
  {
    std::shared_lock lock(mu_);
    all.reserve(managedMACs_.size() + hasKeyMACs_.size());
    all.insert(all.end(), managedMACs_.begin(), managedMACs_.end());
    all.insert(all.end(), hasKeyMACs_.begin(), hasKeyMACs_.end());
  }
  return withoutDuplicates(all);
}

// ---- has-key list ----------------------------------------------------------------------

void ASICService::AddHasKeyMAC(const std::string& mac, const std::string& ip) {
  const std::string key = normalizeMAC(mac);
  auto lock = lockForWrite();
  // As in AddManagedMAC, the address is refreshed even for a known MAC; the callback is not run
  // from here.
  macToIP_.set(key, ip);
  if (!contains(hasKeyMACs_, key)) hasKeyMACs_.push_back(key);
}

// Replaces the has-key list with the scan result, without duplicates. Nothing is notified when the
// contents stay the same.
void ASICService::SyncHasKeyFromScan(const std::vector<std::string>& macs) {
  bool changed = false;
  {
    auto lock = lockForWrite();
    std::vector<std::string> fresh;
    fresh.reserve(macs.size());
    std::unordered_set<std::string> freshSet;
    for (const auto& mac : macs) {
      std::string key = normalizeMAC(mac);
      if (freshSet.insert(key).second) fresh.push_back(std::move(key));
    }
    const std::unordered_set<std::string> managed(managedMACs_.begin(), managedMACs_.end());
    // A miner that dropped out of the scan loses its address unless it is managed. With old list
    // {A, B}, scan {B} and nothing managed, the entry of A goes. This has to run while hasKeyMACs_
    // still holds the old list.
    for (const auto& old : hasKeyMACs_) {
      if (!freshSet.contains(old) && !managed.contains(old)) macToIP_.erase(old);
    }
    changed = !sameMultiset(hasKeyMACs_, fresh);
    hasKeyMACs_ = std::move(fresh);
  }
  if (changed) notifyManagedChanged();
}

// ---- lookups and views -----------------------------------------------------------------

std::string ASICService::GetIPByMAC(const std::string& mac) const {
  const std::string key = normalizeMAC(mac);
  // The address book comes first and the discovery record is the fallback. The book's lock is
  // released again before mu_ is taken, so the lock order holds. An unknown MAC gives an empty
  // string.
  if (auto ip = macToIP_.get(key)) return *ip;
  std::shared_lock lock(mu_);
  const auto it = discoveredMACs_.find(key);
  return it == discoveredMACs_.end() ? std::string() : it->second.IP;
}

// Managed and has-key miners with a known address; the others are left out. Locks are taken per
// lookup, so the map is not one consistent snapshot.
std::map<std::string, std::string> ASICService::GetASICsForStatsCollection() const {
  std::map<std::string, std::string> out;
  for (const auto& mac : GetManagedMACs()) {
    std::string ip = GetIPByMAC(mac);
    if (!ip.empty()) out.emplace(mac, std::move(ip));
  }
  return out;
}

// Discovered miners in neither list. The address comes from the discovery record alone, and a
// record without one is skipped even if the address book knows the MAC.
std::map<std::string, std::string> ASICService::GetMonitorOnlyASICs() const {
  std::map<std::string, std::string> out;
  std::shared_lock lock(mu_);
  std::unordered_set<std::string> known(managedMACs_.begin(), managedMACs_.end());
  known.insert(hasKeyMACs_.begin(), hasKeyMACs_.end());
  for (const auto& [mac, record] : discoveredMACs_) {
    if (record.IP.empty() || known.contains(mac)) continue;
    out.emplace(mac, record.IP);
  }
  return out;
}

std::vector<MinerData> ASICService::buildListing(std::uint64_t& generation) const {
  std::vector<std::string> managed;
  std::vector<std::string> hasKey;
  std::unordered_map<std::string, DiscoveredASIC> discovered;
  std::unordered_map<std::string, std::string> addressBook;
  std::set<std::string> supported;
  std::unordered_map<std::string, MinerTelemetry> telemetry;
  {
    // Only copies are made under the lock; rows are built and sorted without it.
    std::shared_lock lock(mu_);
    // Read under the same lock as the copies, so the number belongs to exactly this data. A later
    // writer raises it and thereby marks the listing as stale.
    generation = generation_;
    managed = managedMACs_;
    hasKey = hasKeyMACs_;
    discovered = discoveredMACs_;
    addressBook = macToIP_.snapshot();
    supported = supportedBuildNames_;
    telemetry = telemetry_;
  }
  const std::unordered_set<std::string> managedSet(managed.begin(), managed.end());
  const std::unordered_set<std::string> hasKeySet(hasKey.begin(), hasKey.end());

  // Each address is parsed once, not at every comparison of the sort.
  struct Keyed {
    std::optional<net::IPBytes> address;
    MinerData row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(discovered.size());
  for (const auto& [mac, record] : discovered) {
    std::string ip = record.IP;
    // A record without an address borrows one from the address book; if that has none either, the
    // miner gets no row.
    if (ip.empty()) {
      if (const auto it = addressBook.find(mac); it != addressBook.end()) ip = it->second;
    }
    if (ip.empty()) continue;
    auto address = net::parseIP(ip);
    keyed.push_back(Keyed{address, buildMinerDataFromCache(0, record, ip, managedSet.contains(mac),
                                                           hasKeySet.contains(mac), supported)});
    if (const auto it = telemetry.find(mac); it != telemetry.end()) {
      keyed.back().row.TelemetryDeliveredAt = it->second.deliveredAt;
      keyed.back().row.TelemetryError = it->second.error;
    }
  }
  // Unparsable addresses last, the others in byte order (IPv4 numerically).
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Testing a first makes two unparsable addresses compare false both ways, that is, equal.
    // Answering true there would break the strict ordering std::sort requires.
    if (!a.address) return false;
    if (!b.address) return true;
    return *a.address < *b.address;
  });
  std::vector<MinerData> rows;
  rows.reserve(keyed.size());
  // IDs are handed out after sorting, so they are positions from 1 and can shift when miners come
  // or go. The MAC is the lasting key.
  int nextID = 1;
  for (auto& entry : keyed) {
    entry.row.ID = nextID++;
    rows.push_back(std::move(entry.row));
  }
  return rows;
}

std::vector<MinerData> ASICService::GetDiscoveredMiners() const {
  std::uint64_t generation = 0;
  return buildListing(generation);
}

std::shared_ptr<const MinersListing> ASICService::getMinersListing() const {
  // Browsers and API clients ask far more often than the registry changes: the listing is
  // serialised once per change and every caller shares the same bytes.
  std::lock_guard building(listingMu_);
  {
    std::shared_lock lock(mu_);
    // A caller keeps its listing alive through the shared pointer even after a newer one replaces
    // it. Callers that waited on listingMu_ during a build find the result here.
    if (listing_ && listingGeneration_ == generation_) return listing_;
  }
  std::uint64_t generation = 0;
  const std::vector<MinerData> rows = buildListing(generation);
  auto fresh = std::make_shared<MinersListing>();
  fresh->json = serializeMinersResponse(rows);
  fresh->rows = rows.size();
  listing_ = std::move(fresh);
  // Stores the number that came with the copies, not the current one. If the copies were taken at
  // 7 and a writer has since made it 8, the next call sees the mismatch and rebuilds.
  listingGeneration_ = generation;
  return listing_;
}

// Writers should come through here; taking mu_ directly would leave an outdated listing in use.
// The counter goes up even if the writer then changes nothing, which costs one needless rebuild.
std::unique_lock<std::shared_mutex> ASICService::lockForWrite() {
  std::unique_lock lock(mu_);
  ++generation_;  // whatever the writer changes, the serialised listing is out of date
  return lock;
}

// Replaces the whole map, so a miner absent from byMAC loses its telemetry fields. The keys must
// have the form used in discoveredMACs_, as buildListing looks them up unchanged.
void ASICService::setMinerTelemetry(std::unordered_map<std::string, MinerTelemetry> byMAC) {
  auto lock = lockForWrite();  // the serialised listing is rebuilt with it
  telemetry_ = std::move(byMAC);
}

void ASICService::ClearAllMiners() {
  bool cleared = false;
  {
    auto lock = lockForWrite();
    // The sizes are taken before clearing, for the log line and for deciding whether to notify.
    const std::size_t managed = managedMACs_.size();
    const std::size_t hasKey = hasKeyMACs_.size();
    const std::size_t discovered = discoveredMACs_.size();
    managedMACs_.clear();
    hasKeyMACs_.clear();
    // Swapping with an empty temporary also gives back the bucket array, which clear() may keep.
    std::unordered_map<std::string, DiscoveredASIC>().swap(discoveredMACs_);
    std::unordered_map<std::string, std::chrono::system_clock::time_point>().swap(discoveredSeen_);
    const std::size_t addresses = macToIP_.clear();
    log::info("🧹 Cleared all miners: {} managed, {} hasKey, {} discovered, {} macToIP entries", managed, hasKey,
              discovered, addresses);
    cleared = managed + hasKey + discovered + addresses > 0;
  }
  if (cleared) notifyManagedChanged();
}

// The caller holds mu_ for writing and passes a normalised MAC. It must not be a reference to a
// key inside these containers, because it is read again after the first erase.
void ASICService::removeDiscoveredMACLocked(const std::string& mac) {
  discoveredMACs_.erase(mac);
  discoveredSeen_.erase(mac);
  eraseFirst(hasKeyMACs_, mac);
  // A managed miner stays reachable for the tunnel while it is out of sight.
  if (!contains(managedMACs_, mac)) macToIP_.erase(mac);
}

}  // namespace talvane::miners
