/*
 * Downloads a file over HTTP under a temporary name and renames it once complete. A URL ending in
 * ".parts" or ".parts/manifest.json" is read as a manifest and fetched part by part; another URL
 * is probed with HEAD, then read in parallel byte ranges or as one GET. Requests go through a
 * fallback that tries the URL's variants in order until one answers 200 or 206. They complete on
 * the HTTP engine's threads and report through a shared session, while the calling thread waits
 * there and runs the progress callback. A failed download leaves the final name untouched.
 */
#include "multidownloader/multi_downloader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/build_settings.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/http_client.h"
#include "net/url.h"

namespace talvane::multidownloader {

namespace fs = std::filesystem;

nlohmann::json toJson(const DownloadResult& result) {
  // Starts as an object so that a result without statistics serializes as {} and not as null.
  nlohmann::json stats = nlohmann::json::object();
  for (const auto& [kind, bytes] : result.SourceStats) stats[kind] = bytes;
  // The duration goes out as a whole number of nanoseconds: 1.5 s becomes 1500000000.
  return nlohmann::json{{"file_path", result.FilePath},
                        {"total_size", result.TotalSize},
                        {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(result.Duration).count()},
                        {"source_stats", std::move(stats)}};
}

namespace detail {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values that bytes
// above 0x7f take where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The parts of a URL that name a file: its path and its raw query. nullopt when the text is not
// a URL (control characters, a broken escape, a missing scheme before ":").
struct UrlParts {
  std::string path;
  std::string rawQuery;
};

std::optional<UrlParts> parseUrl(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    // Both digits must lie inside the text, so "%4" at the very end is refused just like "%zz".
    if (c == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) return std::nullopt;
  }
  // The fragment goes first, so that a "?", "/" or ":" inside it is not taken for a part of the
  // URL.
  std::string_view rest = url.substr(0, url.find('#'));
  // scheme: a letter followed by letters, digits, "+", "-" or "."
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, colon);
    // A colon after the first slash belongs to the path, as in "a/b:c", and is no scheme
    // separator.
    const bool beforeSlash = rest.find('/') == std::string_view::npos || rest.find('/') > colon;
    if (beforeSlash) {
      if (scheme.empty()) return std::nullopt;
      const bool valid = std::isalpha(static_cast<unsigned char>(scheme.front())) != 0 &&
                         std::all_of(scheme.begin(), scheme.end(), [](char ch) {
                           return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '+' || ch == '-' || ch == '.';
                         });
      // A prefix that is not a valid scheme, as in "1a:b", is left in place and ends up in the
      // path.
      if (valid) rest.remove_prefix(colon + 1);
    }
  }
  UrlParts parts;
  // The query is cut off before the path is unescaped, so an escaped question mark (%3F) in a file
  // name stays part of that name.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    parts.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Drops the host: "//h/a" leaves "/a", and "//h" without a slash behind it leaves an empty path.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  parts.path = net::pathUnescape(rest);
  return parts;
}

// The last element of a slash-separated path: "." for an empty path, "/" for slashes only.
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string("/") : std::string(path);
}

}  // namespace

// Both ends of a range are inclusive, as in an HTTP Range header. A total of 10 with chunks of 4
// gives (0,3), (4,7) and (8,9); the last one is cut at total - 1. A chunk size of zero or less
// becomes 2 MiB, which also keeps the loop moving forward, and a total of zero or less gives no
// ranges.
std::vector<std::pair<std::int64_t, std::int64_t>> cutRanges(std::int64_t total, std::int64_t chunkSize) {
  if (chunkSize <= 0) chunkSize = 2 * 1024 * 1024;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  if (total <= 0) return ranges;
  // Rounds up to the number of chunks: (10 + 4 - 1) / 4 is 3.
  ranges.reserve(static_cast<std::size_t>((total + chunkSize - 1) / chunkSize));
  for (std::int64_t start = 0; start < total; start += chunkSize) {
    ranges.emplace_back(start, std::min(start + chunkSize - 1, total - 1));
  }
  return ranges;
}

bool isHTMLContentType(std::string_view value) {
  const std::string v = lower(value);
  return v.find("text/html") != std::string::npos || v.find("application/xhtml") != std::string::npos;
}

// Judges by the first 512 bytes, with leading white space dropped and letters lower-cased. The
// tags are also searched for further in, so a page that opens with a comment or an XML prolog is
// still recognised if a tag falls within those bytes.
bool looksLikeHTML(std::string_view bytes) {
  const std::string text = lower(trimSpace(bytes.substr(0, 512)));
  const std::string_view t = text;
  return t.substr(0, 14) == "<!doctype html" || t.substr(0, 5) == "<html" || t.find("<head") != std::string_view::npos ||
         t.find("<body") != std::string_view::npos || t.find("<!doctype") != std::string_view::npos;
}

// Makes a server's error text fit for one log line: line breaks become spaces and text over 200
// bytes is cut and marked with an ellipsis. For HTML only a size is given, and that size is of the
// bytes passed in, which FallbackRequest limits to the head of the answer.
std::string summarizeErrorBody(std::string_view bytes) {
  if (looksLikeHTML(bytes)) return fmt::format("<HTML response omitted, {} bytes>", bytes.size());
  std::string text(trimSpace(bytes));
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  if (text.size() > 200) {
    // Cut where a character ends: a split one would turn the whole summary into bad text.
    text.resize(text::cutUtf8(text, 200).size());
    text += "…";
  }
  return text;
}

std::string shortName(const std::string& url) {
  const auto parts = parseUrl(url);
  if (!parts) return url;
  if (const auto inner = net::queryValue(parts->rawQuery, "url")) {
    if (const auto innerParts = parseUrl(*inner)) {
      const std::string name = baseName(innerParts->path);
      return name == "." ? url : name;
    }
  }
  const std::string name = baseName(parts->path);
  return name == "." ? url : name;
}

}  // namespace detail

