#include "net/http_client.h"
#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/thread_name.h"

namespace talvane::net {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kProgressInterval{100};
// Handles kept for reuse; a sweep keeps a few hundred busy, more than that is rare.
constexpr std::size_t kMaxPooledHandles = 512;
// Idle connections the multi handle may keep open for reuse (per client, all hosts).
constexpr long kMaxIdleConnections = 64;
// Longest single wait in curl_multi_poll; new work and cancellations wake it earlier.
constexpr int kMaxPollMs = 10'000;
constexpr long kMaxRedirects = 10;
// Bigger buffers for streamed bodies: large downloads and uploads move in fewer callbacks.
constexpr long kStreamBufferSize = 256 * 1024;
constexpr long kUploadBufferSize = 512 * 1024;
// The collected body is reserved from Content-Length up to this size; a peer's claim must
// not make us allocate more than that up front.
constexpr curl_off_t kMaxBodyReserve = 16 << 20;

void initCurlOnce() {
  // curl_global_init is not thread-safe; a function-local static runs it exactly once.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw std::runtime_error(fmt::format("libcurl: {}", curl_easy_strerror(rc)));
}

std::string envValue(const char* name) {
  const char* value = std::getenv(name);  // read once, when the client is built
  return value != nullptr ? std::string(value) : std::string();
}

// "GET" -> "Get", the way the agent's messages name a request.
std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// "Connection refused" -> "connection refused", but "URL ..." and "OpenSSL/3 ..." stay: only a
// capitalised plain word is lowered, so the text reads on after the "Get \"url\": " prefix.
std::string lowerFirst(std::string text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return text;
  for (std::size_t i = 1; i < text.size() && text[i] != ' '; ++i) {
    if (text[i] < 'a' || text[i] > 'z') return text;
  }
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

void appendLower(std::string& out, std::string_view s) {
  for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
}

// The per-host cap's key: "scheme://host:port" in lower case with the scheme's default port
// filled in; empty when the URL has no recognisable authority (curl reports the error then).
std::string hostKeyOf(std::string_view url) {
  const auto authority = urlAuthority(url);
  if (!authority) return {};
  const std::string_view scheme = url.substr(0, url.find("://"));
  const auto parts = splitAuthority(*authority);
  if (!parts) return {};
  const std::string_view host = parts->hostAsGiven;
  const std::string_view port = parts->port;
  if (host.empty()) return {};
  std::string key;
  key.reserve(scheme.size() + host.size() + 10);
  appendLower(key, scheme);
  key += "://";
  appendLower(key, host);
  key += ':';
  if (!port.empty()) {
    key += port;
  } else if (text::iequals(scheme, "https")) {
    key += "443";
  } else if (text::iequals(scheme, "http")) {
    key += "80";
  }
  return key;
}

// True when the key's host is an IPv4 or bracketed IPv6 literal.
bool literalAddressHost(std::string_view key) {
  const auto start = key.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view host = key.substr(start + 3, key.rfind(':') - start - 3);
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return text::iequals(h.first, name); });
}

// curl writes the method and every header line as given, so a CR or LF in any of them would end
// the line early and smuggle in another header (or a whole request). Such a request is refused
// before curl sees it; the error says which part, never the value, which may be a secret.
bool isMethodToken(std::string_view method) {  // an empty method keeps curl's default
  return std::all_of(method.begin(), method.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::optional<std::string> unsafeHeader(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!text::isSafeHeaderValue(name)) return "a header name holds a line break or a NUL byte";
    if (!text::isSafeHeaderValue(value)) return fmt::format("the value of header {} holds a line break or a NUL byte", name);
  }
  return std::nullopt;
}

long toCurlMs(milliseconds d) {
  return static_cast<long>(std::clamp<std::int64_t>(d.count(), 0, std::numeric_limits<long>::max()));
}

enum class Stage { Waiting, Queued, Active };

