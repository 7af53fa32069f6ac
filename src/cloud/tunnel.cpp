#include "cloud/tunnel.h"

#include <cctype>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/server_manager.h"
#include "cloud/stream.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/wall_time.h"
#include "streaming.pb.h"

namespace talvane::cloud {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Headers the HTTP client sets from the request itself; a received value would contradict it.
bool clientOwnedHeader(std::string_view name) {
  return equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length") ||
         equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection");
}

TunnelAnswer jsonAnswer(int status, std::string body) {
  return TunnelAnswer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

}  // namespace

std::string truncateBody(std::string_view body) {
  if (body.empty()) return "(empty)";
  if (body.size() <= kLogBodyLimit) return std::string(body);
  return fmt::format("{}...", body.substr(0, kLogBodyLimit));
}

bool isSafeMinerPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // "//host/..." names an authority, and some URL parsers read "/\host" the same way.
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;  // control characters split or rewrite the request line
  }
  return true;
}

std::string minerPath(std::string_view path) { return path.empty() ? std::string("/") : std::string(path); }

bool isHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string jsonError(std::string_view text) {
  const std::string quoted = jsonText(nlohmann::json(std::string(text)));
  return "{\"error\": " + quoted + "}";
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

void performHTTPRequestToASIC(MinerGateway& miners, const Context& ctx, const std::string& ip,
                              const TunnelRequest& request, std::function<void(Result<TunnelAnswer>)> done) {
  // No method means GET, as an HTTP client library takes it.
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  if (!isHttpToken(method)) {
    done(tl::unexpected(Error{"invalid method \"" + method + "\""}.wrap("failed to create request")));
    return;
  }
  net::HttpRequest http = miners.minerRequest(method, ip, minerPath(request.path));
  // The service's requests are relayed like an ordinary HTTP client would send them: kept-alive
  // connections and no cap per miner, so a burst from the service is not queued behind the
  // two connections a sweep allows itself. The one limit covers the whole exchange, connecting
  // included, and the request carries only the headers the service sent (no Expect of ours).
  http.profile.total = kTunnelRequestLimit;
  http.profile.connect = kTunnelRequestLimit;
  http.profile.expectContinue = std::chrono::milliseconds::zero();
  http.profile.reuseConnections = true;
  http.profile.maxConnectionsPerHost = 0;
  // The answer travels back whole in one message of the link, so that message's limit is the
  // most worth reading; the miner profile's smaller one is for the agent's own calls.
  http.profile.maxBodyBytes = static_cast<std::size_t>(kMaxMessageBytes);
  http.context = ctx.withTimeout(kTunnelRequestLimit);
  if (!request.body.empty()) http.body = request.body;

  const std::string key = miners.apiKey();
  for (const auto& [name, value] : request.headers) {
    if (clientOwnedHeader(name)) continue;
    if (!key.empty() && equalsIgnoreCase(name, "X-API-KEY")) continue;  // replaced below
    http.headers.emplace_back(canonicalHeaderName(name), value);
  }
  if (!key.empty()) http.headers.emplace_back("X-API-KEY", key);

  miners.startToMiner(std::move(http), [done = std::move(done)](net::HttpResult result) {
    if (!result) {
      done(fail(net::toError(result.error()), "failed to execute request"));
      return;
    }
    TunnelAnswer answer;
    answer.status = static_cast<int>(result->status);
    for (auto& [name, value] : result->headers) answer.headers.try_emplace(canonicalHeaderName(name), value);
    answer.body = std::move(result->body);
    done(std::move(answer));
  });
}

std::size_t tunnelAnswerClass(int status, bool exchangeFailed) {
  if (exchangeFailed || status < 200 || status > 599) return kTunnelAnswerClasses.size() - 1;
  return static_cast<std::size_t>(status / 100 - 2);
}

void resolveTunnelRequest(const TunnelDeps& deps, const Context& ctx, const std::string& logPrefix,
                          const TunnelRequest& request, std::function<void(TunnelAnswer)> done) {
  auto finish = [logPrefix, counters = deps.counters, done = std::move(done)](TunnelAnswer answer,
                                                                              bool exchangeFailed = false) {
    if (answer.status >= 400) {
      log::info("📥 {}: Response body (Status={}): {}", logPrefix, answer.status, text::escapeForLog(truncateBody(answer.body)));
    }
    if (counters != nullptr) counters->count(answer.status, exchangeFailed);
    done(std::move(answer));
  };
  if (deps.miners && deps.localRoute) {
    if (auto local = deps.localRoute(request.method, request.path, request.body)) {
      finish(jsonAnswer(local->status, std::move(local->body)));
      return;
    }
  }
  if (!deps.miners) {
    log::info("❌ {}: ASICService is nil", logPrefix);
    finish(jsonAnswer(500, jsonError("ASICService not available")));
    return;
  }
  if (!isSafeMinerPath(minerPath(request.path))) {
    log::info("❌ {}: Refused path for MAC {}: {}", logPrefix, text::escapeForLog(request.mac), text::escapeForLog(request.path));
    finish(jsonAnswer(400, jsonError("Invalid path: " + request.path)));
    return;
  }
  // A CR or LF would end the header early and let the rest pass as headers of their own.
  for (const auto& [name, value] : request.headers) {
    if (!isHttpToken(name) || !text::isSafeHeaderValue(value)) {
      log::info("❌ {}: Refused header for MAC {}: {}", logPrefix, text::escapeForLog(request.mac), text::escapeForLog(name));
      finish(jsonAnswer(400, jsonError("Invalid header: " + name)));
      return;
    }
  }
  const std::string ip = deps.miners->GetIPByMAC(request.mac);
  if (ip.empty()) {
    log::info("❌ {}: MAC {} not found", logPrefix, text::escapeForLog(request.mac));
    finish(jsonAnswer(404, jsonError("ASIC MAC " + request.mac + " not found")));
    return;
  }
  performHTTPRequestToASIC(*deps.miners, ctx, ip, request,
                           [logPrefix, finish = std::move(finish)](Result<TunnelAnswer> result) mutable {
                             if (!result) {
                               log::info("❌ {}: HTTP request failed: {}", logPrefix, text::escapeForLog(result.error().message));
                               finish(jsonAnswer(502, jsonError("Failed to execute request: " + result.error().message)),
                                      true);
                               return;
                             }
                             log::info("✅ {}: HTTP request completed, Status={}", logPrefix, result->status);
                             finish(std::move(*result));
                           });
}

namespace {

// What follows the send of an answer: a stream that cannot send is given up; an API stream
// that answered counts as used (idle removal goes by that). The stream is still there when
// this runs: it waits for the end of its call, and every queued send is reported before that.
Stream::SendDone answerSent(Stream& stream, std::string prefix, std::string id, bool markReady) {
  return [&stream, prefix = std::move(prefix), id = std::move(id), markReady](const Result<>& sent) {
    if (!sent) {
      log::info("❌ {}: Failed to send response: {}", prefix, sent.error().message);
      stream.MarkUnhealthy();
      return;
    }
    log::info("📤 {}: Response sent for request {}", prefix, id);
    if (markReady) stream.MarkReady();
  };
}

// An answer into either kind of response message: status, one value per header, body.
template <typename Response>
void fillResponse(Response& out, TunnelAnswer answer) {
  out.set_status_code(answer.status);
  for (auto& [name, value] : answer.headers) (*out.mutable_headers())[name] = value;
  out.set_body(std::move(answer.body));
}

}  // namespace

void handleControlHTTPRequest(Stream& stream, const proto::HttpRequestWithId& request) {
  const auto& http = request.http_request();
  const std::string prefix = "Control stream " + stream.id();
  log::info("📥 {}: Processing HTTP request ID={}, MAC={}, Method={}, Path={}", prefix, text::escapeForLog(request.request_id()),
            text::escapeForLog(http.mac()), text::escapeForLog(http.method()), text::escapeForLog(http.path()));
  TunnelRequest tunnel{http.mac(), http.method(), http.path(), {http.headers().begin(), http.headers().end()},
                       http.body()};
  stream.startWork(tunnel, prefix, [prefix, id = request.request_id()](Stream& live, TunnelAnswer answer) {
    proto::AgentMessage message;
    auto* out = message.mutable_http_response();
    out->set_request_id(id);
    fillResponse(*out->mutable_http_response(), std::move(answer));
    live.sendQueued(std::move(message), answerSent(live, prefix, id, false));
  });
}

void handleAPIHTTPRequest(Stream& stream, const proto::APIMessage& message) {
  const auto& http = message.http_request();
  const std::string prefix = "API stream " + stream.id();
  log::info("📥 {}: HTTP request ID={}, MAC={}, Method={}, Path={}", prefix, text::escapeForLog(message.request_id()),
            text::escapeForLog(http.target_mac()), text::escapeForLog(http.method()), text::escapeForLog(http.path()));
  TunnelRequest tunnel{http.target_mac(), http.method(), http.path(), {http.headers().begin(), http.headers().end()},
                       http.body()};
  stream.startWork(tunnel, prefix,
                   [prefix, streamId = message.stream_id(), id = message.request_id()](Stream& live,
                                                                                       TunnelAnswer answer) {
                     proto::APIMessage reply;
                     reply.set_stream_id(streamId);
                     reply.set_request_id(id);
                     reply.set_timestamp(unixMillis());
                     fillResponse(*reply.mutable_http_response(), std::move(answer));
                     live.sendQueued(std::move(reply), answerSent(live, prefix, id, true));
                   });
}

}  // namespace talvane::cloud
