// The firmware cache: one folder holding every firmware file the agent has downloaded, under its
// plain file name. The folder listing is the cache; there is no index. A file counts as cached
// when it is a regular file of at least one byte. Downloads are written under a temporary name
// beside their final one and renamed when complete, so a file being written is never seen as
// cached; fetches of the same name share one download (fetchOnce).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// Whether a name in the folder is a download still being written (never listed or reported).
bool isTemporaryName(std::string_view name);

class FirmwareCache {
 public:
  // Files larger than this are not read into memory by Get: they are read from their path.
  static constexpr std::int64_t kGetLimit = 64 * 1024 * 1024;

  explicit FirmwareCache(std::filesystem::path dir);
  FirmwareCache(const FirmwareCache&) = delete;
  FirmwareCache& operator=(const FirmwareCache&) = delete;

  // Makes the folder absolute and creates it; logs "Firmware cache ready: <dir>".
  Result<> Init();

  [[nodiscard]] bool Has(std::string_view name) const;
  // dir/<last element of name>; no file access.
  [[nodiscard]] std::filesystem::path GetPath(std::string_view name) const;
  // The whole file, for small files only (at most kGetLimit bytes).
  [[nodiscard]] Result<std::string> Get(std::string_view name) const;
  // Complete files, newest first; a missing folder lists as empty.
  [[nodiscard]] Result<std::vector<CachedFirmware>> List() const;
  [[nodiscard]] std::filesystem::path dir() const;

  // Fills the cache with `name` once. When the file is cached already, returns its path at
  // once. When a fetch of the same name is running, waits for it (until ctx ends) and returns
  // its outcome; a waiter whose leader was cancelled runs the fetch itself. Otherwise runs
  // fetch(GetPath(name)) on the calling thread: it must leave a complete file under that path
  // or fail leaving none. `fetched` (when given) says whether this call ran the fetch.
  using Fetch = std::function<Result<>(const std::filesystem::path& out)>;
  Result<std::filesystem::path> fetchOnce(const Context& ctx, std::string_view name, const Fetch& fetch,
                                          bool* fetched = nullptr);
  // Names with a fetch running (for tests and diagnostics).
  [[nodiscard]] std::size_t fetchesRunning() const;
  // Callers waiting for another's fetch (for tests and diagnostics).
  [[nodiscard]] std::size_t fetchesWaiting() const;

 private:
  struct Flight {
    bool done = false;
    Result<> outcome;
    std::condition_variable cv;
  };

  mutable std::shared_mutex mu_;  // guards dir_; taken for reading by Has, Get and List
  std::filesystem::path dir_;

  mutable std::mutex flightsMu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::size_t waiting_ = 0;
};

}  // namespace talvane::firmwarecache
