#include "cloud/ws_relay.h"
#include "net/url.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "cloud/stream.h"
#include "cloud/tunnel.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/websocket_close.h"
#include "streaming.pb.h"

namespace talvane::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Where the miner at ip is reached: the gateway's own miner URL ("http://<host>[:port]<path>")
// decides host and port, so the WebSocket goes wherever the miner's HTTP API is.
struct MinerEndpoint {
  std::string host;
  std::uint16_t port = 80;
};

Result<MinerEndpoint> minerEndpoint(const MinerGateway& miners, const std::string& ip, const std::string& path) {
  const std::string url = miners.minerRequest("GET", ip, path).url;
  constexpr std::string_view kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return failf("unsupported miner URL scheme for {}", ip);
  const std::string_view authority = *net::urlAuthority(url);
  const auto parts = net::splitAuthority(authority);
  if (!parts || parts->host.empty()) return failf("invalid miner address \"{}\"", authority);
  MinerEndpoint endpoint{std::string(parts->host), 80};
  if (parts->hasPort) {
    const auto port = net::parsePort(parts->port);
    if (!port) return failf("invalid miner port \"{}\"", parts->port);
    endpoint.port = *port;
  }
  return endpoint;
}

// The miner said goodbye properly (1000 normal closure, 1001 going away) or the connection
// simply ended: nothing worth an error line.
bool normalEnd(const beast::error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) return reason.code == websocket::close_code::normal ||
                                             reason.code == websocket::close_code::going_away;
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

void logEscaped(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::info("❌ WebSocket relay task failed: {}", e.what());
  } catch (...) {
    log::info("❌ WebSocket relay task failed");
  }
}

}  // namespace

using RelayExecutor = asio::strand<asio::io_context::executor_type>;

// One miner connection. Touched only on the relay's strand.
struct Tunnel {
  Tunnel(const RelayExecutor& ex, std::string id, std::string minerMAC)
      : ws(ex), requestId(std::move(id)), mac(std::move(minerMAC)) {}

  websocket::stream<beast::tcp_stream> ws;
  const std::string requestId;
  const std::string mac;
  std::deque<std::string> outbox;  // data frames not yet written, in arrival order
  bool writing = false;            // a writer coroutine owns the outbox
  bool closed = false;             // closed by the agent: the service's eof, a failed write, the stream closing

  // Drops the connection without a closing handshake; pending reads and writes end at once.
  void close() {
    if (closed) return;
    closed = true;
    // The outbox stays until the writer is done with it: a write in flight may still read its
    // message while it is being aborted.
    beast::get_lowest_layer(ws).close();
  }
};

struct WsRelay::Impl {
  explicit Impl(Stream& s)
      : stream(s),
        prefix("Control stream " + s.id()),
        ownIo(s.tunnelDeps().io ? nullptr : std::make_unique<asio::io_context>(1)),
        io(s.tunnelDeps().io ? *s.tunnelDeps().io : *ownIo),
        strand(asio::make_strand(io)) {}

  Stream& stream;
  const std::string prefix;

  // Only for a stream given no I/O threads: declared first, destroyed after every socket below.
  const std::unique_ptr<asio::io_context> ownIo;
  asio::io_context& io;
  // Everything of the relay runs here, one handler at a time, whichever I/O thread runs it.
  const RelayExecutor strand;

  std::mutex mu;  // guards what follows
  std::condition_variable idle;
  int pending = 0;  // handlers and coroutines not yet finished: each may touch this relay
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;  // own thread only
  std::thread thread;                                                              // own thread only
  bool closing = false;

  // Counts what is about to be handed to the strand; finished() when it is over.
  void started() {
    std::lock_guard lock(mu);
    ++pending;
  }
  void finished() {
    std::lock_guard lock(mu);
    if (--pending == 0) idle.notify_all();
  }
  // A coroutine on the strand, counted until it has ended.
  template <typename Awaitable>
  void spawn(Awaitable coroutine) {
    started();
    asio::co_spawn(strand, std::move(coroutine), [this](std::exception_ptr error) {
      logEscaped(error);
      finished();
    });
  }