struct Transfer {
  std::uint64_t id = 0;
  HttpRequest request;
  HttpCallback done;
  Clock::time_point submitted;
  std::optional<Clock::time_point> deadline;  // the earlier of the total limit (see limitFrom) and the context's
  bool contextDeadlineBinds = false;          // the context's deadline is the earlier one
  bool connectLimitBinds = false;             // the connect limit ends before the total one
  Stage stage = Stage::Waiting;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpResponse response;
  bool bodyReserved = false;
  std::string hostKey;
  bool literalHost = false;
  std::string rangeText;
  // Set when one of our callbacks stopped the transfer, so the curl code is not the story.
  std::optional<HttpError> stopReason;
  std::int64_t sourceBytes = 0;  // body bytes handed over by bodySource
  Clock::time_point lastProgressAt{};
  HttpProgress lastProgress{};
  Context::Registration cancelRegistration;
  char errorText[CURL_ERROR_SIZE] = {};

  // The total limit counted from `from`, or the context's deadline when that comes first.
  void limitFrom(Clock::time_point from) {
    deadline.reset();
    contextDeadlineBinds = false;
    if (request.profile.total.count() > 0) deadline = from + request.profile.total;
    if (const auto contextDeadline = request.context.deadline()) {
      if (!deadline || *contextDeadline < *deadline) {
        deadline = *contextDeadline;
        contextDeadlineBinds = true;
      }
    }
  }

  [[nodiscard]] HttpError error(HttpErrorKind kind, std::string_view detail) const {
    return HttpError{kind, fmt::format("{} \"{}\": {}", methodTitle(request.method), request.url, detail)};
  }

  void stop(HttpErrorKind kind, std::string_view detail) {
    if (!stopReason) stopReason = error(kind, detail);
  }

  [[nodiscard]] std::string timeoutDetail(bool whileQueued) const {
    if (contextDeadlineBinds) return "context deadline exceeded";
    const auto total = request.profile.total.count();
    if (whileQueued) return fmt::format("timed out after {} ms waiting for a connection", total);
    if (request.profile.lowSpeedLimit > 0 && std::strstr(errorText, "too slow") != nullptr) {
      return fmt::format("transfer slower than {} bytes/s for {} ms", request.profile.lowSpeedLimit,
                         request.profile.lowSpeedTime.count());
    }
    curl_off_t connectUs = 0;
    if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectUs);
    if (connectUs == 0) {
      if (connectLimitBinds) return fmt::format("connect timed out after {} ms", request.profile.connect.count());
      return fmt::format("timed out after {} ms while connecting", total);
    }
    return fmt::format("timed out after {} ms", total);
  }
};

HttpErrorKind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_RANGE_ERROR:
      return HttpErrorKind::Transfer;
    default:
      return HttpErrorKind::Other;
  }
}

// ---- curl callbacks: they run on the engine thread inside curl_multi_perform. No exception
// may cross into curl, so every user callback is fenced here.

std::string exceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

size_t onBodyChunk(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length == 0) return 0;
  try {
    if (t->request.onData) {
      if (!t->request.onData(std::string_view(data, length))) {
        t->stop(HttpErrorKind::Transfer, "response body consumer stopped the transfer");
        return 0;
      }
      return length;
    }
    const std::size_t cap = t->request.profile.maxBodyBytes;
    if (!t->bodyReserved) {
      t->bodyReserved = true;
      curl_off_t expected = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK && expected > 0) {
        if (cap > 0 && static_cast<std::uint64_t>(expected) > cap) {
          t->stop(HttpErrorKind::Transfer, fmt::format("response body of {} bytes exceeds the limit of {} bytes", expected, cap));
          return 0;
        }
        t->response.body.reserve(static_cast<std::size_t>(std::min(expected, kMaxBodyReserve)));
      }
    }
    if (cap > 0 && length > cap - std::min(cap, t->response.body.size())) {
      t->stop(HttpErrorKind::Transfer, fmt::format("response body exceeds the limit of {} bytes", cap));
      return 0;
    }
    t->response.body.append(data, length);
    return length;
  } catch (...) {
    t->stop(HttpErrorKind::Other, fmt::format("response body consumer failed: {}", exceptionText()));
    return 0;
  }
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    auto& headers = t->response.headers;
    if (line.substr(0, 5) == "HTTP/") {
      headers.clear();  // a new response (after 100 Continue or a redirect): keep the last one's
    } else if (line.empty()) {
      // End of a header block: the final answer's head goes to onHead before any body byte.
      if (t->request.onHead) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        const bool interim = status >= 100 && status < 200;
        const bool followed = t->request.profile.followRedirects && status >= 300 && status < 400 &&
                              t->response.header("Location").has_value();
        if (!interim && !followed) t->request.onHead(status, headers);
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!headers.empty()) {  // folded continuation of the previous header
        headers.back().second += ' ';
        headers.back().second += text::trim(line);
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(std::string(text::trim(line.substr(0, colon))), std::string(text::trim(line.substr(colon + 1))));
    }
  } catch (...) {
    t->stop(HttpErrorKind::Other, fmt::format("reading response headers: {}", exceptionText()));
    return 0;
  }
  return length;
}