namespace {

using detail::isHTMLContentType;
using detail::looksLikeHTML;
using detail::shortName;
using detail::summarizeErrorBody;

// Used both for the kept head of an error answer and for the bytes collected before the HTML
// check. looksLikeHTML reads 512 bytes as well, so a smaller value here would shorten what that
// check gets to see.
constexpr std::size_t kSummaryBytes = 512;
// The manifest is held in memory as a whole, so bytes() stops reading beyond this size.
constexpr std::size_t kManifestLimit = 16 * 1024 * 1024;
constexpr int kAttemptsPerPiece = 2;  // a range or part that fails is fetched once more

// Call it once the context has expired: whatever is not a cancellation is reported as a passed
// deadline. The two kinds let callers tell these ends from a failed transfer, which may be worth
// another attempt.
Error contextError(const Context& ctx) {
  if (ctx.cancelled()) return Error{"context canceled", ErrorKind::Cancelled};
  return Error{"context deadline exceeded", ErrorKind::Timeout};
}

// Reads errno, so it has to be called straight after the failing operation, before another library
// call can overwrite it.
std::string osErrorText() { return std::error_code(errno, std::generic_category()).message(); }

// Accepts a value only if the whole text is a number of zero or more: "12abc" and "-5" count as no
// length. The comparison of name lengths comes first and spares lower-casing the other headers.
std::optional<std::int64_t> contentLength(const net::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 14 || detail::lower(name) != "content-length") continue;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size() && n >= 0) return n;
  }
  return std::nullopt;
}

struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> size;  // nullopt for "*"
};

// "bytes <first>-<last>/<size or *>"
std::optional<ContentRange> contentRange(std::string_view value) {
  if (value.substr(0, 6) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange range;
  const auto a = std::from_chars(value.data(), value.data() + dash, range.first);
  const auto b = std::from_chars(value.data() + dash + 1, value.data() + slash, range.last);
  // The end pointers are compared as well, because from_chars stops quietly at the first character
  // that is no digit: "0-9x/10" would otherwise pass as 0-9.
  if (a.ec != std::errc() || a.ptr != value.data() + dash || b.ec != std::errc() || b.ptr != value.data() + slash) {
    return std::nullopt;
  }
  const std::string_view size = value.substr(slash + 1);
  if (size != "*") {
    std::int64_t n = 0;
    const auto c = std::from_chars(size.data(), size.data() + size.size(), n);
    if (c.ec != std::errc() || c.ptr != size.data() + size.size()) return std::nullopt;
    range.size = n;
  }
  return range;
}

// Whether a file of `size` bytes may be written beside `out`: within the limit, and within the
// free space of the folder (when it can be told). Checked before any space is taken.
Result<> checkRoom(const fs::path& out, std::int64_t size, std::int64_t limit) {
  // The limit is tested first and needs no look at the disk. A size equal to the limit is still
  // accepted.
  if (size > limit) return failf("firmware file of {} bytes is larger than the limit of {} bytes", size, limit);
  std::error_code ec;
  const fs::path dir = out.has_parent_path() ? out.parent_path() : fs::path(".");
  const auto space = fs::space(dir, ec);
  // An error, or the value -1 that std::filesystem uses for "unknown", skips the test for free
  // space and does not fail the download. A negative size counts as 0, since converting it to
  // unsigned would make it huge.
  if (!ec && space.available != static_cast<std::uintmax_t>(-1) &&
      space.available < static_cast<std::uintmax_t>(std::max<std::int64_t>(0, size))) {
    return failf("not enough free space for a firmware file of {} bytes: {} bytes free in {}", size, space.available,
                 dir.string());
  }
  return {};
}

// Header names are compared without regard to case and the first match wins. An absent header and
// an empty one both give an empty string.
std::string headerValue(const net::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && detail::lower(key) == detail::lower(name)) return value;
  }
  return {};
}

// ---- the output file: written under a hidden temporary name beside the final one, renamed
// when complete, removed otherwise.

class OutputFile {
 public:
  // Creates the folder and an empty file at once, which FileWriter::open relies on: its mode does
  // not create files. For "fw.bin" the name looks like ".fw.bin.0123abcd89ef4567.download". The
  // random part keeps two downloads to the same target out of each other's file, and staying in
  // the target's folder lets commit() use a rename, which does not work across file systems.
  static Result<std::unique_ptr<OutputFile>> create(const fs::path& out) {
    std::error_code ec;
    const fs::path dir = out.has_parent_path() ? out.parent_path() : fs::path(".");
    fs::create_directories(dir, ec);
    if (ec) return fail(Error{ec.message()}, "create output directory");
    std::random_device random;
    const fs::path temp =
        dir / fmt::format(".{}.{:08x}{:08x}.download", out.filename().string(), random(), random());
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) return fail(Error{osErrorText()}, "create output file");
    file.close();
    return std::unique_ptr<OutputFile>(new OutputFile(out, temp));
  }

  // Runs on every way out without a commit. The overload with an error code is used so that a
  // failed removal does not throw out of a destructor.
  ~OutputFile() {
    if (committed_) return;
    std::error_code ignored;
    fs::remove(temp_, ignored);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  [[nodiscard]] const fs::path& temp() const { return temp_; }

  // Gives the file its full length before the parallel workers start, so that each can write at
  // its own offset in any order.
  Result<> resize(std::int64_t size) {
    std::error_code ec;
    fs::resize_file(temp_, static_cast<std::uintmax_t>(size), ec);
    if (ec) return fail(Error{ec.message()}, "truncate output file");
    return {};
  }

  // Writers must be closed before this, so that a failure on closing is still noticed before the
  // file gets its final name. committed_ is set only after the rename succeeded; until then the
  // destructor removes the temporary file.
  Result<> commit() {
    std::error_code ec;
    fs::rename(temp_, final_, ec);
    if (ec) return fail(Error{ec.message()}, "rename output file");
    committed_ = true;
    return {};
  }

 private:
  OutputFile(fs::path final, fs::path temp) : final_(std::move(final)), temp_(std::move(temp)) {}
  fs::path final_;
  fs::path temp_;
  bool committed_ = false;
};

// Writes at positions of the output file, unbuffered: each write goes straight to the file.
class FileWriter {
 public:
  Result<> open(const fs::path& path) {
    // Has to come before open(): a buffer setting made once the file is in use may have no effect.
    stream_.rdbuf()->pubsetbuf(nullptr, 0);
    // Opening for reading as well keeps the content. With the output mode alone the file would be
    // truncated, and each worker that opens it would wipe what is there.
    stream_.open(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!stream_) return tl::unexpected(Error{osErrorText()});
    return {};
  }
  Result<> seek(std::int64_t offset) {
    // A stream that failed earlier ignores seekp, so its state is cleared before the writer is
    // used again.
    stream_.clear();
    stream_.seekp(static_cast<std::streamoff>(offset));
    if (!stream_) return tl::unexpected(Error{osErrorText()});
    return {};
  }
  Result<> write(std::string_view data) {
    stream_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!stream_) return tl::unexpected(Error{osErrorText()});
    return {};
  }
  Result<> close() {
    // Makes a second close, or one after a failed open, a success. ParallelDownload::stop depends
    // on this when a worker could not open its file.
    if (!stream_.is_open()) return {};
    stream_.close();
    if (stream_.fail()) return tl::unexpected(Error{osErrorText()});
    return {};
  }

 private:
  std::ofstream stream_;
};