  // Strand only.
  struct FrameQueue {
    std::deque<proto::WsFrameWithId> frames;
    bool running = false;
  };
  std::unordered_map<std::string, FrameQueue> queues;                        // by request ID
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> asicWebSockets;  // open tunnels by request ID
  std::set<std::shared_ptr<Tunnel>> live;                                    // opening or open

  bool isClosing() {
    std::lock_guard lock(mu);
    return closing;
  }

  void run() {
    // A handler that throws must not take the thread (and with it every tunnel) down.
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log::info("❌ {}: WebSocket relay error: {}", prefix, e.what());
      }
    }
  }

  // Product decision: the frames of one tunnel are handled strictly in the order they arrived.
  // A data frame that comes while its tunnel is still opening waits for the opening instead
  // of being taken for another opening frame; tunnels with other IDs are not held back.
  void enqueue(proto::WsFrameWithId frame) {
    const std::string id = frame.request_id();
    auto& queue = queues[id];
    queue.frames.push_back(std::move(frame));
    if (queue.running) return;
    queue.running = true;
    spawn(drain(id));
  }

  asio::awaitable<void> drain(std::string id) {
    for (;;) {
      auto it = queues.find(id);
      if (it->second.frames.empty()) {
        queues.erase(it);
        co_return;
      }
      proto::WsFrameWithId frame = std::move(it->second.frames.front());
      it->second.frames.pop_front();
      co_await handleControlWSFrame(std::move(frame));
    }
  }

  // Queued behind whatever the tunnel sent before; a stream that cannot send has nobody left to
  // tell, so the outcome is not awaited.
  void sendCloseNotice(const std::string& requestId, const std::string& mac) {
    proto::AgentMessage notice;
    auto* frame = notice.mutable_ws_frame();
    frame->set_request_id(requestId);
    frame->mutable_ws_frame()->set_mac(mac);
    frame->mutable_ws_frame()->set_eof(true);
    stream.sendQueued(std::move(notice), nullptr);
  }

  // One message onto the stream's send queue, resumed on the relay's strand once it is written
  // or has failed. No I/O thread ever waits for the service: while one tunnel waits for
  // its message to leave, the others go on.
  template <typename Token>
  auto sendToService(proto::AgentMessage message, Token&& token) {
    return asio::async_initiate<Token, void(Result<>)>(
        [this](auto handler, proto::AgentMessage out) {
          // The stream's callback is copyable; the coroutine's handler is not.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          stream.sendQueued(std::move(out), [this, shared](const Result<>& sent) {
            // Runs on the completion thread, or at once on a closed stream: either way the
            // coroutine goes on on the strand.
            asio::post(strand, [shared, sent]() mutable { std::move(*shared)(sent); });
          });
        },
        token, std::move(message));
  }

  // Removes the tunnel's entry unless the ID already names another connection.
  void forget(const std::shared_ptr<Tunnel>& tunnel) {
    auto it = asicWebSockets.find(tunnel->requestId);
    if (it != asicWebSockets.end() && it->second == tunnel) asicWebSockets.erase(it);
  }

  asio::awaitable<void> handleControlWSFrame(proto::WsFrameWithId frame) {
    const std::string& id = frame.request_id();
    const auto& ws = frame.ws_frame();
    log::info("📥 {}: Processing WS frame ID={}, MAC={}, DataLen={}, EOF={}", prefix, text::escapeForLog(id), text::escapeForLog(ws.mac()),
              ws.data().size(), ws.eof());

    if (ws.eof()) {
      auto it = asicWebSockets.find(id);
      if (it == asicWebSockets.end()) co_return;
      auto tunnel = it->second;
      asicWebSockets.erase(it);
      // The reader sees its read fail, ends and sends the tunnel's close notice.
      tunnel->close();
      log::info("🔌 {}: Closed WebSocket connection for request {}", prefix, text::escapeForLog(id));
      co_return;
    }

    if (auto it = asicWebSockets.find(id); it != asicWebSockets.end()) {
      if (!ws.data().empty()) write(it->second, ws.data());
      co_return;
    }

    co_await open(id, ws.mac(), ws.data());
  }

  // The opening frame: every way it can fail ends in exactly one close notice and, unless the
  // miner is known and the path is safe, no miner is contacted.
  asio::awaitable<void> open(const std::string& id, const std::string& mac, const std::string& data) {
    // Checked without a wait before the tunnel is listed in `live`, so a concurrent shutdown
    // either refuses it here or finds it there.
    if (isClosing()) co_return;  // the stream is closed: nobody to tell and nothing to open
    MinerGateway* miners = stream.tunnelDeps().miners;
    if (!miners) {
      log::info("❌ {}: ASICService is nil", prefix);
      sendCloseNotice(id, mac);
      co_return;
    }
    const std::string ip = miners->GetIPByMAC(mac);
    if (ip.empty()) {
      log::info("❌ {}: MAC {} not found", prefix, text::escapeForLog(mac));
      sendCloseNotice(id, mac);
      co_return;
    }
    std::string path(kDefaultMinerWebSocketPath);
    if (!data.empty()) {
      path = data;
      log::info("📝 {}: Using path from first frame: {}", prefix, text::escapeForLog(path));
    }
    // Product decision: the path is appended to the miner's address, so one that could name
    // another host or port is refused before any connection is made.
    if (!isSafeMinerPath(path)) {
      log::info("❌ {}: Refused WebSocket path for MAC {}: {}", prefix, text::escapeForLog(mac), text::escapeForLog(path));
      sendCloseNotice(id, mac);
      co_return;
    }
    const std::string url = "ws://" + ip + path;
    log::info("🔌 {}: Connecting to WebSocket: {}", prefix, url);

    auto tunnel = std::make_shared<Tunnel>(strand, id, mac);
    live.insert(tunnel);
    Result<> dialed = co_await dial(*tunnel, *miners, ip, path);
    if (!dialed) {
      live.erase(tunnel);
      tunnel->close();
      log::info("❌ {}: Error connecting to WebSocket {}: {}", prefix, url, dialed.error().message);
      sendCloseNotice(id, mac);
      co_return;
    }
    asicWebSockets[id] = tunnel;
    spawn(readFromASICWebSocket(tunnel));
    log::info("✅ {}: WebSocket connection established for request {}", prefix, text::escapeForLog(id));
  }

  // Connect and opening handshake within one 10 s limit; the only extra handshake header is
  // the agent's key.
  asio::awaitable<Result<>> dial(Tunnel& tunnel, const MinerGateway& miners, const std::string& ip,
                                 const std::string& path) {
    auto endpoint = minerEndpoint(miners, ip, path);
    if (!endpoint) co_return tl::unexpected(endpoint.error());
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(endpoint->host, ec);
    if (ec) co_return failf("invalid miner address \"{}\"", endpoint->host);

    auto& layer = beast::get_lowest_layer(tunnel.ws);
    layer.expires_after(kMinerWebSocketHandshakeLimit);
    auto [connected] = co_await layer.async_connect(tcp::endpoint(address, endpoint->port), kTok);
    if (connected) co_return fail(connected.message());

    const std::string key = miners.apiKey();
    tunnel.ws.set_option(websocket::stream_base::decorator([key](websocket::request_type& request) {
      request.erase(beast::http::field::user_agent);
      if (!key.empty()) request.set("x-api-key", key);
    }));
    const std::string host = endpoint->port == 80 ? endpoint->host : fmt::format("{}:{}", endpoint->host, endpoint->port);
    auto [shook] = co_await tunnel.ws.async_handshake(host, path, kTok);
    if (shook) co_return fail(shook.message());

    // Open tunnels have no time limit of their own; the limit now only bounds the reply to a
    // miner's close frame.
    layer.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kMinerWebSocketHandshakeLimit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    tunnel.ws.set_option(timeouts);
    co_return Result<>{};
  }

  // Data from the service, one binary message per frame. Writes to one miner are serialised
  // through the tunnel's outbox.
  void write(const std::shared_ptr<Tunnel>& tunnel, const std::string& data) {
    if (tunnel->closed) return;
    tunnel->outbox.push_back(data);
    if (tunnel->writing) return;
    tunnel->writing = true;
    spawn(writer(tunnel));
  }

  asio::awaitable<void> writer(std::shared_ptr<Tunnel> tunnel) {
    while (!tunnel->closed && !tunnel->outbox.empty()) {
      tunnel->ws.binary(true);
      auto [ec, n] = co_await tunnel->ws.async_write(asio::buffer(tunnel->outbox.front()), kTok);
      if (ec) {
        if (!tunnel->closed) {
          log::info("❌ {}: Error writing to WebSocket for request {}: {}", prefix, text::escapeForLog(tunnel->requestId),
                    ec.message());
          // Product decision: the reader ends on the closed connection and sends the tunnel's
          // one close notice; a second one from here would tell the service twice.
          forget(tunnel);
          tunnel->close();
        }
        break;
      }
      tunnel->outbox.pop_front();
    }
    if (tunnel->closed) tunnel->outbox.clear();
    tunnel->writing = false;
  }

  asio::awaitable<void> readFromASICWebSocket(std::shared_ptr<Tunnel> tunnel) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await tunnel->ws.async_read(buffer, kTok);
      if (ec) {
        // A connection the agent closed itself (eof from the service, a failed write, the
        // stream closing) ends without an error line: the cause was logged where it happened.
        if (!tunnel->closed && !normalEnd(ec, tunnel->ws.reason())) {
          const std::string why = ec == websocket::error::closed ? net::closeText(tunnel->ws.reason()) : ec.message();
          log::info("❌ {}: Error reading from WebSocket for request {}: {}", prefix, text::escapeForLog(tunnel->requestId), why);
        }
        break;
      }
      proto::AgentMessage message;
      auto* frame = message.mutable_ws_frame();
      frame->set_request_id(tunnel->requestId);
      frame->mutable_ws_frame()->set_mac(tunnel->mac);
      frame->mutable_ws_frame()->set_data(beast::buffers_to_string(buffer.data()));
      frame->mutable_ws_frame()->set_eof(false);
      buffer.consume(buffer.size());
      // Awaited before the next read: frames of one tunnel leave in order, and a service that
      // does not take them holds back only this tunnel's miner.
      if (auto sent = co_await sendToService(std::move(message), asio::use_awaitable); !sent) {
        log::info("❌ {}: Error sending WS frame to OVRA-API for request {}: {}", prefix, text::escapeForLog(tunnel->requestId),
                  sent.error().message);
        break;
      }
    }
    tunnel->close();
    forget(tunnel);
    live.erase(tunnel);
    // Product decision: this is the one close notice of an opened tunnel, however it ended.
    sendCloseNotice(tunnel->requestId, tunnel->mac);
    log::info("🔌 {}: WebSocket reader stopped for request {}", prefix, text::escapeForLog(tunnel->requestId));
  }
};