size_t onUploadChunk(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    const auto written = t->request.bodySource(buffer, length);
    if (!written) {
      t->stop(HttpErrorKind::Transfer, "request body source stopped the transfer");
      return CURL_READFUNC_ABORT;
    }
    if (*written > length) {
      t->stop(HttpErrorKind::Other, "request body source wrote past its buffer");
      return CURL_READFUNC_ABORT;
    }
    t->sourceBytes += static_cast<std::int64_t>(*written);
    return *written;
  } catch (...) {
    t->stop(HttpErrorKind::Other, fmt::format("request body source failed: {}", exceptionText()));
    return CURL_READFUNC_ABORT;
  }
}

HttpProgress progressOf(const Transfer& t, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  HttpProgress p{std::max<curl_off_t>(dlNow, 0), std::max<curl_off_t>(dlTotal, 0), std::max<curl_off_t>(ulNow, 0),
                 std::max<curl_off_t>(ulTotal, 0)};
  // A chunked upload's count includes the chunk framing; report body bytes instead.
  if (t.request.bodySource && !t.request.uploadSize) p.uploaded = std::min(p.uploaded, t.sourceBytes);
  return p;
}

bool sameProgress(const HttpProgress& a, const HttpProgress& b) {
  return a.downloaded == b.downloaded && a.downloadTotal == b.downloadTotal && a.uploaded == b.uploaded &&
         a.uploadTotal == b.uploadTotal;
}

int onTransferProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* t = static_cast<Transfer*>(user);
  const HttpProgress progress = progressOf(*t, dlTotal, dlNow, ulTotal, ulNow);
  if (sameProgress(progress, t->lastProgress)) return 0;  // nothing moved
  const auto now = Clock::now();
  if (now - t->lastProgressAt < kProgressInterval) return 0;
  t->lastProgressAt = now;
  t->lastProgress = progress;
  try {
    t->request.onProgress(progress);
  } catch (...) {
    t->stop(HttpErrorKind::Other, fmt::format("progress callback failed: {}", exceptionText()));
    return 1;
  }
  return 0;
}

}  // namespace

// ---- the engine ------------------------------------------------------------------------
//
// Threads: callers only touch the inbox (new transfers) and the cancel list under `mutex`,
// then wake the engine with curl_multi_wakeup. Everything else belongs to the engine thread.
// The mutex is never held while curl or a user callback runs.
struct HttpClient::Engine {
  struct Host {
    int active = 0;
    std::deque<std::uint64_t> waiting;  // ids; entries of finished transfers are skipped
  };
  using DeadlineEntry = std::pair<Clock::time_point, std::uint64_t>;

  CURLM* multi = nullptr;
  std::string caFile = envValue("SSL_CERT_FILE");
  std::string caPath = envValue("SSL_CERT_DIR");
  std::atomic<std::size_t> pendingCount{0};
  std::atomic<std::uint64_t> nextId{1};

  std::mutex mutex;  // guards the four members below
  std::vector<std::unique_ptr<Transfer>> inbox;
  std::vector<std::uint64_t> cancelled;
  bool stopping = false;
  bool wakeRequested = false;  // one wakeup per engine round, however many callers knock

  std::thread thread;
  std::thread::id engineThreadId;

  // Engine thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> live;
  std::unordered_map<std::string, Host> hosts;
  std::priority_queue<DeadlineEntry, std::vector<DeadlineEntry>, std::greater<>> queuedDeadlines;
  std::vector<CURL*> handlePool;

  Engine() {
    initCurlOnce();
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("libcurl: cannot create a multi handle");
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    thread = std::thread([this] {
      nameThisThread("http-engine");
      run();
    });
    engineThreadId = thread.get_id();
  }

  ~Engine() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    for (CURL* easy : handlePool) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  // ---- caller side