// A running SHA-256 over the data given to update(). hex() finishes the calculation, so reset() is
// needed before the object can take data for another digest.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &length);
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// ---- one Download: what its requests share, and the caller's wait.

struct Session {
  net::HttpClient& http;
  Context ctx;
  std::function<std::vector<std::string>(const std::string&)> variants;
  std::chrono::milliseconds requestTimeout;

  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::int64_t> stats;  // guarded by mu
  std::int64_t progressDone = 0;              // guarded by mu
  std::int64_t progressTotal = 0;             // guarded by mu
  std::uint64_t progressVersion = 0;          // guarded by mu
  std::uint64_t deliveredVersion = 0;         // guarded by mu

  Session(net::HttpClient& client, Context context, std::function<std::vector<std::string>(const std::string&)> v,
          std::chrono::milliseconds timeout)
      : http(client), ctx(std::move(context)), variants(std::move(v)), requestTimeout(timeout) {}

  // The list is tried in order by FallbackRequest. Without a variants function, or when it returns
  // nothing, the URL itself is the one candidate, so a request has at least one address to try.
  std::vector<std::string> candidates(const std::string& url) const {
    if (!variants) return {url};
    auto list = variants(url);
    if (list.empty()) list.push_back(url);
    return list;
  }

  void count(const std::string& kind, std::int64_t bytes) {
    std::lock_guard lock(mu);
    stats[kind] += bytes;
  }

  // Sets the absolute position, whereas addProgress adds to it for workers that finish in any
  // order. Both replace the pending values and raise the version, so a slow callback may skip
  // intermediate values but still gets the latest.
  void progress(std::int64_t done, std::int64_t total) {
    {
      std::lock_guard lock(mu);
      progressDone = done;
      progressTotal = total;
      ++progressVersion;
    }
    changed.notify_all();
  }

  void addProgress(std::int64_t bytes, std::int64_t total) {
    {
      std::lock_guard lock(mu);
      progressDone += bytes;
      progressTotal = total;
      ++progressVersion;
    }
    changed.notify_all();
  }

  void wake() {
    { std::lock_guard lock(mu); }
    changed.notify_all();
  }

  // Waits on the caller's thread until finished() holds (checked under mu), handing progress to
  // the callback as it changes: the engine's threads never run the caller's code.
  void waitUntil(const std::function<bool()>& finished, const ProgressCallback& onProgress) {
    // The callback runs with the mutex released, so a slow one does not hold up the engine's
    // threads, and it may cancel the context. After it the loop starts over, because both the
    // progress and the finished state may have changed in the meantime.
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return finished() || (onProgress && progressVersion != deliveredVersion); });
      // Undelivered progress is handed over before the finished state is looked at. That is why
      // waitUntil with a condition that is true at once works as a flush of the last progress.
      if (onProgress && progressVersion != deliveredVersion) {
        deliveredVersion = progressVersion;
        const std::int64_t done = progressDone;
        const std::int64_t total = progressTotal;
        lock.unlock();
        onProgress(done, total);
        lock.lock();
        continue;
      }
      if (finished()) return;
    }
  }
};

// ---- one logical request, tried over the URL variants in order.

// What a request does with the answer it settles on (status 200 or 206). Runs on an engine
// thread; an error stops the request with it.
struct BodySink {
  std::function<Result<>(long status, const net::Headers& headers, const std::string& kind)> onHead;
  std::function<Result<>(std::string_view data)> onData;
  std::function<Result<>()> onEnd;  // the body is complete
};

struct Answer {
  std::string kind;
  long status = 0;
  net::Headers headers;
};

struct RequestSpec {
  std::string method = "GET";
  std::string url;  // the URL asked for
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
};

// Tries the candidates one after another and calls Done once with the result. The callbacks given
// to the HTTP client hold a shared pointer to this object, which keeps it alive although start()
// does not return it. Falling back happens only before a 200 or 206: once a variant has settled,
// the sink may have taken bytes, so a later failure ends the request and a retry is up to the
// caller.
class FallbackRequest : public std::enable_shared_from_this<FallbackRequest> {
 public:
  using Done = std::function<void(Result<Answer>)>;

  static void start(std::shared_ptr<Session> session, RequestSpec spec, BodySink sink, Done done) {
    auto self = std::shared_ptr<FallbackRequest>(
        new FallbackRequest(std::move(session), std::move(spec), std::move(sink), std::move(done)));
    self->candidates_ = self->session_->candidates(self->spec_.url);
    self->name_ = shortName(self->spec_.url);
    self->next();
  }

 private:
  struct Attempt {
    std::string url;
    std::string kind;
    long status = 0;
    bool settled = false;  // answered 200 or 206: this variant is the one
    net::Headers headers;
    std::string errorHead;  // the first bytes of an error answer
    std::optional<Error> local;  // why our side stopped the transfer
  };

  FallbackRequest(std::shared_ptr<Session> session, RequestSpec spec, BodySink sink, Done done)
      : session_(std::move(session)), spec_(std::move(spec)), sink_(std::move(sink)), done_(std::move(done)) {}

