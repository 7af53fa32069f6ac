// Tunnelled requests: the monitoring service asks the agent, through one of its streams, to
// talk to a miner on the farm's network that the service cannot reach. The request names the
// miner by MAC; the agent finds its address in the miner registry, sends the request over
// plain HTTP with the agent's API key and a 30 s limit, and returns the miner's whole answer
// on the same stream with the same request ID.
//
// Before a miner is contacted the request is offered to the agent's own routes. The path is
// appended to "http://<miner ip>", so a path that could move the request to another host or
// port is refused with 400 and never sent; so are header names and values that would end the
// header block early or smuggle another header in.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "miners/asic_service.h"
#include "net/http_client.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace proto {
class HttpRequestWithId;
class APIMessage;
}  // namespace proto

namespace talvane::cloud {

class Stream;

inline constexpr std::chrono::seconds kTunnelRequestLimit{30};
inline constexpr std::size_t kLogBodyLimit = 2048;

// What the streams and the tunnel need from the miner side. ASICServiceGateway is the
// product's; tests put a gateway over simulated miners in its place.
class MinerGateway {
 public:
  virtual ~MinerGateway() = default;
  // MACs registered with the service.
  [[nodiscard]] virtual std::vector<std::string> GetTrulyManagedMACs() const = 0;
  // The miner's IP, or "" when the MAC is unknown (either letter case, "_" for ":").
  [[nodiscard]] virtual std::string GetIPByMAC(const std::string& mac) const = 0;
  // The stored agent API key, read at each call.
  [[nodiscard]] virtual std::string apiKey() const = 0;
  // A request to the miner with the miner HTTP profile; path includes the query.
  [[nodiscard]] virtual net::HttpRequest minerRequest(std::string method, const std::string& ip,
                                                      std::string path) const = 0;
  // Starts the request; done runs once with the outcome, on whichever thread finishes it.
  virtual void startToMiner(net::HttpRequest request, std::function<void(net::HttpResult)> done) = 0;
};

// The miner registry as a gateway: ServiceGateway<miners::ASICService>. A template so that it
// is compiled only where one is built, and code that never builds one does not need the
// registry's implementation linked in.
template <typename Service = miners::ASICService>
class ServiceGateway final : public MinerGateway {
 public:
  explicit ServiceGateway(Service& service) : service_(service) {}
  [[nodiscard]] std::vector<std::string> GetTrulyManagedMACs() const override { return service_.GetTrulyManagedMACs(); }
  [[nodiscard]] std::string GetIPByMAC(const std::string& mac) const override { return service_.GetIPByMAC(mac); }
  [[nodiscard]] std::string apiKey() const override { return service_.settings().GetConfig().ApiKey; }
  [[nodiscard]] net::HttpRequest minerRequest(std::string method, const std::string& ip,
                                              std::string path) const override {
    return service_.minerRequest(std::move(method), ip, std::move(path));
  }
  void startToMiner(net::HttpRequest request, std::function<void(net::HttpResult)> done) override {
    service_.startToMiner(std::move(request), std::move(done));
  }

 private:
  Service& service_;
};
using ASICServiceGateway = ServiceGateway<miners::ASICService>;

// An answer to a tunnelled request: the layout of proxy.HttpResponse without chunking.
struct TunnelAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // one value per name
  std::string body;
  bool operator==(const TunnelAnswer&) const = default;
};

struct TunnelRequest {
  std::string mac;
  std::string method;
  std::string path;  // with the query
  std::map<std::string, std::string> headers;
  std::string body;
};

// The agent's own routes: an answer (sent with Content-Type application/json) when the route
// handles the request, nullopt to let it go to the miner.
struct LocalRouteAnswer {
  int status = 200;
  std::string body;
};
using LocalRouteHook =
    std::function<std::optional<LocalRouteAnswer>(const std::string& method, const std::string& path,
                                                  const std::string& body)>;

// How tunnelled requests were answered, for the agent's metrics: one count per class of the
// answer the service got, "2xx" to "5xx", and "error" when the exchange with the miner failed
// (answered 502) or the miner's status lay outside 200-599.
inline constexpr std::array<std::string_view, 5> kTunnelAnswerClasses = {"2xx", "3xx", "4xx", "5xx", "error"};