  void submit(std::unique_ptr<Transfer> t) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        inbox.push_back(std::move(t));
        wake = !std::exchange(wakeRequested, true);
      }
    }
    if (t) {  // the client is going away: nothing starts any more
      HttpError e = t->error(HttpErrorKind::Cancelled, "http client closed");
      deliver(std::move(t), tl::unexpected(std::move(e)));
      return;
    }
    if (wake) curl_multi_wakeup(multi);
  }

  // Runs on whichever thread cancels the context (or inline when registering).
  void cancelLater(std::uint64_t id) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      cancelled.push_back(id);
      wake = !std::exchange(wakeRequested, true);
    }
    if (wake) curl_multi_wakeup(multi);
  }

  // ---- engine thread

  void run() {
    std::vector<std::unique_ptr<Transfer>> arrivals;
    std::vector<std::uint64_t> cancels;
    int running = 0;
    for (;;) {
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        arrivals.swap(inbox);
        cancels.swap(cancelled);
        wakeRequested = false;
        stop = stopping;
      }
      for (auto& t : arrivals) {
        if (stop) {
          HttpError e = t->error(HttpErrorKind::Cancelled, "http client closed");
          deliver(std::move(t), tl::unexpected(std::move(e)));
        } else {
          admit(std::move(t));
        }
      }
      arrivals.clear();
      if (stop) break;
      for (std::uint64_t id : cancels) cancelNow(id);
      cancels.clear();

      expireQueued(Clock::now());
      curl_multi_perform(multi, &running);
      collectFinished();

      long curlTimeout = -1;
      curl_multi_timeout(multi, &curlTimeout);
      int waitMs = (curlTimeout < 0 || curlTimeout > kMaxPollMs) ? kMaxPollMs : static_cast<int>(curlTimeout);
      if (!queuedDeadlines.empty()) {
        const auto untilDeadline =
            std::chrono::ceil<milliseconds>(queuedDeadlines.top().first - Clock::now()).count();
        waitMs = static_cast<int>(std::clamp<std::int64_t>(untilDeadline, 0, waitMs));
      }
      if (waitMs > 0) curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    shutdown();
  }

  void shutdown() {
    // Everything still known ends as cancelled. Completions may start new requests; those
    // end at once in submit() because stopping is set.
    std::vector<std::uint64_t> ids;
    ids.reserve(live.size());
    for (const auto& entry : live) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());  // oldest first
    for (std::uint64_t id : ids) {
      if (Transfer* t = find(id)) finish(t, tl::unexpected(t->error(HttpErrorKind::Cancelled, "http client closed")));
    }
  }

  Transfer* find(std::uint64_t id) {
    const auto it = live.find(id);
    return it == live.end() ? nullptr : it->second.get();
  }

  void admit(std::unique_ptr<Transfer> owned) {
    Transfer* t = owned.get();
    if (!isMethodToken(t->request.method)) {
      HttpError e{HttpErrorKind::Other, fmt::format("Request \"{}\": request refused: the method holds characters "
                                                    "that an HTTP method cannot have",
                                                    t->request.url)};
      deliver(std::move(owned), tl::unexpected(std::move(e)));
      return;
    }
    if (auto unsafe = unsafeHeader(t->request.headers)) {
      HttpError e = t->error(HttpErrorKind::Other, "request refused: " + *unsafe);
      deliver(std::move(owned), tl::unexpected(std::move(e)));
      return;
    }
    const Context& context = t->request.context;
    if (context.cancelled()) {
      HttpError e = t->error(HttpErrorKind::Cancelled, "context canceled");
      deliver(std::move(owned), tl::unexpected(std::move(e)));
      return;
    }
    const auto& profile = t->request.profile;
    // Until it has a slot, the same length bounds the wait for one.
    t->limitFrom(t->submitted);
    live.emplace(t->id, std::move(owned));
    // May run at once (cancelled since the check above): the id is then handled next round.
    t->cancelRegistration = context.onCancel([this, id = t->id] { cancelLater(id); });

    t->hostKey = hostKeyOf(t->request.url);
    t->literalHost = literalAddressHost(t->hostKey);
    if (t->hostKey.empty()) {
      startTransfer(t);
      return;
    }
    pumpHost(t->hostKey);  // drop finished entries and let earlier arrivals go first
    Host& host = hosts[t->hostKey];
    const int cap = profile.maxConnectionsPerHost;
    if (!host.waiting.empty() || (cap > 0 && host.active >= cap)) {
      t->stage = Stage::Queued;
      host.waiting.push_back(t->id);
      if (t->deadline) queuedDeadlines.emplace(*t->deadline, t->id);
      return;
    }
    startTransfer(t);
  }

  // Starts waiting transfers of a host while its cap allows; forgets hosts with nothing left.
  void pumpHost(const std::string& key) {
    for (;;) {
      const auto it = hosts.find(key);
      if (it == hosts.end()) return;
      Host& host = it->second;
      if (host.waiting.empty()) {
        if (host.active == 0) hosts.erase(it);
        return;
      }
      Transfer* next = find(host.waiting.front());
      if (next == nullptr || next->stage != Stage::Queued) {
        host.waiting.pop_front();
        continue;
      }
      const int cap = next->request.profile.maxConnectionsPerHost;
      if (cap > 0 && host.active >= cap) return;
      host.waiting.pop_front();
      startTransfer(next);  // may finish `next` at once; it holds no slot then
    }
  }

  void expireQueued(Clock::time_point now) {
    while (!queuedDeadlines.empty() && queuedDeadlines.top().first <= now) {
      const std::uint64_t id = queuedDeadlines.top().second;
      queuedDeadlines.pop();
      Transfer* t = find(id);
      if (t != nullptr && t->stage == Stage::Queued) {
        finish(t, tl::unexpected(t->error(HttpErrorKind::Timeout, t->timeoutDetail(true))));
      }
    }
  }

  void cancelNow(std::uint64_t id) {
    Transfer* t = find(id);
    if (t == nullptr) return;  // already over
    finish(t, tl::unexpected(t->error(HttpErrorKind::Cancelled, "context canceled")));
  }

  void startTransfer(Transfer* t) {
    // A request that waited for a host slot gets its whole limit from now: a miner busy with
    // another connection slows a request down, it does not eat into the request's own time.
    if (t->stage == Stage::Queued) t->limitFrom(Clock::now());
    long timeoutMs = 0;
    if (t->deadline) {
      const auto left = std::chrono::ceil<milliseconds>(*t->deadline - Clock::now());
      if (left.count() <= 0) {
        finish(t, tl::unexpected(t->error(HttpErrorKind::Timeout, t->timeoutDetail(t->stage == Stage::Queued))));
        return;
      }
      timeoutMs = toCurlMs(left);
    }
    t->connectLimitBinds =
        t->request.profile.connect.count() > 0 && (timeoutMs == 0 || t->request.profile.connect.count() < timeoutMs);

    if (handlePool.empty()) {
      t->easy = curl_easy_init();
    } else {
      t->easy = handlePool.back();
      handlePool.pop_back();
    }
    if (t->easy == nullptr) {
      finish(t, tl::unexpected(t->error(HttpErrorKind::Other, "cannot create a transfer handle")));
      return;
    }
    if (const CURLcode rc = configure(*t, timeoutMs); rc != CURLE_OK) {
      finish(t, tl::unexpected(t->error(HttpErrorKind::Other, lowerFirst(curl_easy_strerror(rc)))));
      return;
    }
    if (const CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
      // Not added: give the handle back untouched by the multi.
      finish(t, tl::unexpected(t->error(HttpErrorKind::Other, curl_multi_strerror(rc))));
      return;
    }
    t->stage = Stage::Active;
    if (!t->hostKey.empty()) ++hosts[t->hostKey].active;
  }

  CURLcode configure(Transfer& t, long timeoutMs) {
    CURL* easy = t.easy;
    const HttpRequest& request = t.request;
    const HttpProfile& profile = request.profile;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };

    t.errorText[0] = '\0';
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.errorText);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROXY, "");  // direct connections only, whatever the environment says
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_WRITEFUNCTION, &onBodyChunk);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));

    if (timeoutMs > 0) set(CURLOPT_TIMEOUT_MS, timeoutMs);
    if (profile.connect.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, toCurlMs(profile.connect));
    if (!profile.reuseConnections) {
      set(CURLOPT_FRESH_CONNECT, 1L);
      set(CURLOPT_FORBID_REUSE, 1L);
    }
    if (profile.expectContinue.count() > 0) set(CURLOPT_EXPECT_100_TIMEOUT_MS, toCurlMs(profile.expectContinue));
    if (profile.followRedirects) {
      set(CURLOPT_FOLLOWLOCATION, 1L);
      set(CURLOPT_MAXREDIRS, kMaxRedirects);
      set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (profile.lowSpeedLimit > 0 && profile.lowSpeedTime.count() > 0) {
      set(CURLOPT_LOW_SPEED_LIMIT, profile.lowSpeedLimit);
      // curl counts whole seconds; round up so the limit is never stricter than asked.
      set(CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((profile.lowSpeedTime.count() + 999) / 1000)));
    }
    // curl caches even literal addresses and prunes its whole cache on every transfer: a sweep
    // of thousands of addresses turns that quadratic. Literals need no cache.
    if (t.literalHost) set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    if (!caFile.empty()) set(CURLOPT_CAINFO, caFile.c_str());
    if (!caPath.empty()) set(CURLOPT_CAPATH, caPath.c_str());
