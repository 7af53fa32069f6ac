/*
 * Keeps firmware files in one directory, next to a JSON index with the source, size and digest of
 * files. Init must run first: it fixes the directory, clears leftovers and loads the records that
 * still fit the files on disk. Names from callers pass cacheName before they become a path or an
 * index key. mu_ guards the directory and the index, shared for reading and exclusive for changes;
 * flightsMu_ guards the downloads under way and is taken first where both are needed. A file
 * without a record can be listed and read, but holds() does not accept it.
 */
#include "firmware/firmware_cache.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/json_text.h"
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

// Counted in bytes, not characters: 128 two-byte letters make 256 and are refused.
constexpr std::size_t kMaxNameBytes = 255;

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF): a name is
// shown in JSON answers and becomes a wide path on Windows.
bool isUtf8(std::string_view s) {
  // The lead byte gives the length of a sequence and the range allowed for its second byte; later
  // bytes need only be continuation bytes (80 to BF). i then jumps over the whole sequence.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong forms, and 80 to BF cannot start a sequence, so they all
    // end in the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // E0 followed by less than A0 would be an overlong form of a code point below U+0800; ED
      // followed by more than 9F would be a surrogate, from U+D800 on.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Must come before the next bytes are read: a name ending in E2 82 announces three bytes but
    // has two.
    if (i + length > s.size()) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9: Windows opens the device whatever the extension.
bool isWindowsDeviceName(std::string_view name) {
  // The stem ends at the first dot, so "NUL.tar.gz" is refused as "nul". "com10" has five
  // characters and "com0" is outside 1 to 9, so both pass.
  const std::string stem = lower(name.substr(0, name.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) return stem[3] >= '1' && stem[3] <= '9';
  return false;
}

// Two draws, each padded to eight digits, give a fixed 16 hex digits.
std::string randomHex() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}", random(), random());
}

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
  // floor, not a cast, which would round towards zero: half a second before 1970 becomes second -1
  // plus 500000000 ns, so the fraction is never negative.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t t = seconds.count();
  // Padded to nine digits before the trailing zeros go: 250 ms is "250000000" and ends as ".25". A
  // whole second leaves nothing, and then the dot is dropped too.
  std::string fraction = fmt::format("{:09d}", nanos);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}Z", fmt::gmtime(t), fraction.empty() ? "" : "." + fraction);
}

// A variable set to an empty text counts as unset. The default is relative; Init makes it
// absolute.
fs::path cacheDirFromEnvironment(const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  if (getenv) {
    if (auto dir = getenv("FIRMWARE_CACHE_DIR"); dir && !dir->empty()) return pathFromUtf8(*dir);
  }
  return fs::path("./firmware");
}

bool isTemporaryName(std::string_view name) {
  // Downloads in progress, the index and the links held for uploads are hidden files.
  return !name.empty() && name.front() == '.';
}

// Reduces a name or path to its last component and refuses what could not be a file name on every
// system: "a/b/fw.bin/" gives "fw.bin". Both separators count on all platforms, so a name means
// the same file everywhere.
std::optional<std::string> cacheName(std::string_view given) {
  std::string_view name = given;
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (const auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  // Refusing a leading dot rules out "." and "..", and keeps callers away from the index and the
  // temporary files, which are hidden.
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.') return std::nullopt;
  // Windows drops trailing dots and spaces, so "fw." and "fw" would be one file under two keys.
  if (name.back() == '.' || name.back() == ' ') return std::nullopt;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (std::string_view(":<>\"|?*").find(ch) != std::string_view::npos) return std::nullopt;
  }
  if (!isUtf8(name) || isWindowsDeviceName(name)) return std::nullopt;
  return std::string(name);
}

FirmwareCache::FirmwareCache(fs::path dir) : dir_(std::move(dir)) {}