  void next() {
    // With no candidate left, the reasons collected are joined into one message, such as
    // "proxy=HTTP 502: bad gateway; direct=HTTP 404: not found".
    if (index_ >= candidates_.size()) {
      std::string joined;
      for (const auto& f : failures_) joined += (joined.empty() ? "" : "; ") + f;
      finish(failf("all sources failed for {}: {}", name_, joined));
      return;
    }
    if (session_->ctx.expired()) {
      finish(tl::unexpected(contextError(session_->ctx)));
      return;
    }
    // A fresh attempt per candidate, so no status, headers or error text of a failed variant shows
    // up in the next one.
    auto attempt = std::make_shared<Attempt>();
    attempt->url = candidates_[index_];
    // The kind is derived by comparing with the URL asked for: a variant that differs from it
    // counts as "proxy". It also becomes the key of the byte statistics.
    attempt->kind = attempt->url != spec_.url ? "proxy" : "direct";

    net::HttpRequest request;
    request.method = spec_.method;
    request.url = attempt->url;
    if (spec_.range) request.range = std::make_pair(spec_.range->first, std::optional<std::int64_t>(spec_.range->second));
    // The timeout covers one request to one variant, not the whole download; the context sets the
    // limit for everything together.
    request.profile.total = session_->requestTimeout;
    request.context = session_->ctx;
    // Release files on common hosts answer with a redirect to their storage.
    request.profile.followRedirects = true;
    auto self = shared_from_this();
    request.onHead = [self, attempt](long status, const net::Headers& headers) {
      attempt->status = status;
      attempt->headers = headers;
      if (status != 200 && status != 206) return;
      attempt->settled = true;
      self->settled(*attempt);
      if (self->sink_.onHead) {
        // A refusal by the sink is kept here, and the transfer is stopped at the next data block.
        // Should no data follow, ended() still finds it and reports it.
        if (auto ok = self->sink_.onHead(status, headers, attempt->kind); !ok) attempt->local = ok.error();
      }
    };
    request.onData = [self, attempt](std::string_view data) {
      if (!attempt->settled) {
        // The inner minimum keeps the unsigned subtraction from wrapping. With 500 bytes held
        // there is room for 12 more.
        const std::size_t room = kSummaryBytes - std::min(kSummaryBytes, attempt->errorHead.size());
        attempt->errorHead.append(data.substr(0, room));
        return attempt->errorHead.size() < kSummaryBytes;  // read at most that much of an error
      }
      if (attempt->local) return false;
      if (self->sink_.onData) {
        if (auto ok = self->sink_.onData(data); !ok) {
          attempt->local = ok.error();
          return false;
        }
      }
      return true;
    };
    session_->http.start(std::move(request),
                         [self, attempt](net::HttpResult result) { self->ended(*attempt, std::move(result)); });
  }

  void settled(const Attempt& attempt) {
    if (attempt.kind == "proxy") {
      log::info("[MultiDownloader] {}: fetched via proxy", name_);
    } else if (!failures_.empty()) {
      log::info("✅ [MultiDownloader] {} fetched via direct GitHub", name_);
    }
  }

  void ended(Attempt& attempt, net::HttpResult result) {
    if (attempt.settled) {
      // Our own reason comes first: stopping the transfer from onData also makes the client's
      // result a failure, but a less telling one.
      if (attempt.local) return finish(tl::unexpected(*attempt.local));
      if (!result) {
        if (session_->ctx.expired()) return finish(tl::unexpected(contextError(session_->ctx)));
        return finish(tl::unexpected(Error{net::redactUrlsInText(result.error().message)}));
      }
      if (sink_.onEnd) {
        if (auto ok = sink_.onEnd(); !ok) return finish(tl::unexpected(ok.error()));
      }
      return finish(Answer{attempt.kind, attempt.status, std::move(attempt.headers)});
    }
    // Checked before the failure is recorded, so a cancelled download reports the cancellation and
    // not a list of failed sources.
    if (session_->ctx.expired()) return finish(tl::unexpected(contextError(session_->ctx)));
    const bool last = index_ + 1 >= candidates_.size();
    // The status decides here, not the result, because cutting an error answer short after its
    // first bytes can end the transfer with an error although the server did answer.
    if (attempt.status != 0) {
      const std::string summary = net::redactUrlsInText(summarizeErrorBody(attempt.errorHead));
      failures_.push_back(fmt::format("{}=HTTP {}: {}", attempt.kind, attempt.status, summary));
      if (attempt.kind == "proxy" && !last) {
        log::info("⚠️ [MultiDownloader] proxy failed for {} (HTTP {}: {}), falling back to direct GitHub", name_,
                  attempt.status, summary);
      }
    } else {
      // The engine's error names the URL, credentials and all: only its redacted form is kept.
      const std::string text = result ? std::string("no answer") : net::redactUrlsInText(result.error().message);
      failures_.push_back(fmt::format("{}={}", attempt.kind, text));
      if (attempt.kind == "proxy" && !last) {
        log::info("⚠️ [MultiDownloader] proxy failed for {} ({}), falling back to direct GitHub", name_, text);
      }
    }
    ++index_;
    next();
  }

  void finish(Result<Answer> outcome) {
    // done_ is emptied before the call, so a second finish() does nothing. Moving it out also
    // drops what the callback holds, such as a worker or a ParallelDownload, once the call
    // returns.
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(outcome));
  }

  std::shared_ptr<Session> session_;
  RequestSpec spec_;
  BodySink sink_;
  Done done_;
  std::vector<std::string> candidates_;
  std::string name_;
  std::size_t index_ = 0;
  std::vector<std::string> failures_;
};

// Runs one request to its end on the caller's thread (progress still flows to the callback).
Result<Answer> runRequest(const std::shared_ptr<Session>& session, RequestSpec spec, BodySink sink,
                          const ProgressCallback& onProgress) {
  std::optional<Result<Answer>> outcome;
  // The outcome is set under the mutex because waitUntil reads it there. The callback holds its
  // own reference to the session: the caller may wake and return before notify_all has run.
  // Capturing outcome by reference works since this function does not return until it is set.
  FallbackRequest::start(session, std::move(spec), std::move(sink), [session, &outcome](Result<Answer> r) {
    {
      std::lock_guard lock(session->mu);
      outcome = std::move(r);
    }
    session->changed.notify_all();
  });
  session->waitUntil([&] { return outcome.has_value(); }, onProgress);
  return std::move(*outcome);
}

// ---- probe

struct Source {
  std::string Name = "github";
  std::string URL;
  bool SupportsRange = false;
  std::int64_t ContentLength = 0;
};

// A failed probe is no error of the download: it leaves SupportsRange false, which sends
// Download() to the plain GET. An unknown length becomes -1 and has the same effect, as parallel
// ranges need a length above zero.
Source probeSource(const std::shared_ptr<Session>& session, const std::string& url) {
  Source source;
  source.URL = url;
  RequestSpec spec;
  spec.method = "HEAD";
  spec.url = url;
  auto answer = runRequest(session, spec, {}, nullptr);
  if (!answer) {
    log::info("[MultiDownloader] HEAD {} failed: {}", net::redactUrl(url), answer.error().message);
    return source;
  }
  source.ContentLength = contentLength(answer->headers).value_or(-1);
  source.SupportsRange = detail::lower(headerValue(answer->headers, "Accept-Ranges")) == "bytes";
  log::info("[MultiDownloader] {} via {}: size={}, range={}", shortName(url), answer->kind, source.ContentLength,
            source.SupportsRange);
  return source;
}