#ifdef _WIN32
    if (caFile.empty() && caPath.empty()) set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif

    // Method and body.
    const bool streamedBody = static_cast<bool>(request.bodySource);
    const bool hasBody = streamedBody || !request.body.empty() || request.method == "POST" ||
                         request.method == "PUT" || request.method == "PATCH";
    if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
      set(CURLOPT_POST, 1L);
      if (streamedBody) {
        set(CURLOPT_READFUNCTION, &onUploadChunk);
        set(CURLOPT_READDATA, static_cast<void*>(&t));
        // Unknown size (-1): sent chunked.
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.uploadSize.value_or(-1)));
        set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
      } else {
        // Points into the request, which lives as long as the transfer: no copy.
        set(CURLOPT_POSTFIELDS, request.body.c_str());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
      if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Request headers. curl would add a form Content-Type to bodies and, for an expect wait
    // of zero, still send "Expect: 100-continue"; an empty "Name:" line removes a header.
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(list, line.c_str());
      if (grown == nullptr) {
        rc = CURLE_OUT_OF_MEMORY;
        return;
      }
      list = grown;
    };
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      add(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
    }
    if (hasBody && !hasHeader(request.headers, "Content-Type")) add("Content-Type:");
    if (hasBody && profile.expectContinue.count() <= 0 && !hasHeader(request.headers, "Expect")) add("Expect:");
    t.headerList = list;
    if (list != nullptr) set(CURLOPT_HTTPHEADER, list);

    if (request.range) {
      const auto& [first, last] = *request.range;
      t.rangeText = last ? fmt::format("{}-{}", first, *last) : fmt::format("{}-", first);
      set(CURLOPT_RANGE, t.rangeText.c_str());
    }
    if (request.onData) set(CURLOPT_BUFFERSIZE, kStreamBufferSize);
    if (request.onProgress) {
      set(CURLOPT_NOPROGRESS, 0L);
      set(CURLOPT_XFERINFOFUNCTION, &onTransferProgress);
      set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    }
    return rc;
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* user = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
      auto* t = static_cast<Transfer*>(user);
      const CURLcode rc = message->data.result;  // read before the handle is touched again
      finish(t, outcome(*t, rc));
    }
  }

  HttpResult outcome(Transfer& t, CURLcode rc) {
    if (t.stopReason) return tl::unexpected(std::move(*t.stopReason));
    if (rc == CURLE_OK) {
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
      if (t.request.onProgress) finalProgress(t);
      return std::move(t.response);
    }
    const HttpErrorKind kind = kindOf(rc);
    if (kind == HttpErrorKind::Timeout) return tl::unexpected(t.error(kind, t.timeoutDetail(false)));
    if (rc == CURLE_COULDNT_CONNECT) {
      long osError = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osError);
      if (osError != 0) {
        HttpError e = t.error(kind, lowerFirst(std::system_category().message(static_cast<int>(osError))));
        e.osError = static_cast<int>(osError);
        return tl::unexpected(std::move(e));
      }
    }
    std::string detail = t.errorText[0] != '\0' ? std::string(t.errorText) : std::string(curl_easy_strerror(rc));
    return tl::unexpected(t.error(kind, lowerFirst(std::move(detail))));
  }

  static void finalProgress(Transfer& t) {
    curl_off_t dlNow = 0, dlTotal = -1, ulNow = 0, ulTotal = -1;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &dlNow);
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &dlTotal);
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &ulNow);
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &ulTotal);
    HttpProgress progress = progressOf(t, dlTotal, dlNow, ulTotal, ulNow);
    if (t.request.bodySource) progress.uploaded = t.sourceBytes;  // all of it went out
    if (sameProgress(progress, t.lastProgress)) return;
    t.lastProgress = progress;
    try {
      t.request.onProgress(progress);
    } catch (...) {
      // The transfer is complete; a failing progress observer does not undo it.
    }
  }

  // Ends a live transfer: frees its slot and handle, lets the next waiting request of its host
  // go, and reports the result.
  void finish(Transfer* t, HttpResult result) {
    const auto it = live.find(t->id);
    std::unique_ptr<Transfer> owned = std::move(it->second);
    live.erase(it);
    const bool heldSlot = t->stage == Stage::Active;
    if (t->easy != nullptr) {
      if (heldSlot) curl_multi_remove_handle(multi, t->easy);  // aborts it if still running
      recycle(t->easy);
      t->easy = nullptr;
    }
    if (t->headerList != nullptr) {
      curl_slist_free_all(t->headerList);
      t->headerList = nullptr;
    }
    // Waits for a cancel callback running right now on another thread; it only takes the
    // inbox mutex, which this thread does not hold.
    t->cancelRegistration.reset();
    if (heldSlot && !t->hostKey.empty()) {
      if (const auto host = hosts.find(t->hostKey); host != hosts.end()) --host->second.active;
      pumpHost(t->hostKey);
    }
    deliver(std::move(owned), std::move(result));
  }

  void recycle(CURL* easy) {
    if (handlePool.size() >= kMaxPooledHandles) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_reset(easy);
    handlePool.push_back(easy);
  }

  // Hands the result to the caller with no lock held. The request (and what its callbacks
  // captured) is released first, so the caller may reuse what it lent.
  void deliver(std::unique_ptr<Transfer> t, HttpResult result) {
    HttpCallback done = std::move(t->done);
    t.reset();
    pendingCount.fetch_sub(1, std::memory_order_acq_rel);
    if (!done) return;
    try {
      done(std::move(result));
    } catch (...) {
      // A completion must not take the engine down with it.
    }
  }
};