Result<> FirmwareCache::Init() {
  std::unique_lock lock(mu_);
  std::error_code ec;
  // Made absolute so that a later change of the working directory does not move the cache. If that
  // fails, the path is used as given.
  if (auto absolute = fs::absolute(dir_, ec); !ec) dir_ = absolute.lexically_normal();
  ec.clear();
  fs::create_directories(dir_, ec);
  if (ec || !fs::is_directory(dir_)) {
    // The path can turn out not to be a directory without an error having been set; one is put in
    // so that the message has a cause.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail(fsError(ec), fmt::format("create firmware cache directory {}", utf8FromPath(dir_)));
  }

  // A crash or a power cut can leave a download, an index being written or an upload's link
  // behind: none of them is a cached file.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8FromPath(it->path().filename());
    if (!isTemporaryName(name) || name == kIndexName) continue;
    // Other hidden files in the directory are left alone.
    if (!name.ends_with(".download") && !name.ends_with(".inuse") && !name.ends_with(".tmp")) continue;
    // A separate error code, because the loop ends when ec is set: one file that cannot be removed
    // must not stop the clean-up.
    std::error_code removeError;
    if (!it->is_regular_file(removeError)) continue;
    fs::remove(it->path(), removeError);
    if (!removeError) log::info("Firmware cache: removed unfinished file {}", name);
  }

  index_.clear();
  // Set when the index on disk no longer says what index_ holds; it is then written once, after
  // the loop.
  bool changed = false;
  const fs::path indexPath = dir_ / fs::path(kIndexName);
  if (fs::exists(indexPath, ec)) {
    std::ifstream in(indexPath, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // With exceptions off, broken text gives a discarded value that is not an object, so an empty
    // or cut-off index ends in the unreadable branch below.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json* files = nullptr;
    // doc is const, and [] on a const object requires that the key exists, hence contains() first.
    if (doc.is_object() && doc.contains("files") && doc["files"].is_object()) files = &doc["files"];
    if (files == nullptr) {
      log::info("⚠️ Firmware cache index {} is unreadable: its files will be downloaded again", utf8FromPath(indexPath));
      changed = true;
    } else {
      for (const auto& [name, entry] : files->items()) {
        const auto key = cacheName(name);
        // The cleaned name must equal the stored one: a record for "a/fw.bin" is dropped, not
        // applied to "fw.bin". The order of the tests matters, as each key is known to exist
        // before its type is read.
        const bool wellFormed = key && *key == name && entry.is_object() && entry.contains("source") &&
                                entry["source"].is_string() && entry.contains("size") &&
                                entry["size"].is_number_integer() && entry.contains("sha256") &&
                                entry["sha256"].is_string();
        const auto onDisk = wellFormed ? regularFileSize(dir_ / pathFromUtf8(name)) : std::nullopt;
        // wellFormed is tested first because the size may only be read from a checked entry. The
        // file on disk is compared by size, without reading its contents.
        if (!wellFormed || !onDisk || *onDisk != entry["size"].get<std::int64_t>()) {
          changed = true;  // gone, changed, or never a record of ours
          continue;
        }
        index_[name] = Record{entry["source"].get<std::string>(), *onDisk, lower(entry["sha256"].get<std::string>())};
      }
    }
  }
  if (changed) {
    // A failed write is only logged: index_ is already right in memory, and Init still succeeds.
    if (auto written = writeIndexLocked(); !written) log::info("⚠️ Firmware cache index: {}", written.error().message);
  }
  log::info("Firmware cache ready: {}", utf8FromPath(dir_));
  return {};
}

fs::path FirmwareCache::dir() const {
  std::shared_lock lock(mu_);
  return dir_;
}

// A refused name gives an empty path. Whether the file exists is not checked.
fs::path FirmwareCache::GetPath(std::string_view name) const {
  const auto key = cacheName(name);
  if (!key) return {};
  // dir_ changes only in Init, before anyone asks.
  return dir_ / pathFromUtf8(*key);
}

// Asks only for a non-empty file under that name, with or without a record; holds() is the
// stricter question.
bool FirmwareCache::Has(std::string_view name) const {
  const auto key = cacheName(name);
  if (!key) return false;
  std::shared_lock lock(mu_);
  const auto size = regularFileSize(dir_ / pathFromUtf8(*key));
  return size && *size > 0;
}

Result<std::string> FirmwareCache::Get(std::string_view name) const {
  const auto key = cacheName(name);
  // Error texts use the cleaned name, or the name as given when it was refused. A refused name is
  // reported as a missing file.
  const std::string element = key.value_or(std::string(name));
  auto readError = [&](const Error& cause) { return fail(cause, fmt::format("read cached firmware {}", element)); };
  if (!key) return readError(fsError(std::make_error_code(std::errc::no_such_file_or_directory)));
  // Held until the bytes are read, so remove(), which needs the lock exclusively, cannot delete
  // the file halfway.
  std::shared_lock lock(mu_);
  const fs::path path = dir_ / pathFromUtf8(*key);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return readError(fsError(ec));
  // Checked before the buffer is allocated, as the whole file goes into memory.
  if (static_cast<std::int64_t>(size) > kGetLimit) {
    return readError(Error{fmt::format("file of {} bytes is too large to read into memory", size)});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return readError(fsError(std::make_error_code(std::errc::io_error)));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // Fewer bytes than the size just asked for means the file shrank in between; the partial content
  // is not returned.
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
    // A directory that does not exist counts as an empty cache, not as an error.
    if (ec == std::errc::no_such_file_or_directory) return rows;
    return fail(fsError(ec), "read cache directory");
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fsError(ec), "read cache directory");
    const std::string name = utf8FromPath(it->path().filename());
    if (isTemporaryName(name)) continue;
    // Kept apart from ec so that a file vanishing during the listing costs only its own row.
    std::error_code statError;
    const auto status = it->status(statError);
    if (statError || fs::is_directory(status)) continue;
    const auto size = it->file_size(statError);
    if (statError || size == 0) continue;
    const auto modified = it->last_write_time(statError);
    if (statError) continue;
    // The modification time serves as the download time. The file clock may have another epoch and
    // tick than the system clock, hence the conversion and the cast.
    rows.push_back(CachedFirmware{
        name, static_cast<std::int64_t>(size),
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(modified))});
  }
  // Newest first; files with equal times keep the order in which the directory gave them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const CachedFirmware& a, const CachedFirmware& b) { return a.downloaded_at > b.downloaded_at; });
  return rows;
}