// ---- parallel ranges

class ParallelDownload : public std::enable_shared_from_this<ParallelDownload> {
 public:
  // A worker has one request at a time, and the next starts from the completion of the previous
  // one, so these fields need no lock. Its own writer gives it a file position that other workers
  // do not move.
  struct Worker {
    int id = 0;
    FileWriter writer;
    std::size_t chunk = 0;
    int attempt = 0;
    std::int64_t written = 0;
    bool writeFailed = false;
    bool otherFile = false;  // the answer named another file size
  };

  ParallelDownload(std::shared_ptr<Session> session, std::string url, fs::path file,
                   std::vector<std::pair<std::int64_t, std::int64_t>> chunks, std::int64_t total)
      : session_(std::move(session)), url_(std::move(url)), file_(std::move(file)), chunks_(std::move(chunks)),
        total_(total) {}

  // Starts the workers; the caller waits until finished().
  void start(int workers) {
    {
      std::lock_guard lock(session_->mu);
      // Set to the full number before the first worker starts. Counting up one by one could reach
      // zero in between, when an early worker ends quickly, and the caller would take the job for
      // finished.
      running_ = workers;
    }
    for (int i = 0; i < workers; ++i) {
      auto worker = std::make_shared<Worker>();
      worker->id = i;
      if (auto opened = worker->writer.open(file_); !opened) {
        stop(*worker, opened.error().wrap("create output file"));
        continue;
      }
      takeNext(worker);
    }
  }

  // Takes no lock because waitUntil calls it with the mutex held; locking again would deadlock.
  // firstError() does lock, so it belongs after the wait and not into the condition.
  [[nodiscard]] bool finished() const { return running_ == 0; }  // under session mu
  [[nodiscard]] std::optional<Error> firstError() const {
    std::lock_guard lock(session_->mu);
    return firstError_;
  }

 private:
  void takeNext(const std::shared_ptr<Worker>& worker) {
    if (session_->ctx.expired()) return stop(*worker, contextError(session_->ctx));
    std::size_t index = 0;
    {
      std::lock_guard lock(session_->mu);
      // Reading and advancing the counter under one lock gives a chunk to one worker. An abandoned
      // job looks like an empty queue, and surplus workers, say 4 for 3 chunks, end here without
      // an error.
      index = nextChunk_ < chunks_.size() && !abandoned_ ? nextChunk_++ : chunks_.size();
    }
    if (index >= chunks_.size()) return stop(*worker, std::nullopt);
    worker->chunk = index;
    worker->attempt = 0;
    worker->otherFile = false;
    fetch(worker);
  }

  void fetch(const std::shared_ptr<Worker>& worker) {
    ++worker->attempt;
    // A repeated attempt writes the range from its start again, so the count from the failed one
    // must not carry over.
    worker->written = 0;
    worker->writeFailed = false;
    const std::int64_t start = chunks_[worker->chunk].first;
    const std::int64_t end = chunks_[worker->chunk].second;
    const std::int64_t length = end - start + 1;
    RequestSpec spec;
    spec.url = url_;
    spec.range = chunks_[worker->chunk];
    BodySink sink;
    // The sink can use a plain pointer because the completion callback below holds the worker for
    // as long as the request runs.
    Worker* w = worker.get();
    const std::int64_t total = total_;
    sink.onHead = [w, start, end, length, total](long status, const net::Headers& headers, const std::string&) -> Result<> {
      // A server that ignores the range sends the whole file with 200. That is right only if the
      // chunk is the whole file: for 10 bytes, 0-9 passes and 0-3 is refused before anything is
      // written.
      if (status == 200 && !(start == 0 && end == total - 1)) {
        return failf("answer is not the requested range: HTTP 200 for bytes {}-{}", start, end);
      }
      // Refuses early when a length is announced. Without one, the checks in onData and onEnd find
      // an answer that is too long or too short.
      if (const auto announced = contentLength(headers); announced && *announced != length) {
        return failf("answer is not the requested range: {} bytes for bytes {}-{}", *announced, start, end);
      }
      if (status == 206) {
        // The range must match exactly. An unknown size ("*") gives an empty optional, which
        // differs from total, so it is treated below like another file.
        const auto range = contentRange(headerValue(headers, "Content-Range"));
        if (!range || range->first != start || range->last != end) {
          return failf("answer is not the requested range: Content-Range {:?} for bytes {}-{}",
                       headerValue(headers, "Content-Range"), start, end);
        }
        // Another total means another file (changed on the host, or a host that lies): none of
        // its ranges may be mixed with the ones already written.
        if (range->size != total) {
          w->otherFile = true;
          return failf("Content-Range {:?} does not match the {} bytes announced for the file",
                       headerValue(headers, "Content-Range"), total);
        }
      }
      if (auto ok = w->writer.seek(start); !ok) {
        w->writeFailed = true;
        return ok;
      }
      return {};
    };
    sink.onData = [w, length](std::string_view data) -> Result<> {
      // Tested before writing, since bytes past the end would land in the neighbouring range,
      // which another worker may already have filled.
      if (w->written + static_cast<std::int64_t>(data.size()) > length) {
        return failf("answer is longer than the requested range of {} bytes", length);
      }
      if (auto ok = w->writer.write(data); !ok) {
        w->writeFailed = true;
        return ok;
      }
      w->written += static_cast<std::int64_t>(data.size());
      return {};
    };
    sink.onEnd = [w, length]() -> Result<> {
      // A short body would leave part of the file as the zeros from resize(), with no difference
      // in the file's size to show it.
      if (w->written != length) return failf("answer is shorter than the requested range: {} of {} bytes", w->written, length);
      return {};
    };
    auto self = shared_from_this();
    FallbackRequest::start(session_, std::move(spec), std::move(sink),
                           [self, worker](Result<Answer> outcome) { self->fetched(worker, std::move(outcome)); });
  }