WsRelay::WsRelay(Stream& stream) : impl_(std::make_unique<Impl>(stream)) {}

WsRelay::~WsRelay() {
  shutdown();
  std::thread thread;
  {
    // Every connection was closed by shutdown, so the coroutines end promptly; the ones waiting
    // for the service resume once the stream's call has ended, which the stream waits for first.
    std::unique_lock lock(impl_->mu);
    impl_->idle.wait(lock, [&] { return impl_->pending == 0; });
    impl_->work.reset();
    thread = std::move(impl_->thread);
  }
  if (thread.joinable()) thread.join();
}

void WsRelay::dispatch(const proto::WsFrameWithId& frame) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return;
    if (impl_->ownIo && !impl_->thread.joinable()) {
      // Started with the first frame: most Control streams never carry a tunnel.
      impl_->work.emplace(impl_->ownIo->get_executor());
      impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    }
    ++impl_->pending;
  }
  asio::post(impl_->strand, [impl = impl_.get(), copy = proto::WsFrameWithId(frame)]() mutable {
    impl->enqueue(std::move(copy));
    impl->finished();
  });
}

// Product decision: tunnels belong to the Control stream that opened them, and closing the
// stream closes them; nothing would carry their data any more.
void WsRelay::shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return;
    impl_->closing = true;
    if (impl_->pending == 0) return;  // nothing was ever opened, or all of it has ended
    ++impl_->pending;
  }
  asio::post(impl_->strand, [impl = impl_.get()] {
    // Copied: each reader removes its tunnel from `live` as it ends, though not before this
    // handler returns.
    const auto tunnels = impl->live;
    for (const auto& tunnel : tunnels) tunnel->close();
    impl->finished();
  });
}

}  // namespace talvane::cloud
