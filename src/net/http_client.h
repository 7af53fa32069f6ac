// The agent's one outbound HTTP(S) engine: curl multi handles, each driven by a thread of its own.
// Every call to a miner, to the monitoring service, every download and upload goes through
// it. Callers describe each request completely (limits, reuse, per-host cap, streamed bodies)
// so the same engine serves the miner, monitoring and download profiles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace talvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A move-only callable, so completions can own move-only state (an Asio handler, a promise).
template <typename Signature>
class UniqueFunction;

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                                    std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  UniqueFunction(F&& f)  // NOLINT(google-explicit-constructor)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    template <typename G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Per-request limits and connection behaviour.
struct HttpProfile {
  // Whole request, from the moment it has a host slot; the wait for a slot is bounded by the same
  // length on its own. 0 = none.
  std::chrono::milliseconds total{30'000};
  std::chrono::milliseconds connect{10'000};  // TCP (+TLS) connect; 0 = curl's default
  bool reuseConnections = true;               // false: fresh connection, closed afterwards
  int maxConnectionsPerHost = 0;              // 0 = no cap; otherwise extra requests wait
  // Wait for "100 Continue" before sending a large or streamed body; 0 = send no Expect.
  std::chrono::milliseconds expectContinue{1'000};
  bool followRedirects = false;               // at most 10, http and https only
  // Abort when below lowSpeedLimit for this long (counted in whole seconds, rounded up).
  std::chrono::milliseconds lowSpeedTime{0};
  long lowSpeedLimit = 0;                     // bytes per second
  // A collected response body (no onData) larger than this ends the request as a Transfer
  // error as soon as it is announced or exceeded, so a peer cannot make us hold more; 0 = no cap.
  std::size_t maxBodyBytes = 0;
};

struct HttpProgress {
  std::int64_t downloaded = 0;
  std::int64_t downloadTotal = 0;  // 0 when unknown
  std::int64_t uploaded = 0;
  std::int64_t uploadTotal = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as is when bodySource is empty
  // Streamed request body: fills the buffer, returns the bytes written (0 = end), or
  // nullopt to abort the transfer. uploadSize is sent as Content-Length when known.
  std::function<std::optional<std::size_t>(char* buffer, std::size_t size)> bodySource;
  std::optional<std::int64_t> uploadSize;
  // Byte range "first-last" (last may be empty for an open range).
  std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> range;
  // Streamed response body: called for each received chunk instead of collecting the body.
  // Returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> onData;
  // Called on the engine thread once the final answer's status line and headers have arrived,
  // before its first body byte (interim 1xx answers, and redirects being followed, are
  // skipped). With onData, it lets a streamed body be judged by its status and headers.
  std::function<void(long status, const Headers& headers)> onHead;
  // Called on the engine thread at most every ~100 ms while data moves, and once more with
  // the final counts when the request succeeds.
  std::function<void(const HttpProgress&)> onProgress;
  HttpProfile profile;
  // Cancelling it ends the request at once (queued or in flight) with Cancelled; its deadline
  // limits the request like profile.total (the earlier of the two applies) and ends it with
  // Timeout.
  Context context = Context::background();
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // in arrival order; names as sent by the peer
  std::string body;  // empty when the request had onData

  // First value of a header, case-insensitive.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Error kinds callers branch on; the text of the error says the rest, in the form
// `Get "http://127.0.0.1:9/x": connection refused`.
//   Connect   the peer could not be reached (refused, unreachable, name not resolved)
//   Timeout   a limit passed: total, connect, low speed, or the context's deadline
//   Cancelled the request's context was cancelled, or the client was destroyed
//   Transfer  the exchange broke after it started (empty or truncated answer, reset, a body
//             callback stopped it)
//   Other     anything else (bad URL, unsupported scheme, TLS failure…)
enum class HttpErrorKind { Connect, Timeout, Cancelled, Transfer, Other };

struct HttpError {
  HttpErrorKind kind;
  std::string message;
  int osError = 0;  // the OS error behind a failed connect (refused, unreachable…), when known
};

using HttpResult = tl::expected<HttpResponse, HttpError>;
using HttpCallback = UniqueFunction<void(HttpResult)>;

// TLS peers are verified against the system trust store, or against the file and directory
// named by SSL_CERT_FILE / SSL_CERT_DIR when set (read when the client is created). Proxy
// environment variables are ignored: the agent always talks to its peers directly.
// A host's connection cap counts every request in flight to that scheme+host+port, whatever
// its own profile says; waiting requests start in arrival order.
class HttpClient {
 public:
  // Each engine is one curl multi handle on one thread; requests are spread over the engines
  // by host, so a sweep of many addresses uses both cores while one host's requests (and
  // its connection cap) stay on one engine.
  explicit HttpClient(unsigned engines = 2);
  ~HttpClient();  // cancels what is in flight and joins the engine threads
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request and calls done exactly once on the engine thread when it ends. done
  // (like the request's callbacks) must be quick: hand heavy work elsewhere. It may call
  // start() again, but must not call send() or destroy the client. Requests started while the
  // client is being destroyed end at once with Cancelled, on the calling thread.
  void start(HttpRequest request, HttpCallback done);

  // Blocks the calling thread until the request ends. Never call from the engine thread.
  HttpResult send(HttpRequest request);

  // Number of requests queued or in flight (for tests and diagnostics).
  [[nodiscard]] std::size_t pending() const;

 private:
  struct Engine;
  Engine& engineFor(std::string_view url) const;
  std::vector<std::unique_ptr<Engine>> engines_;
};

// Adapts an HttpError to the agent's Error type.
inline Error toError(const HttpError& e) { return Error{e.message}; }

}  // namespace talvane::net