  void fetched(const std::shared_ptr<Worker>& worker, Result<Answer> outcome) {
    const std::size_t index = worker->chunk;
    if (!outcome) {
      const Error& error = outcome.error();
      log::info("[MultiDownloader] Worker {} chunk {} failed: {}", worker->id, index, error.message);
      // A failed write is not tried again: fetching the same bytes once more does not mend the
      // disk.
      if (worker->writeFailed) return stop(*worker, error.wrap(fmt::format("write chunk {}", index)));
      if (worker->otherFile) {
        // Not worth a second try, nor the other ranges: the download has failed.
        {
          std::lock_guard lock(session_->mu);
          abandoned_ = true;
        }
        return stop(*worker, error.wrap(fmt::format("chunk {}", index)));
      }
      // attempt is already 1 after the first fetch, so with a limit of 2 there is one retry. That
      // retry goes through the URL variants from the first one again.
      if (error.kind != ErrorKind::Cancelled && error.kind != ErrorKind::Timeout && !session_->ctx.expired() &&
          worker->attempt < kAttemptsPerPiece) {
        return fetch(worker);
      }
      if (session_->ctx.expired()) return stop(*worker, contextError(session_->ctx));
      return stop(*worker, error.wrap(fmt::format("chunk {}", index)));
    }
    // Counted once the whole chunk is in, so a chunk fetched twice adds its length once to the
    // statistics and the progress.
    const std::int64_t length = chunks_[index].second - chunks_[index].first + 1;
    session_->count(outcome->kind, length);
    session_->addProgress(length, total_);
    takeNext(worker);
  }

  void stop(Worker& worker, std::optional<Error> error) {
    // Closed before running_ goes down: once the caller sees zero workers it renames or removes
    // the file, and no writer may still hold it. A failed close counts as a write error unless
    // there is an earlier one to report.
    auto closed = worker.writer.close();
    if (!error && !closed) error = closed.error().wrap(fmt::format("write chunk {}", worker.chunk));
    {
      std::lock_guard lock(session_->mu);
      // Keeps the first error; those that follow from other workers do not replace it.
      if (error && !firstError_) firstError_ = std::move(error);
      --running_;
    }
    session_->changed.notify_all();
  }

  std::shared_ptr<Session> session_;
  std::string url_;
  fs::path file_;
  std::vector<std::pair<std::int64_t, std::int64_t>> chunks_;
  std::int64_t total_;
  // guarded by session mu
  std::size_t nextChunk_ = 0;
  int running_ = 0;
  bool abandoned_ = false;  // no further range is started
  std::optional<Error> firstError_;
};

}  // namespace

// By default a URL has no variants but itself, so requests go direct until URLVariants is
// replaced.
MultiDownloader::MultiDownloader(net::HttpClient& http)
    : URLVariants([](const std::string& url) { return std::vector<std::string>{url}; }),
      MaxFileSize(build::kMaxFirmwareBytes),
      http_(http) {}

namespace {

// Carries out one Download in one of three modes. Its methods run on the caller's thread and block
// there, and the temporary file belongs to them, so returning early with an error removes it.
class Run {
 public:
  Run(MultiDownloader& d, std::shared_ptr<Session> session, std::string url, fs::path out)
      : d_(d), session_(std::move(session)), url_(std::move(url)), out_(std::move(out)), name_(shortName(url_)) {}

  Result<std::int64_t> parallel(const Source& source) {
    const std::int64_t total = source.ContentLength;
    if (auto room = checkRoom(out_, total, d_.MaxFileSize); !room) return tl::unexpected(room.error());
    auto file = OutputFile::create(out_);
    if (!file) return tl::unexpected(file.error());
    // Must come before the workers start. The gaps read as zeros until they are filled, which is
    // why one failed chunk discards the whole file.
    if (auto sized = (*file)->resize(total); !sized) return tl::unexpected(sized.error());
    auto chunks = detail::cutRanges(total, d_.ChunkSize);
    log::info("[MultiDownloader] Parallel download: {}, {} chunks", name_, chunks.size());
    auto job = std::make_shared<ParallelDownload>(session_, source.URL, (*file)->temp(), std::move(chunks), total);
    // At least one worker is needed: with zero, finished() would hold at once and the file would
    // be committed without any data.
    job->start(std::max(1, d_.WorkersPerSrc));
    session_->waitUntil([&] { return job->finished(); }, d_.OnProgress);
    if (auto error = job->firstError()) return tl::unexpected(*error);
    if (auto done = (*file)->commit(); !done) return tl::unexpected(done.error());
    log::info("[MultiDownloader] Parallel download complete: {} ({} bytes)", name_, total);
    return total;
  }

  // Creates the folder before the request goes out, so a target that cannot be written to is
  // reported without fetching anything.
  Result<std::int64_t> whole(const Source& source) {
    std::error_code ec;
    const fs::path dir = out_.has_parent_path() ? out_.parent_path() : fs::path(".");
    fs::create_directories(dir, ec);
    if (ec) return fail(Error{ec.message()}, "create output directory");
    std::optional<Error> last;
    for (const Source& s : {source}) {
      if (s.URL.empty()) continue;
      log::info("[MultiDownloader] Downloading {}", name_);
      auto count = wholeFrom(s.URL);
      if (count) return count;
      last = count.error();
      log::info("[MultiDownloader] download failed for {}: {}", name_, last->message);
    }
    if (!last) last = Error{"no source"};
    return tl::unexpected(last->wrap("all sources failed, last error"));
  }

