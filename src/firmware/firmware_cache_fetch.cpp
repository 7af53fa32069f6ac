// Filling the firmware cache: fetches of a name (one at a time, shared by callers for the same
// source) and the move of a complete file into its entry, hashed and recorded in the index.
#include "firmware/firmware_cache.h"

#include <array>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/log.h"
#include "core/utf8_path.h"
#include "firmware/firmware_cache_files.h"

namespace talvane::firmwarecache {

namespace fs = std::filesystem;
using files::fsError;
using files::lower;
using files::redacted;
using files::regularFileSize;
using files::RemoveOnExit;

namespace {

Error contextError(const Context& ctx) {
  if (ctx.cancelled()) return Error{"context canceled", ErrorKind::Cancelled};
  return Error{"context deadline exceeded", ErrorKind::Timeout};
}

// Lower-case hex SHA-256 of a file, read in large blocks.
Result<std::string> fileSha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fsError(std::make_error_code(std::errc::io_error)), "hash firmware file");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("hash firmware file: no SHA-256");
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  if (in.bad()) return fail(fsError(std::make_error_code(std::errc::io_error)), "hash firmware file");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

Result<> FirmwareCache::commit(const std::string& key, const fs::path& staged, const Wanted& want) {
  const auto size = regularFileSize(staged);
  if (!size || *size == 0) return failf("{} is not in the cache after its download", key);
  if (want.size > 0 && *size != want.size) {
    return failf("firmware file {} has {} bytes, {} were announced: not kept", key, *size, want.size);
  }
  auto digest = fileSha256(staged);
  if (!digest) return tl::unexpected(digest.error());
  if (!want.sha256.empty() && lower(want.sha256) != *digest) {
    return failf("firmware file {} has SHA-256 {}, {} was expected: not kept", key, *digest, lower(want.sha256));
  }

  {
    // Hashed just now, on its way in. Noted before mu_ is taken (pin holds this lock while it
    // takes mu_); it counts only once the record carries the same digest.
    std::lock_guard verifying(verifiedMu_);
    verified_[key] = *digest;
  }
  std::unique_lock lock(mu_);
  const fs::path final = dir_ / pathFromUtf8(key);
  // The old record goes first: should anything below fail, the entry is untrusted, never
  // described by the record of another file.
  if (index_.erase(key) > 0) {
    if (auto written = writeIndexLocked(); !written) return tl::unexpected(written.error());
  }
  std::error_code ec;
  fs::rename(staged, final, ec);
  if (ec) return fail(fsError(ec), fmt::format("store firmware file {}", key));
  index_[key] = Record{redacted(want.source), *size, *digest};
  if (auto written = writeIndexLocked(); !written) {
    // The file is whole and this run knows what it is; after a restart it is fetched again.
    log::info("⚠️ Firmware cache index: {}", written.error().message);
  }
  return {};
}

Result<std::optional<fs::path>> FirmwareCache::pin(std::string_view name, const Wanted& want) {
  const auto key = cacheName(name);
  if (!key) return std::optional<fs::path>();
  const fs::path link = stagingPath(*key, "inuse");
  std::string recorded;
  {
    // Shared: no entry is replaced while the link is made, so it is the file that was checked.
    std::shared_lock lock(mu_);
    if (!holdsLocked(*key, want)) return std::optional<fs::path>();
    recorded = index_.at(*key).sha256;
    const fs::path file = dir_ / pathFromUtf8(*key);
    std::error_code ec;
    fs::create_hard_link(file, link, ec);
    if (ec) {
      // A file system without links: a copy holds the file as well, at the cost of its space.
      std::error_code copyError;
      fs::copy_file(file, link, copyError);
      if (copyError) {
        fs::remove(link, copyError);
        return fail(fsError(ec), fmt::format("hold cached firmware {}", *key));
      }
    }
  }

  // A power cut can leave a file with its recorded size and other bytes, and nothing on disk is
  // safe from a hand that edits it between runs: before a file first goes to a miner in this
  // run, its bytes are checked against the record. One caller hashes; the others wait for it.
  std::lock_guard verifying(verifiedMu_);
  if (auto seen = verified_.find(*key); seen != verified_.end() && seen->second == recorded) {
    return std::optional<fs::path>(link);
  }
  auto digest = fileSha256(link);
  if (digest && *digest == recorded) {
    verified_[*key] = recorded;
    return std::optional<fs::path>(link);
  }
  std::error_code ignored;
  fs::remove(link, ignored);
  if (!digest) return tl::unexpected(digest.error());
  log::info("⚠️ Firmware cache: {} does not match its record (SHA-256 {}, recorded {}); fetching it again", *key,
            *digest, recorded);
  std::unique_lock lock(mu_);
  if (auto it = index_.find(*key); it != index_.end() && it->second.sha256 == recorded) {
    index_.erase(it);
    if (auto written = writeIndexLocked(); !written) log::info("⚠️ Firmware cache index: {}", written.error().message);
  }
  return std::optional<fs::path>();
}

Result<fs::path> FirmwareCache::store(std::string_view name, const fs::path& complete, const Wanted& want) {
  const auto key = cacheName(name);
  if (!key) return failf("invalid firmware file name {:?}", std::string(name));
  const fs::path staged = stagingPath(*key, "download");
  RemoveOnExit cleanup(staged);
  std::error_code ec;
  fs::rename(complete, staged, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(complete, staged, ec);
    if (ec) return fail(fsError(ec), fmt::format("store firmware file {}", *key));
  }
  if (auto done = commit(*key, staged, want); !done) return tl::unexpected(done.error());
  return GetPath(*key);
}

Result<fs::path> FirmwareCache::fetchOnce(const Context& ctx, std::string_view name, const Wanted& want,
                                          const Fetch& fetch, bool* fetched) {
  if (fetched != nullptr) *fetched = false;
  const auto found = cacheName(name);
  if (!found) return failf("invalid firmware file name {:?}", std::string(name));
  const std::string key = *found;
  const std::string source = redacted(want.source);
  const fs::path path = GetPath(key);
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::unique_lock lock(flightsMu_);
      if (auto it = flights_.find(key); it != flights_.end()) {
        flight = it->second;
      } else {
        if (holds(key, want)) return path;
        flight = std::make_shared<Flight>();
        flight->source = source;
        flights_.emplace(key, flight);
        leader = true;
      }
    }

    if (leader) {
      Result<> outcome;
      if (ctx.expired()) {
        outcome = tl::unexpected(contextError(ctx));
      } else {
        const fs::path staged = stagingPath(key, "download");
        RemoveOnExit cleanup(staged);
        outcome = fetch(staged);
        if (outcome) outcome = commit(key, staged, want);
      }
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

    // Somebody else is fetching this name: wait for it, or for our own context to end.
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
      if (!flight->done) return tl::unexpected(contextError(ctx));
    }
    if (!flight->outcome && flight->source == source) {
      // The same file failed for the other caller: it would fail here too, unless the other
      // caller merely gave up (cancelled, out of time) while this one still has time.
      const ErrorKind kind = flight->outcome.error().kind;
      const bool gaveUp = kind == ErrorKind::Cancelled || kind == ErrorKind::Timeout;
      if (!gaveUp || ctx.expired()) return tl::unexpected(flight->outcome.error());
    }
    // Otherwise look again: the file just fetched may be the one wanted; if it is not (another
    // source, removed by hand in between), this caller fetches its own.
  }
}

}  // namespace talvane::firmwarecache