HttpClient::HttpClient(unsigned engines) {
  for (unsigned i = 0; i < std::max(1u, engines); ++i) engines_.push_back(std::make_unique<Engine>());
}

HttpClient::~HttpClient() = default;

HttpClient::Engine& HttpClient::engineFor(std::string_view url) const {
  // One host always goes to the same engine, so its connection cap holds across engines.
  if (engines_.size() == 1) return *engines_.front();
  return *engines_[std::hash<std::string>{}(hostKeyOf(url)) % engines_.size()];
}

void HttpClient::start(HttpRequest request, HttpCallback done) {
  Engine& engine = engineFor(request.url);
  auto t = std::make_unique<Transfer>();
  t->id = engine.nextId.fetch_add(1, std::memory_order_relaxed);
  t->request = std::move(request);
  t->done = std::move(done);
  t->submitted = Clock::now();
  engine.pendingCount.fetch_add(1, std::memory_order_acq_rel);
  engine.submit(std::move(t));
}

HttpResult HttpClient::send(HttpRequest request) {
  for (const auto& engine : engines_) {
    if (std::this_thread::get_id() == engine->engineThreadId) {
      return tl::unexpected(HttpError{HttpErrorKind::Other,
                                      fmt::format("{} \"{}\": send called on the HTTP engine thread",
                                                  methodTitle(request.method), request.url)});
    }
  }
  // The promise lives in the completion, so it is never destroyed while the engine is still
  // inside set_value.
  std::promise<HttpResult> promise;
  std::future<HttpResult> future = promise.get_future();
  start(std::move(request), [promise = std::move(promise)](HttpResult result) mutable {
    promise.set_value(std::move(result));
  });
  return future.get();
}

std::size_t HttpClient::pending() const {
  std::size_t total = 0;
  for (const auto& engine : engines_) total += engine->pendingCount.load(std::memory_order_acquire);
  return total;
}

}  // namespace talvane::net