  Result<std::int64_t> chunked() {
    // Both forms lead to the same manifest: "fw.bin.parts" becomes "fw.bin.parts/manifest.json",
    // and a URL that already names the manifest is used as it is.
    const std::string manifestUrl = url_.ends_with(".parts") ? url_ + "/manifest.json" : url_;
    auto manifestBytes = bytes(manifestUrl);
    if (!manifestBytes) return fail(manifestBytes.error(), "download manifest");
    session_->count(manifestBytes->second, static_cast<std::int64_t>(manifestBytes->first.size()));

    struct Part {
      std::string name;
      std::int64_t size = 0;
      std::string sha256;
    };
    std::string original;
    std::int64_t total = 0;
    std::vector<Part> parts;
    try {
      // Absent fields take the defaults given to value(). A field of the wrong type throws
      // instead, and the catch below turns that into a parse error.
      const auto doc = nlohmann::json::parse(manifestBytes->first);
      if (!doc.is_object()) return fail(Error{"manifest is not a JSON object"}, "parse manifest");
      original = doc.value("original_file", std::string());
      total = doc.value("total_size", std::int64_t{0});
      if (doc.contains("parts") && !doc.at("parts").is_null()) {
        for (const auto& p : doc.at("parts")) {
          parts.push_back(Part{p.value("name", std::string()), p.value("size", std::int64_t{0}),
                               p.value("sha256", std::string())});
        }
      }
    } catch (const nlohmann::json::exception& e) {
      return fail(Error{e.what()}, "parse manifest");
    }
    log::info("[MultiDownloader] Chunked file: {}, {} parts, total={} bytes", original, parts.size(), total);
    // The parts' sizes are what gets written: the whole must fit before the first is fetched.
    std::int64_t whole = 0;
    for (const Part& part : parts) {
      if (part.size < 0) return fail(Error{fmt::format("part {} has a negative size", part.name)}, "parse manifest");
      const std::int64_t most = std::numeric_limits<std::int64_t>::max();
      // Stops at the largest value instead of overflowing, which is undefined for signed numbers.
      // Without this, huge sizes could add up to something small and pass the room check.
      whole = part.size > most - whole ? most : whole + part.size;  // a manifest may claim anything
    }
    // The larger of the two figures counts, so neither the claimed total nor the sum of the parts
    // can exceed the limit or the free space.
    if (auto room = checkRoom(out_, std::max(whole, total), d_.MaxFileSize); !room) return tl::unexpected(room.error());

    // Removing the last path element gives the folder of the parts. Download() calls this method
    // only for the two endings above, so the suffix is known to be there.
    const std::string base = manifestUrl.substr(0, manifestUrl.size() - std::string_view("/manifest.json").size());
    auto file = OutputFile::create(out_);
    if (!file) return tl::unexpected(file.error());
    // Declared after the output file and therefore destroyed before it: on an early return the
    // writer closes first, then the file is removed.
    FileWriter writer;
    if (auto opened = writer.open((*file)->temp()); !opened) return fail(opened.error(), "create output file");

    // Both the total so far and the offset of the next part. Parts of 100 and 50 bytes are written
    // at 0 and 100. It moves only after a part passed its checks, so a retry overwrites the same
    // place.
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Part& part = parts[i];
      if (session_->ctx.expired()) return tl::unexpected(contextError(session_->ctx));
      log::info("[MultiDownloader] Downloading chunk {}/{}: {} ({} bytes)", i + 1, parts.size(), part.name, part.size);
      Result<std::string> got = fail("not fetched");
      for (int attempt = 1; attempt <= kAttemptsPerPiece; ++attempt) {
        got = fetchPart(base + "/" + part.name, part.name, part.size, part.sha256, sum, writer);
        if (got || session_->ctx.expired() || got.error().kind == ErrorKind::Cancelled) break;
        // Recognises disk errors by the context that fetchPart gives them. The wording there and
        // here must stay the same, or a failed write would be fetched again.
        if (got.error().message.rfind("write chunk ", 0) == 0) break;
        log::info("[MultiDownloader] chunk {} failed, fetching it again: {}", part.name, got.error().message);
      }
      if (!got) {
        if (session_->ctx.expired()) return tl::unexpected(contextError(session_->ctx));
        return tl::unexpected(got.error());
      }
      session_->count(*got, part.size);
      sum += part.size;
      session_->progress(sum, total);
    }
    // Needed because the callback runs only inside a wait: the progress of earlier parts is
    // delivered during the next request, but the last part has none after it.
    session_->waitUntil([] { return true; }, d_.OnProgress);  // hands the last progress over
    if (auto closed = writer.close(); !closed) return fail(closed.error(), "write output file");
    if (auto done = (*file)->commit(); !done) return tl::unexpected(done.error());
    log::info("[MultiDownloader] Chunked download complete: {} ({} bytes)", original, sum);
    return sum;
  }

 private:
  // One whole-file GET through the fallback, into a temporary file created once the answer
  // is known not to be an HTML page.
  Result<std::int64_t> wholeFrom(const std::string& url) {
    struct State {
      std::unique_ptr<OutputFile> file;
      FileWriter writer;
      std::string pending;  // the first bytes, held until they are known not to be HTML
      bool checked = false;
      std::int64_t count = 0;
      std::int64_t length = -1;
    };
    // Shared between the sink's callbacks, which run on an engine thread, and this function, which
    // touches it again only after runRequest has returned.
    auto state = std::make_shared<State>();
    auto session = session_;
    const fs::path out = out_;
    const std::int64_t limit = d_.MaxFileSize;
    // Writes what is held once the first bytes are known not to be an HTML page.
    auto release = [state, session]() -> Result<> {
      // Runs from onData once 512 bytes are held and again from onEnd, so a body shorter than that
      // is checked and written too. The flag keeps the check to one time.
      if (!state->checked) {
        state->checked = true;
        if (looksLikeHTML(state->pending)) return fail("source returned HTML content, not a firmware file");
      }
      if (state->pending.empty()) return {};
      if (auto ok = state->writer.write(state->pending); !ok) return tl::unexpected(ok.error());
      state->count += static_cast<std::int64_t>(state->pending.size());
      state->pending.clear();
      if (state->length > 0) session->progress(state->count, state->length);
      return {};
    };
    BodySink sink;
    sink.onHead = [state, out, limit](long, const net::Headers& headers, const std::string&) -> Result<> {
      const std::string type = headerValue(headers, "Content-Type");
      if (isHTMLContentType(type)) return failf("source returned HTML page (Content-Type: {}), not a firmware file", type);
      if (const auto length = contentLength(headers)) {
        if (auto room = checkRoom(out, *length, limit); !room) return room;
      }
      auto file = OutputFile::create(out);
      if (!file) return tl::unexpected(file.error());
      state->file = std::move(*file);
      if (auto opened = state->writer.open(state->file->temp()); !opened) return fail(opened.error(), "create output file");
      state->length = contentLength(headers).value_or(-1);
      return {};
    };
    sink.onData = [state, session, release, limit](std::string_view data) -> Result<> {
      // Held bytes count too, although they are not written yet. With 1000 announced, 900 written
      // and 200 arriving, 1100 is refused before the file grows.
      const auto received = state->count + static_cast<std::int64_t>(state->pending.size() + data.size());
      if (received > limit) return failf("firmware file is larger than the limit of {} bytes", limit);
      if (state->length >= 0 && received > state->length) {
        return failf("received more than the {} bytes announced", state->length);
      }
      // After the check, data goes straight to the file. Until then it is collected, so an HTML
      // page is refused without a byte of it being written.
      if (!state->checked) {
        state->pending.append(data);
        return state->pending.size() < kSummaryBytes ? Result<>() : release();
      }
      if (auto ok = state->writer.write(data); !ok) return tl::unexpected(ok.error());
      state->count += static_cast<std::int64_t>(data.size());
      if (state->length > 0) session->progress(state->count, state->length);
      return {};
    };
    sink.onEnd = [state, release]() -> Result<> {
      if (auto ok = release(); !ok) return ok;
      // A connection that ends early can look like the end of the body: the length announced
      // says whether it is whole.
      if (state->length >= 0 && state->count != state->length) {
        return failf("received {} bytes, {} were announced", state->count, state->length);
      }
      return state->writer.close();
    };
    RequestSpec spec;
    spec.url = url;
    auto answer = runRequest(session_, spec, std::move(sink), d_.OnProgress);
    // The request has ended: the state is the caller's alone now.
    if (!answer) {
      (void)state->writer.close();
      state->file.reset();  // removes what was written
      return tl::unexpected(answer.error());
    }
    if (auto done = state->file->commit(); !done) return tl::unexpected(done.error());
    session_->count(answer->kind, state->count);
    // Uses the count for both figures, as the length may not have been announced. In that case
    // nothing was reported during the transfer and this is the one progress report.
    session_->progress(state->count, state->count);
    session_->waitUntil([] { return true; }, d_.OnProgress);  // hands (n, n) over
    return state->count;
  }