// Returns a copy, which stays valid after the lock is released.
std::optional<Record> FirmwareCache::record(std::string_view name) const {
  const auto key = cacheName(name);
  if (!key) return std::nullopt;
  std::shared_lock lock(mu_);
  const auto it = index_.find(*key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// The caller holds mu_. Whatever size or digest is given must agree with the record, and at least
// one detail must match: another source with the right size is accepted, another source alone is
// not, and a request without details never is.
bool FirmwareCache::holdsLocked(const std::string& key, const Wanted& want) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return false;  // placed by hand, or never completed: not trusted
  const Record& rec = it->second;
  const auto onDisk = regularFileSize(dir_ / pathFromUtf8(key));
  if (!onDisk || *onDisk != rec.size) return false;
  const bool sizeGiven = want.size > 0;
  const bool digestGiven = !want.sha256.empty();
  if (sizeGiven && want.size != rec.size) return false;
  if (digestGiven && lower(want.sha256) != rec.sha256) return false;
  // The wanted source is passed through redacted() before it is compared with the recorded one.
  if (!want.source.empty() && redacted(want.source) == rec.source) return true;
  // A size or digest that was given has already matched by this point.
  return digestGiven || sizeGiven;
}

bool FirmwareCache::holds(std::string_view name, const Wanted& want) const {
  const auto key = cacheName(name);
  if (!key) return false;
  std::shared_lock lock(mu_);
  return holdsLocked(*key, want);
}

// Gives ".fw.bin.<16 hex digits>.tmp" for key "fw.bin" and suffix "tmp". The dot hides it from
// List, the suffix lets Init clear it after a crash, and being in the cache directory it can be
// renamed into place.
fs::path FirmwareCache::stagingPath(const std::string& key, std::string_view suffix) const {
  return dir_ / pathFromUtf8(fmt::format(".{}.{}.{}", key, randomHex(), suffix));
}

// The caller holds mu_. The text goes to a temporary file that is then renamed over the index, so
// a failed write leaves the previous index in place.
Result<> FirmwareCache::writeIndexLocked() const {
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [name, rec] : index_) {
    nlohmann::ordered_json entry;
    entry["source"] = rec.source;
    entry["size"] = rec.size;
    entry["sha256"] = rec.sha256;
    files[name] = std::move(entry);
  }
  nlohmann::ordered_json doc;
  doc["files"] = std::move(files);
  // A source URL came from outside and may hold bytes that are not UTF-8.
  const std::string text = jsonText(doc) + "\n";
  // The first character is dropped because stagingPath puts a dot of its own in front.
  const fs::path temp = stagingPath(std::string(kIndexName.substr(1)), "tmp");
  RemoveOnExit cleanup(temp);
  {
    // The enclosing block closes the stream before the rename, which Windows may refuse for an
    // open file.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Pushes out buffered bytes so that a full disk shows in the stream state before the old index
    // is replaced.
    out.flush();
    if (!out) return fail(fsError(std::make_error_code(std::errc::io_error)), "write firmware cache index");
  }
  std::error_code ec;
  fs::rename(temp, dir_ / fs::path(kIndexName), ec);
  if (ec) return fail(fsError(ec), "write firmware cache index");
  return {};
}

Result<RemoveOutcome> FirmwareCache::remove(std::string_view name) {
  const auto key = cacheName(name);
  // Stricter than the lookups: a name that needed cleaning is refused, so asking to remove
  // "a/fw.bin" never deletes "fw.bin".
  if (!key || *key != name) return RemoveOutcome::InvalidName;
  // Held to the end, so flights_ cannot change between the check and the deletion.
  std::lock_guard flightsLock(flightsMu_);
  if (flights_.count(*key) > 0) return RemoveOutcome::Downloading;
  std::unique_lock lock(mu_);
  const fs::path path = dir_ / pathFromUtf8(*key);
  // Noted before the record is erased: a record whose file is already gone is still cleared, and
  // the answer is then NotFound.
  const bool present = regularFileSize(path).has_value();
  // The record goes first: a file that could not be removed is then merely untrusted.
  if (index_.erase(*key) > 0) {
    // When the index cannot be written, the file is left on disk and the error returned.
    if (auto written = writeIndexLocked(); !written) return tl::unexpected(written.error());
  }
  if (!present) return RemoveOutcome::NotFound;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(fsError(ec), fmt::format("remove cached firmware {}", *key));
  return RemoveOutcome::Removed;
}

// A snapshot: a download may start or end as soon as the lock is released.
bool FirmwareCache::downloading(std::string_view name) const {
  const auto key = cacheName(name);
  if (!key) return false;
  std::lock_guard lock(flightsMu_);
  return flights_.count(*key) > 0;
}

std::size_t FirmwareCache::fetchesRunning() const {
  std::lock_guard lock(flightsMu_);
  return flights_.size();
}

// waiting_ shares the mutex with flights_, but the two counts come from separate calls and may
// belong to different moments.
std::size_t FirmwareCache::fetchesWaiting() const {
  std::lock_guard lock(flightsMu_);
  return waiting_;
}

}  // namespace talvane::firmwarecache
