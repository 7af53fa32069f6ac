#include "firmware/firmware_cache.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/log.h"
#include "core/utf8_path.h"

namespace talvane::firmwarecache {

namespace fs = std::filesystem;

namespace {

// The last path element of a name; "" when none is left or it would name the folder or its
// parent.
std::string lastElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (const auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name = name.substr(sep + 1);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

Error fsError(const std::error_code& ec) { return Error{ec.message(), ErrorKind::Other, ec.value()}; }

}  // namespace

nlohmann::ordered_json toJson(const CachedFirmware& row) {
  nlohmann::ordered_json out;
  out["filename"] = row.filename;
  out["size"] = row.size;
  out["downloaded_at"] = rfc3339(row.downloaded_at);
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t t = seconds.count();
  std::string fraction = fmt::format("{:09d}", nanos);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}Z", fmt::gmtime(t), fraction.empty() ? "" : "." + fraction);
}

fs::path cacheDirFromEnvironment(const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  if (getenv) {
    if (auto dir = getenv("FIRMWARE_CACHE_DIR"); dir && !dir->empty()) return pathFromUtf8(*dir);
  }
  return fs::path("./firmware");
}

bool isTemporaryName(std::string_view name) {
  // Downloads in progress are hidden files beside their final name.
  return !name.empty() && name.front() == '.';
}

FirmwareCache::FirmwareCache(fs::path dir) : dir_(std::move(dir)) {}

Result<> FirmwareCache::Init() {
  std::unique_lock lock(mu_);
  std::error_code ec;
  if (auto absolute = fs::absolute(dir_, ec); !ec) dir_ = absolute.lexically_normal();
  ec.clear();
  fs::create_directories(dir_, ec);
  if (ec || !fs::is_directory(dir_)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail(fsError(ec), fmt::format("create firmware cache directory {}", utf8FromPath(dir_)));
  }
  log::info("Firmware cache ready: {}", utf8FromPath(dir_));
  return {};
}

fs::path FirmwareCache::dir() const {
  std::shared_lock lock(mu_);
  return dir_;
}

fs::path FirmwareCache::GetPath(std::string_view name) const {
  // dir_ changes only in Init, before anyone asks.
  return dir_ / pathFromUtf8(lastElement(name));
}

bool FirmwareCache::Has(std::string_view name) const {
  const std::string element = lastElement(name);
  if (element.empty() || isTemporaryName(element)) return false;
  std::shared_lock lock(mu_);
  std::error_code ec;
  const auto status = fs::status(dir_ / pathFromUtf8(element), ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(dir_ / pathFromUtf8(element), ec);
  return !ec && size > 0;
}

Result<std::string> FirmwareCache::Get(std::string_view name) const {
  const std::string element = lastElement(name);
  std::shared_lock lock(mu_);
  const fs::path path = dir_ / pathFromUtf8(element);
  auto readError = [&](const Error& cause) { return fail(cause, fmt::format("read cached firmware {}", element)); };
  if (element.empty() || isTemporaryName(element)) return readError(fsError(std::make_error_code(std::errc::no_such_file_or_directory)));
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return readError(fsError(ec));
  if (static_cast<std::int64_t>(size) > kGetLimit) {
    return readError(Error{fmt::format("file of {} bytes is too large to read into memory", size)});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return readError(fsError(std::make_error_code(std::errc::io_error)));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    return readError(Error{"file changed while it was read"});
  }
  log::info("Firmware loaded from cache: {}", element);
  return bytes;
}

Result<std::vector<CachedFirmware>> FirmwareCache::List() const {
  std::shared_lock lock(mu_);
  std::vector<CachedFirmware> rows;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return rows;
    return fail(fsError(ec), "read cache directory");
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fsError(ec), "read cache directory");
    const std::string name = utf8FromPath(it->path().filename());
    if (isTemporaryName(name)) continue;
    std::error_code statError;
    const auto status = it->status(statError);
    if (statError || fs::is_directory(status)) continue;
    const auto size = it->file_size(statError);
    if (statError || size == 0) continue;
    const auto modified = it->last_write_time(statError);
    if (statError) continue;
    rows.push_back(CachedFirmware{
        name, static_cast<std::int64_t>(size),
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(modified))});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const CachedFirmware& a, const CachedFirmware& b) { return a.downloaded_at > b.downloaded_at; });
  return rows;
}

std::size_t FirmwareCache::fetchesRunning() const {
  std::lock_guard lock(flightsMu_);
  return flights_.size();
}

std::size_t FirmwareCache::fetchesWaiting() const {
  std::lock_guard lock(flightsMu_);
  return waiting_;
}

Result<fs::path> FirmwareCache::fetchOnce(const Context& ctx, std::string_view name, const Fetch& fetch, bool* fetched) {
  if (fetched != nullptr) *fetched = false;
  const std::string key = lastElement(name);
  if (key.empty() || isTemporaryName(key)) return failf("invalid firmware file name {:?}", std::string(name));
  const fs::path path = GetPath(key);
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::unique_lock lock(flightsMu_);
      if (auto it = flights_.find(key); it != flights_.end()) {
        flight = it->second;
      } else {
        if (Has(key)) return path;
        flight = std::make_shared<Flight>();
        flights_.emplace(key, flight);
        leader = true;
      }
    }

    if (leader) {
      Result<> outcome = ctx.expired() ? Result<>(tl::unexpected(Error{"context canceled", ErrorKind::Cancelled})) : fetch(path);
      if (outcome && !Has(key)) outcome = failf("{} is not in the cache after its download", key);
      {
        std::lock_guard lock(flightsMu_);
        flights_.erase(key);
        flight->done = true;
        flight->outcome = outcome;
      }
      flight->cv.notify_all();
      if (fetched != nullptr) *fetched = true;
      if (!outcome) return tl::unexpected(outcome.error());
      return path;
    }

    // Somebody else is fetching this file: wait for it, or for our own context to end.
    {
      auto wake = ctx.onCancel([this, flight] {
        std::lock_guard lock(flightsMu_);
        flight->cv.notify_all();
      });
      std::unique_lock lock(flightsMu_);
      const auto finished = [&] { return flight->done || ctx.cancelled(); };
      ++waiting_;
      if (const auto deadline = ctx.deadline()) {
        flight->cv.wait_until(lock, *deadline, finished);
      } else {
        flight->cv.wait(lock, finished);
      }
      --waiting_;
      if (!flight->done) {
        return tl::unexpected(Error{ctx.cancelled() ? "context canceled" : "context deadline exceeded",
                                    ctx.cancelled() ? ErrorKind::Cancelled : ErrorKind::Timeout});
      }
    }
    if (flight->outcome) {
      if (Has(key)) return path;
      continue;  // removed by hand in between: fetch it again
    }
    const ErrorKind kind = flight->outcome.error().kind;
    if ((kind == ErrorKind::Cancelled || kind == ErrorKind::Timeout) && !ctx.expired()) continue;
    return tl::unexpected(flight->outcome.error());
  }
}

}  // namespace talvane::firmwarecache
