// The firmware cache: one folder holding every firmware file the agent has downloaded, under its
// plain file name (the listing and the REST answers show those names). A file counts as present
// when it is a regular file of at least one byte.
//
// Beside the files the cache keeps an index (".index.json", written as a whole under a temporary
// name and renamed over the old one) recording where each file came from and what it is:
//
//   {"files": {"fw.tar.gz": {"source": "https://***@host/v1/fw.tar.gz?token=***",
//                            "size": 123456, "sha256": "<64 hex digits>"}}}
//
// Two firmware files of different origin can share a name, so a file is reused only when its
// record says it is the one asked for (see Wanted); a file placed in the folder by hand has no
// record and is downloaded again before it is flashed.
//
// Downloads are written under hidden temporary names (".<name>.<random>.download") and moved in
// when complete; fetches of one name share one download when they ask for the same source
// (fetchOnce). Hidden files are the cache's own: temporary downloads, the index, and the private
// links that hold a file for one upload (pin).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/result.h"

namespace talvane::firmwarecache {

// One row of the cache listing.
struct CachedFirmware {
  std::string filename;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point downloaded_at;  // the file's modification time
};
nlohmann::ordered_json toJson(const CachedFirmware& row);

// RFC 3339 in UTC with fractional seconds (trailing zeros dropped): 2026-12-16T17:36:42.5Z.
std::string rfc3339(std::chrono::system_clock::time_point at);

// The folder the cache uses: `FIRMWARE_CACHE_DIR` when set and non-empty, else "./firmware".
std::filesystem::path cacheDirFromEnvironment(const std::function<std::optional<std::string>(const std::string&)>& getenv);

// Whether a name in the folder is one of the cache's own hidden files (never listed or reported).
bool isTemporaryName(std::string_view name);

// The name a file given as `given` is kept under: its last path element (after "/" or "\"),
// when that is a plain file name on every platform. nullopt for names that could leave the
// folder or name something else: empty, "." and "..", hidden names (leading "."), drive
// prefixes and streams (any ":"), control characters, the characters Windows refuses
// (<>"|?*), trailing dots or spaces, Windows device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// in any case, with or without an extension) and names longer than 255 bytes.
std::optional<std::string> cacheName(std::string_view given);

// What a caller knows of the file it wants under a name.
struct Wanted {
  std::string source;      // the URL it is fetched from (compared without credentials)
  std::int64_t size = 0;   // expected size when known (> 0): a download of another size fails
  std::string sha256;      // expected digest when known (hex)
};

// What the index records of a cached file.
struct Record {
  std::string source;  // the URL it was fetched from, credentials and query values redacted
  std::int64_t size = 0;
  std::string sha256;  // lower-case hex
};

// What remove() did.
enum class RemoveOutcome { Removed, InvalidName, Downloading, NotFound };

class FirmwareCache {
 public:
  static constexpr std::string_view kIndexName = ".index.json";
  // Files larger than this are not read into memory by Get: they are read from their path.
  static constexpr std::int64_t kGetLimit = 64 * 1024 * 1024;

  explicit FirmwareCache(std::filesystem::path dir);
  FirmwareCache(const FirmwareCache&) = delete;
  FirmwareCache& operator=(const FirmwareCache&) = delete;

  // Makes the folder absolute and creates it; removes the temporary files a crash left behind;
  // reads the index and drops the records whose file is gone or changed size. Logs
  // "Firmware cache ready: <dir>".
  Result<> Init();

  // A file of that name is present, recorded or not.
  [[nodiscard]] bool Has(std::string_view name) const;
  // dir/<cacheName(name)>; an empty path when the name is not a safe one. No file access.
  [[nodiscard]] std::filesystem::path GetPath(std::string_view name) const;
  // The whole file, for small files only (at most kGetLimit bytes).
  [[nodiscard]] Result<std::string> Get(std::string_view name) const;
  // Complete files, newest first; a missing folder lists as empty.
  [[nodiscard]] Result<std::vector<CachedFirmware>> List() const;
  [[nodiscard]] std::filesystem::path dir() const;

  // The index's record of a name.
  [[nodiscard]] std::optional<Record> record(std::string_view name) const;
  // Whether the file under name is the one wanted: it has a record, still has the recorded
  // size, nothing the caller expects contradicts the record (size, digest), and either its
  // source is the wanted one or an expected digest, or else an expected size, matches.
  [[nodiscard]] bool holds(std::string_view name, const Wanted& want) const;
  // Holds the wanted file for one use: a private hidden link to it in the folder, which stays
  // that file even when the entry is replaced or deleted meanwhile; the caller removes it when
  // done. The first use of a file in a run hashes it: one whose bytes no longer match its
  // record (a power cut, a hand) loses the record. nullopt when the cache does not hold the
  // wanted file.
  [[nodiscard]] Result<std::optional<std::filesystem::path>> pin(std::string_view name, const Wanted& want);

  // Fills the cache with the wanted file under name. When it holds it already, returns its
  // path at once. When a fetch of the name runs for the same source, waits for it (until ctx
  // ends) and shares its outcome; one for another source is waited for, then this call fetches
  // its own. Otherwise runs fetch(out) on the calling thread, where out is a hidden temporary
  // path in the folder: it must leave the complete file there, or fail. The file is then
  // checked against the expected size, hashed, and moved over the entry, and the index
  // updated. `fetched` (when given) says whether this call ran the fetch.
  using Fetch = std::function<Result<>(const std::filesystem::path& out)>;
  Result<std::filesystem::path> fetchOnce(const Context& ctx, std::string_view name, const Wanted& want,
                                          const Fetch& fetch, bool* fetched = nullptr);
  // Moves a complete file into the cache under name, recorded as fetched from want.source.
  Result<std::filesystem::path> store(std::string_view name, const std::filesystem::path& complete, const Wanted& want);
  // Deletes a cached file and its record. The name must be a plain cache name (cacheName(name)
  // == name); a file being downloaded is not deleted. Fails when the folder refuses.
  Result<RemoveOutcome> remove(std::string_view name);

  // Whether a fetch of that name runs now.
  [[nodiscard]] bool downloading(std::string_view name) const;
  // Names with a fetch running (for tests and diagnostics).
  [[nodiscard]] std::size_t fetchesRunning() const;
  // Callers waiting for another's fetch (for tests and diagnostics).
  [[nodiscard]] std::size_t fetchesWaiting() const;

 private:
  struct Flight {
    std::string source;  // redacted
    bool done = false;
    Result<> outcome;
    std::condition_variable cv;
  };

  [[nodiscard]] bool holdsLocked(const std::string& key, const Wanted& want) const;
  Result<> writeIndexLocked() const;
  Result<> commit(const std::string& key, const std::filesystem::path& staged, const Wanted& want);
  [[nodiscard]] std::filesystem::path stagingPath(const std::string& key, std::string_view suffix) const;

  // Lock order: flightsMu_ before mu_; verifiedMu_ before mu_.
  mutable std::shared_mutex mu_;  // guards dir_ and index_; exclusive while an entry changes
  std::filesystem::path dir_;
  std::map<std::string, Record> index_;

  // Files whose bytes were hashed against their record in this run (name to digest). Lock
  // order: verifiedMu_ before mu_; held while a file is hashed so that it is hashed once.
  std::mutex verifiedMu_;
  std::map<std::string, std::string> verified_;

  mutable std::mutex flightsMu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::size_t waiting_ = 0;
};

}  // namespace talvane::firmwarecache