// The index in kTunnelAnswerClasses of an answer with this status.
std::size_t tunnelAnswerClass(int status, bool exchangeFailed);

struct TunnelCounts {
  std::array<std::uint64_t, kTunnelAnswerClasses.size()> answers{};  // indexed like kTunnelAnswerClasses
};

// Shared by every stream of every stream manager the process builds: counts survive a rebuild.
class TunnelCounters {
 public:
  void count(int status, bool exchangeFailed) {
    answers_[tunnelAnswerClass(status, exchangeFailed)].fetch_add(1, std::memory_order_relaxed);
  }
  [[nodiscard]] TunnelCounts snapshot() const {
    TunnelCounts counts;
    for (std::size_t i = 0; i < answers_.size(); ++i) counts.answers[i] = answers_[i].load(std::memory_order_relaxed);
    return counts;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kTunnelAnswerClasses.size()> answers_{};
};

// What every tunnelled request needs; held by the stream that received it.
struct TunnelDeps {
  MinerGateway* miners = nullptr;  // null: every request is answered 500
  // Empty: declines everything. Called on the streams' completion thread as the request
  // arrives: it must answer from memory and hand anything slow to a task of its own.
  LocalRouteHook localRoute;
  // The agent's I/O threads: the miner WebSockets a Control stream relays run there. None (a
  // lone stream in a tool or test): the relay runs one thread of its own once a tunnel opens.
  boost::asio::io_context* io = nullptr;
  // Counts every answer before it is sent. None: nothing is counted. Shared: a request sent to
  // its miner runs to its end after its stream, and its manager, are gone.
  std::shared_ptr<TunnelCounters> counters;
};

// "(empty)", the body when it has at most 2048 bytes, else its first 2048 bytes and "...".
std::string truncateBody(std::string_view body);

// Whether the path can be appended to "http://<ip>" without naming another host or port: it
// starts with a single "/" that no second "/" or backslash follows, and carries no control
// characters. Anything after that ("@", "://" in a query, ...) is part of the path. An empty
// path is not safe here: the tunnel sends "/" in its place (minerPath).
bool isSafeMinerPath(std::string_view path);

// The path the miner is asked for: "/" for an empty path, else the path as received.
std::string minerPath(std::string_view path);

// Whether the text is an HTTP token, what a header name or a method must be: one or more of
// letters, digits and !#$%&'*+-.^_`|~.
bool isHttpToken(std::string_view text);

// {"error": "<text>"} with the text JSON-escaped.
std::string jsonError(std::string_view text);

// Header names in canonical form: "x-api-key" -> "X-Api-Key".
std::string canonicalHeaderName(std::string_view name);

// The HTTP exchange with the miner at ip: the method (GET when empty), the received headers
// (one value each, minus the ones the HTTP client owns), X-API-KEY replaced by the agent's key
// when one is stored, the body only when non-empty, a 30 s limit for the whole exchange, ctx's
// cancellation. The
// answer has the miner's status, the first value of each response header and the whole body.
// done runs once, on whichever thread finishes the exchange.
void performHTTPRequestToASIC(MinerGateway& miners, const Context& ctx, const std::string& ip,
                              const TunnelRequest& request, std::function<void(Result<TunnelAnswer>)> done);

// The whole decision for one request: local route, path and header checks, MAC lookup, miner
// exchange, and the error answers. logPrefix is "Control stream <id>" or "API stream <id>".
// done runs once: at once for the agent's own answers, else when the miner's exchange ends.
void resolveTunnelRequest(const TunnelDeps& deps, const Context& ctx, const std::string& logPrefix,
                          const TunnelRequest& request, std::function<void(TunnelAnswer)> done);

// Resolve and answer on the stream the request came on. A failed send marks it unhealthy.
void handleControlHTTPRequest(Stream& stream, const proto::HttpRequestWithId& request);
void handleAPIHTTPRequest(Stream& stream, const proto::APIMessage& message);

}  // namespace talvane::cloud