  // A small document fetched whole into memory: (bytes, fetch kind).
  Result<std::pair<std::string, std::string>> bytes(const std::string& url) {
    auto body = std::make_shared<std::string>();
    BodySink sink;
    sink.onHead = [](long, const net::Headers& headers, const std::string&) -> Result<> {
      const std::string type = headerValue(headers, "Content-Type");
      if (isHTMLContentType(type)) return failf("source returned HTML page (Content-Type: {}), not a firmware file", type);
      return {};
    };
    sink.onData = [body](std::string_view data) -> Result<> {
      // Tested before appending, so the buffer stays within the limit.
      if (body->size() + data.size() > kManifestLimit) return failf("document larger than {} bytes", kManifestLimit);
      body->append(data);
      return {};
    };
    RequestSpec spec;
    spec.url = url;
    auto answer = runRequest(session_, spec, std::move(sink), d_.OnProgress);
    if (!answer) return tl::unexpected(answer.error());
    // Catches a page sent with some other content type, before it reaches the JSON parser as a
    // confusing syntax error.
    if (looksLikeHTML(*body)) return fail("source returned HTML content, not a firmware file");
    return std::make_pair(std::move(*body), answer->kind);
  }

  // One part of a chunk set, streamed to the output at offset and checked against its size and
  // digest. Returns the fetch kind.
  Result<std::string> fetchPart(const std::string& url, const std::string& name, std::int64_t size,
                                const std::string& sha256, std::int64_t offset, FileWriter& writer) {
    struct State {
      std::int64_t received = 0;
      std::string head;  // the first bytes, for the HTML check
      Sha256 digest;
      std::optional<Error> writeError;
    };
    auto state = std::make_shared<State>();
    // Each attempt goes back to the part's own offset and starts with a new state, so digest and
    // byte count do not include data from a failed try.
    if (auto ok = writer.seek(offset); !ok) return fail(ok.error(), fmt::format("write chunk {}", name));
    BodySink sink;
    sink.onHead = [](long, const net::Headers& headers, const std::string&) -> Result<> {
      const std::string type = headerValue(headers, "Content-Type");
      if (isHTMLContentType(type)) return failf("source returned HTML page (Content-Type: {}), not a firmware file", type);
      return {};
    };
    FileWriter* out = &writer;
    sink.onData = [state, out, size](std::string_view data) -> Result<> {
      if (state->head.size() < kSummaryBytes) state->head.append(data.substr(0, kSummaryBytes - state->head.size()));
      // Bytes past the announced size are counted, never written.
      const std::int64_t room = std::max<std::int64_t>(0, size - state->received);
      const std::string_view kept = data.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(data.size()))));
      state->received += static_cast<std::int64_t>(data.size());
      if (kept.empty()) return {};
      state->digest.update(kept);
      if (auto ok = out->write(kept); !ok) {
        state->writeError = ok.error();
        return tl::unexpected(ok.error());
      }
      return {};
    };
    RequestSpec spec;
    spec.url = url;
    auto answer = runRequest(session_, spec, std::move(sink), d_.OnProgress);
    // Looked at before the answer, which carries the same error after a failed write. The other
    // order would label it a download failure and chunked() would try again.
    if (state->writeError) return fail(*state->writeError, fmt::format("write chunk {}", name));
    if (!answer) return fail(answer.error(), fmt::format("download chunk {}", name));
    // Comes before the size check because it explains more: an error page would otherwise show up
    // as a mere size mismatch.
    if (looksLikeHTML(state->head)) {
      return fail(Error{"source returned HTML content, not a firmware file"}, fmt::format("download chunk {}", name));
    }
    if (state->received != size) return failf("chunk {} size mismatch: expected {}, got {}", name, size, state->received);
    // The digest is optional in the manifest. Its case does not matter, as the expected text is
    // lower-cased to match what hex() produces.
    if (!sha256.empty()) {
      const std::string actual = state->digest.hex();
      if (detail::lower(sha256) != actual) return failf("chunk {} sha256 mismatch: expected {}, got {}", name, sha256, actual);
    }
    return answer->kind;
  }

  MultiDownloader& d_;
  std::shared_ptr<Session> session_;
  std::string url_;
  fs::path out_;
  std::string name_;
};

}  // namespace

Result<DownloadResult> MultiDownloader::Download(const Context& ctx, const std::string& url, const fs::path& out) {
  const auto started = std::chrono::steady_clock::now();
  // Shared with the callbacks of the requests, which may still hold it for a moment after this
  // function has returned.
  auto session = std::make_shared<Session>(http_, ctx, URLVariants, RequestTimeout);
  Run run(*this, session, url, out);
  Result<std::int64_t> size = fail("no mode");
  // Tests the end of the URL's text, before any request is made, so a chunk set is not probed with
  // HEAD.
  if (url.ends_with(".parts/manifest.json") || url.ends_with(".parts")) {
    size = run.chunked();
  } else {
    const Source source = probeSource(session, url);
    // Ranges need both a server that announces them and a known size to cut up. Otherwise the file
    // comes in one GET.
    if (source.SupportsRange && source.ContentLength > 0) {
      size = run.parallel(source);
    } else {
      size = run.whole(source);
    }
  }
  if (!size) return tl::unexpected(size.error());
  DownloadResult result;
  result.FilePath = out.string();
  result.TotalSize = *size;
  result.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The statistics are guarded by this mutex, so they are copied under it here as well.
  std::lock_guard lock(session->mu);
  result.SourceStats = session->stats;
  return result;
}

}  // namespace talvane::multidownloader
