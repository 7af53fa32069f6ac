// Networking of the simulated miners: one listener per miner address, one coroutine per
// connection, all on a small io thread pool. The answers come from MinerDevice.
#include "fakes/miner_farm.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#endif

#include "fakes/loopback_server.h"
#include "fakes/miner_device.h"
#include "fakes/multipart_reader.h"

namespace talvane::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Returns 0 when the limit cannot be read or the platform has no such call. A raise that is
// refused is no error: the soft limit already in force comes back instead.
std::uint64_t raiseOpenFileLimit() {
#if defined(__unix__) || defined(__APPLE__)
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // Only a successful call updates lim, so the value returned below is the one in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
#else
  return 0;
#endif
}

namespace {

// Makes an awaited operation return a tuple starting with the error code instead of throwing, so a
// caller has to look at that code itself.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 32 * 1024;
// Applies to ordinary requests, whose body is held in memory. Firmware uploads are streamed and
// not held to it.
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
constexpr std::size_t kUploadChunk = 64 * 1024;
constexpr std::string_view kUploadPath = "/api/v1/firmware/update";
constexpr std::string_view kServerName = "tarko-httpd";

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for a negative value, which a plain char above
  // 0x7F can have.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Completion of detached coroutines: a failing connection must never take an io thread down.
void ignoreResult(std::exception_ptr) {}

// State of one logs WebSocket, shared by its reader (serveWebSocket) and its writer (logWriter).
// Beast allows one read and one write at a time, so the reader never sends: it queues messages or
// sets closing, then cancels the timer to wake the writer.
struct LogSession : std::enable_shared_from_this<LogSession> {
  explicit LogSession(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()) {}

  // Everything below is touched only on the connection's strand.
  websocket::stream<tcp::socket> ws;
  asio::steady_timer wake;  // the writer sleeps on it; cancelled to wake it
  std::deque<std::pair<std::string, bool>> outbox;  // message, is text
  // The writer acts on this only once the outbox is empty, so messages queued earlier still go out
  // before the close frame.
  bool closing = false;
  std::uint16_t closeCode = 1000;
  // Set when the reader ends, so that the writer leaves its loop at its next check.
  bool done = false;

  // May be called from another thread: it only posts to the connection's executor, and the
  // captured shared_ptr keeps the session alive until the handler has run. The close frame itself
  // is sent by logWriter.
  void requestClose(std::uint16_t code) {
    asio::post(ws.get_executor(), [self = shared_from_this(), code] {
      // The first close wins: a request with 1001 after one with 1000 still closes with 1000.
      if (!self->closing) {
        self->closing = true;
        self->closeCode = code;
      }
      self->wake.cancel();
    });
  }
};

struct MinerNode;
asio::awaitable<void> serveConnection(std::shared_ptr<MinerNode> node, tcp::socket socket);

// One simulated miner: the device that decides the answers, the listener that accepts connections
// and the open log sessions. The farm's map and each connection coroutine share ownership, so a
// removed miner lives on until its last connection has finished.
struct MinerNode : std::enable_shared_from_this<MinerNode> {
  // The accept callback calls shared_from_this, which works only once a shared_ptr owns the node.
  // Build nodes with make_shared and accept nothing before startListening.
  MinerNode(asio::io_context& io, MinerSpec spec, std::uint16_t listenPort, MinerKind minerKind,
            std::pair<std::chrono::milliseconds, std::chrono::milliseconds> delaySpread = {})
      : executor(io.get_executor()),
        device(spec),
        kind(minerKind),
        answerDelay(delaySpread),
        listener(io, {.address = spec.ip, .port = listenPort}, [this](tcp::socket socket) {
          // Counted on accept, before a byte is read, so a connection that never sends a request
          // counts too.
          device.noteConnection();
          // Fetched before the co_spawn call, because the order in which arguments are evaluated
          // is unspecified and the socket is moved in one of them.
          auto executor = socket.get_executor();
          asio::co_spawn(executor, serveConnection(shared_from_this(), std::move(socket)), ignoreResult);
        }) {}

  // Runs the reboot wait, which has to outlast the connection that brought the upload.
  asio::io_context::executor_type executor;
  detail::MinerDevice device;
  MinerKind kind;
  std::pair<std::chrono::milliseconds, std::chrono::milliseconds> answerDelay;  // min, max
  Listener listener;  // its port is fixed once the first bind chose it
  // Atomic because remove() sets it on the caller's thread while a reboot coroutine reads it on an
  // io thread.
  std::atomic<bool> removed{false};  // a reboot that ends after removal leaves it closed

  std::mutex sessionsMu;
  // Weak, so that being listed here does not keep a finished session and its socket alive.
  std::vector<std::weak_ptr<LogSession>> sessions;

  void addSession(const std::shared_ptr<LogSession>& s) {
    std::lock_guard lk(sessionsMu);
    // Ended sessions are swept out on each add, which keeps the list from growing with the number
    // of sessions ever opened.
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(s);
  }

  // Only posts the close requests, so the lock is never held across network traffic.
  void closeSessions(std::uint16_t code) {
    std::lock_guard lk(sessionsMu);
    for (const auto& w : sessions) {
      if (auto s = w.lock()) s->requestClose(code);
    }
  }

  // Call it after startListening: with a configured port of 0 the real port is known only once the
  // bind has chosen it.
  MinerHandle handle() const { return MinerHandle{device.ip(), listener.port(), device.mac(), kind}; }

  // This answer's share of the LAN's latency.
  std::chrono::milliseconds drawAnswerDelay() const {
    const auto [low, high] = answerDelay;
    // Equal or reversed bounds give the lower one, which also keeps the distribution below from
    // getting a minimum above its maximum, which is undefined.
    if (high <= low) return low;
    // One generator per thread, so io threads draw without a lock. Both ends are possible results:
    // 5 and 20 give 5 to 20 ms.
    thread_local std::minstd_rand random{std::random_device{}()};
    return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(low.count(), high.count())(random));
  }

  // Binds the miner's address and starts accepting.
  void startListening() {
    if (const auto ec = listener.start()) {
      throw std::runtime_error(fmt::format("miner {}:{}: {}", listener.address(), listener.port(), ec.message()));
    }
  }
};

void resetConnection(tcp::socket& socket) {
  boost::system::error_code ec;
  // Lingering with a zero timeout makes close() abort the connection with an RST instead of the
  // usual orderly FIN. The option must therefore be set before the close.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

asio::awaitable<void> waitFor(std::chrono::milliseconds delay) {
  // Zero and negative delays return without creating a timer, so callers can pass unset delays
  // freely.
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kTok);
}

// Reads and discards until the peer goes away: a miner that accepted and never answers.
asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<char, 4096> sink;
  for (;;) {
    // The bytes are dropped, but reading on is how the coroutine notices that the peer closed or
    // reset the connection.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTok);
    if (ec) co_return;
  }
}

// A miner that took a file: it may run the new version at once, or go offline (refusing, or
// silent) for a while and come back, or never come back.
void carryOutInstall(const std::shared_ptr<MinerNode>& node, const detail::InstallPlan& plan) {
  // No offline phase here: the version changes at once, and an empty plan.version leaves the
  // current one in place.
  if (plan.mode == AfterInstall::Stay) {
    if (!plan.version.empty()) node->device.update([&](MinerSpec& s) { s.fwVersion = plan.version; });
    return;
  }
  // Two ways to be offline: with the flag set the listener stays open and serveConnection drains
  // what it reads, while a stopped listener has new connections refused.
  if (plan.silent) {
    node->device.setRebooting(true);
  } else {
    node->listener.stop();
  }
  if (plan.mode == AfterInstall::NeverBack) return;
  // Spawned on the node's executor because the calling connection is about to end. The lambda
  // copies plan, which refers into the caller's reply, and holds the node alive during the wait.
  asio::co_spawn(
      node->executor,
      [node, plan]() -> asio::awaitable<void> {
        co_await waitFor(plan.rebootFor);
        // The miner may have been removed from the farm while it was rebooting; its address must
        // then stay closed.
        if (node->removed) co_return;
        // Set before the miner answers again, so the first client after the reboot already sees
        // the new version.
        if (!plan.version.empty()) node->device.update([&](MinerSpec& s) { s.fwVersion = plan.version; });
        node->device.setRebooting(false);
        node->startListening();
      },
      ignoreResult);
}

// Writes one answer; the head is formatted into a fixed buffer (no allocation), the body is
// sent from wherever it lives (often a pre-rendered document shared by every request).
asio::awaitable<bool> writeReply(tcp::socket& socket, const detail::Reply& reply, bool keepAlive) {
  std::array<char, 320> head;
  const std::string_view body = reply.bodyView();
  const auto out = fmt::format_to_n(head.data(), head.size(),
                                    "HTTP/1.1 {} {}\r\nServer: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: {}\r\n\r\n",
                                    reply.status, detail::reasonPhrase(reply.status), kServerName, reply.contentType,
                                    body.size(), keepAlive ? "keep-alive" : "close");
  // format_to_n reports the length the whole text would have had, so it is capped at the array
  // size to keep the buffer from reading past the end. The body is only a view: reply must stay
  // alive until the write completes.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), std::min(out.size, head.size())), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(socket, buffers, kTok);
  co_return !ec;
}

// Half an answer, then a reset: the peer sees a head that promises more than ever arrives.
asio::awaitable<void> writeHalfThenReset(tcp::socket& socket, const detail::Reply& reply) {
  std::array<char, 320> head;
  const std::string_view body = reply.bodyView();
  const auto out = fmt::format_to_n(head.data(), head.size(),
                                    "HTTP/1.1 {} {}\r\nServer: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                    reply.status, detail::reasonPhrase(reply.status), kServerName, reply.contentType,
                                    body.size());
  // The head announced the full body.size(). For a body of 101 bytes it promises 101 and 50 are
  // written.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), std::min(out.size, head.size())),
                                                  asio::buffer(body.substr(0, body.size() / 2))};
  // The result is not looked at, since the connection is reset whether or not the write succeeded.
  co_await asio::async_write(socket, buffers, kTok);
  resetConnection(socket);
}

// A valid identity document of the requested size, made up as it is written: the MAC comes
// first and a padding string fills the rest from one shared buffer, so the farm allocates
// nothing per byte and stops as soon as the peer stops reading.
asio::awaitable<void> writeHugeBody(MinerNode& node, tcp::socket& socket, std::uint64_t total) {
  static const std::string kPadding(64 * 1024, 'x');
  const std::string prefix = fmt::format(R"({{"system":{{"network_status":{{"mac":"{}"}}}},"padding":")", node.device.mac());
  const std::string_view suffix = "\"}";
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nServer: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      kServerName, total);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTok); ec) co_return;
  // Bytes still owed under the Content-Length sent above; the three parts of the document all draw
  // on it.
  std::uint64_t left = total;
  auto send = [&](std::string_view piece) -> asio::awaitable<bool> {
    // Cutting to what is left keeps the body at exactly total bytes even when the document does
    // not fit. With a total of 10, ten bytes of the prefix go out, the padding loop is skipped and
    // the suffix shrinks to nothing.
    piece = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left)));
    if (piece.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece), kTok);
    // Subtracted and recorded before the error is returned, so a write that failed part-way still
    // counts the bytes it managed.
    left -= n;
    node.device.recordHugeBodyBytes(n);
    co_return !ec;
  };
  if (!co_await send(prefix)) co_return;
  // Leaves exactly the two suffix bytes. With 70000 left, a piece of 65536 goes out, then one of
  // 4462, and 2 remain.
  while (left > suffix.size()) {
    const auto piece = std::string_view(kPadding).substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(kPadding.size(), left - suffix.size())));
    if (!co_await send(piece)) co_return;
  }
  if (!co_await send(suffix)) co_return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Sole sender on the session once the handshake is done. Each pass does one thing, in this order:
// send a queued message, close if asked, queue a log line that is due, or sleep until the next
// one.
asio::awaitable<void> logWriter(std::shared_ptr<MinerNode> node, std::shared_ptr<LogSession> s) {
  // Read once per session, so a changed interval reaches only sessions opened later.
  const auto interval = node->device.logInterval();
  // Starting at the present moment makes the first line due immediately.
  auto next = std::chrono::steady_clock::now();
  std::uint64_t seq = 0;
  while (!s->done) {
    if (!s->outbox.empty()) {
      // Moved out of the queue into this frame, because the write needs the bytes to stay put
      // while the reader may add to the outbox.
      auto [message, text] = std::move(s->outbox.front());
      s->outbox.pop_front();
      // The frame type sticks to the stream, so it is set for each message: an echo may be binary
      // while the next log line is text.
      s->ws.text(text);
      auto [ec, n] = co_await s->ws.async_write(asio::buffer(message), kTok);
      if (ec) break;
      continue;
    }
    if (s->closing) {
      co_await s->ws.async_close(websocket::close_reason(s->closeCode), kTok);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      s->outbox.emplace_back(node->device.logLine(++seq), true);
      // Advanced from the schedule and not from the current time, so small delays do not add up.
      next += interval;
      // With an interval of 250 ms, a line due at 1000 but reached at 2000 would put the next at
      // 1250, already past, so it moves to 2250.
      if (next < now) next = now + interval;  // no burst after a stall
      continue;
    }
    s->wake.expires_at(next);
    // Expiry and cancellation are treated alike: the loop goes round and looks at the state again.
    co_await s->wake.async_wait(kTok);
  }
  s->done = true;
}

// Handles a connection from its upgrade request to its end. A refused handshake gets a plain HTTP
// answer; an accepted one becomes a LogSession, with this coroutine as its reader and logWriter
// spawned beside it.
asio::awaitable<void> serveWebSocket(std::shared_ptr<MinerNode> node, tcp::socket socket,
                                     http::request<http::empty_body> request, detail::RequestHead head,
                                     FaultSpec fault) {
  if (auto refusal = node->device.admitLogs(std::move(head), fault)) {
    co_await waitFor(fault.delay);
    co_await writeReply(socket, *refusal, false);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  auto s = std::make_shared<LogSession>(std::move(socket));
  // Sets Beast's server timeouts, so a peer that vanishes without closing does not hold the
  // session open forever.
  s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  s->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.set(http::field::server, kServerName); }));
  co_await waitFor(fault.delay);
  // The upgrade request was already read by serveConnection, so it is passed in here instead of
  // being read from the socket.
  auto [ec] = co_await s->ws.async_accept(request, kTok);
  if (ec) co_return;
  // Listed only after the handshake, so closeSessions cannot ask for a close frame on a stream
  // that is not open yet.
  node->addSession(s);
  // Uses the stream's own executor, which is what lets reader and writer share the session's
  // fields without a lock.
  asio::co_spawn(s->ws.get_executor(), logWriter(node, s), ignoreResult);

  beast::flat_buffer in;
  for (;;) {
    auto [rec, n] = co_await s->ws.async_read(in, kTok);
    if (rec) break;
    std::string message = beast::buffers_to_string(in.data());
    // The buffer is emptied after each message; otherwise the next read would append to this one.
    in.consume(in.size());
    const bool text = s->ws.got_text();
    node->device.recordLogMessage(message);
    // Only a text frame closes the session; a binary message with the same bytes is echoed.
    if (text && message == "close") {
      if (!s->closing) {
        s->closing = true;
        s->closeCode = 1000;
      }
    } else {
      s->outbox.emplace_back(std::move(message), text);  // echo, same kind
    }
    s->wake.cancel();
  }
  // The connection is over, so the writer is told to stop and woken in case it sleeps until its
  // next line.
  s->done = true;
  s->wake.cancel();
  node->device.recordLogSessionEnd();
}

// Serves one connection, one request per pass. The header is read first, since the fault and the
// path decide whether the body is read at all; then the device produces a reply, the delays are
// waited out and the answer is written. The loop goes on only after a complete answer on a
// keep-alive connection.
asio::awaitable<void> serveConnection(std::shared_ptr<MinerNode> node, tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Outlives the single request, because a read may already have taken in the start of the next
  // one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    // Body limits depend on the path and are set once the body is read; the parser's default
    // (1 MiB) would otherwise drop a larger request at its header.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kTok);
    // Also the normal end of a keep-alive connection, when the client closes it between requests.
    if (ec) co_return;

    // Checked for each request, so a connection opened before the reboot falls silent as well.
    if (node->device.rebooting()) {
      co_await drain(socket);
      co_return;
    }
    auto& message = parser.get();
    detail::RequestHead head{std::string(message.method_string()), std::string(message.target()), {}};
    head.headers.reserve(8);
    for (const auto& field : message) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Taken once per request: a fault switched while this one is being served applies from the
    // next.
    const FaultSpec fault = node->device.faultFor(head.path());

    if (fault.mode == Fault::Hang) {
      // Recorded before the wait, so a test can see the request while it is still hanging.
      node->device.recordUnanswered(std::move(head));
      co_await drain(socket);
      co_return;
    }
    if (fault.mode == Fault::Reset) {
      node->device.recordUnanswered(std::move(head));
      resetConnection(socket);
      co_return;
    }
    // Comes after Hang and Reset, so those faults hit WebSocket handshakes too. The socket moves
    // into the session and the connection never returns to plain HTTP.
    if (websocket::is_upgrade(message)) {
      co_await serveWebSocket(node, std::move(socket), parser.release(), std::move(head), fault);
      co_return;
    }

    // Read these now: message refers into parser, which is moved into a body parser further down.
    const bool keepAlive = message.keep_alive();
    const bool hasBody = !parser.is_done();
    const bool expectContinue = iequals(message[http::field::expect], "100-continue");
    // Such a client may hold its body back until this interim answer arrives, so it has to go out
    // before the body is read.
    if (hasBody && expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTok);
      if (wec) co_return;
    }

    // An upload is in progress from its head until its answer goes out (or its connection
    // ends): a second one arriving meanwhile reaches a miner that may be installing the first.
    struct UploadInProgress {
      detail::MinerDevice& device;
      explicit UploadInProgress(detail::MinerDevice& d) : device(d) { device.beginUpload(); }
      // Runs on each way out of the request, including a coroutine destroyed while suspended, so
      // beginUpload is always matched.
      ~UploadInProgress() { device.endUpload(); }
      UploadInProgress(const UploadInProgress&) = delete;
      UploadInProgress& operator=(const UploadInProgress&) = delete;
    };
    // Optional so that the upload can be ended before this scope does; resetting it twice is
    // harmless.
    std::optional<UploadInProgress> uploading;
    detail::Reply reply;
    if (head.method == "POST" && head.path() == kUploadPath) {
      uploading.emplace(node->device);
      UploadRecord upload;
      upload.expectContinue = expectContinue;
      upload.contentType = std::string(message[http::field::content_type]);
      upload.chunked = parser.chunked();
      if (const auto length = parser.content_length()) upload.contentLength = *length;
      MultipartReader multipart(multipartBoundary(upload.contentType));
      const detail::UploadPolicy policy = node->device.uploadPolicy();
      // A threshold of 0 turns the reset off. With resetChunkedOnly, an upload that states its
      // length goes through however large it is.
      const bool resets = policy.resetAfterBytes > 0 && (upload.chunked || !policy.resetChunkedOnly);

      // Continues from the parsed header with a body type that writes into a buffer supplied here.
      // From this point neither parser nor message may be used.
      http::request_parser<http::buffer_body> bodyParser(std::move(parser));
      // No limit is needed, as an upload passes through one fixed chunk whatever its size.
      bodyParser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto chunk = std::make_unique<char[]>(kUploadChunk);
      bool answered = true;
      while (!bodyParser.is_done()) {
        // Set again for each read, because the parser moves the pointer and shrinks the size as it
        // fills the chunk.
        bodyParser.get().body().data = chunk.get();
        bodyParser.get().body().size = kUploadChunk;
        auto [rec, rn] = co_await http::async_read(socket, buffer, bodyParser, kTok);
        // This code only says that the chunk is full, so it is cleared and the loop carries on.
        if (rec == http::error::need_buffer) rec = {};
        // After the read, size holds the unused room: 5536 left of 65536 means 60000 bytes
        // arrived.
        const std::size_t got = kUploadChunk - bodyParser.get().body().size;
        upload.bodyBytes += got;
        multipart.feed(std::string_view(chunk.get(), got));
        if (rec) {
          answered = false;
          break;
        }
        // Tested after whole chunks, so the count may overshoot: with full chunks, a threshold of
        // 100000 triggers at 131072.
        if (resets && upload.bodyBytes >= policy.resetAfterBytes) {
          upload.reset = true;
          answered = false;
          break;
        }
      }
      upload.complete = multipart.complete();
      for (const auto& part : multipart.parts()) {
        upload.partNames.push_back(part.name);
        // The first part named "file" is the one recorded; later ones add only their names to
        // partNames.
        if (part.name == "file" && upload.fileName.empty() && upload.fileSha256.empty()) {
          upload.fileName = part.fileName;
          upload.fileContentType = part.contentType;
          upload.fileSize = part.size;
          upload.fileSha256 = part.sha256;
          upload.manifestVersion = firmwareManifestVersion(part.value).value_or("");
        } else if (part.name == "keep_settings" && !upload.keepSettings) {
          // The optional is set even by an empty value, so here too the first field wins.
          upload.keepSettings = part.value;
        }
      }
      // Copied because upload is moved into the next call.
      const bool reset = upload.reset;
      // Only a body that was read to its end can be dropped this way; a reset or a failed read has
      // already cleared answered.
      const bool drop = answered && policy.dropAfterBody;
      reply = node->device.finishUpload(std::move(head), std::move(upload), fault, answered && !drop, drop);
      if (reset || drop || !answered) uploading.reset();  // ended before the agent can see it end
      if (reset) resetConnection(socket);
      if (drop) {
        socket.close(ignored);
        // A dropped upload is still installed if the device accepted it; the client just never
        // hears of it.
        if (reply.install) carryOutInstall(node, *reply.install);
        co_return;
      }
      if (!answered) co_return;
    } else {
      std::string body;
      if (hasBody) {
        http::request_parser<http::string_body> bodyParser(std::move(parser));
        bodyParser.body_limit(kBodyLimit);
        auto [rec, rn] = co_await http::async_read(socket, buffer, bodyParser, kTok);
        if (rec == http::error::body_limit) {
          node->device.recordUnanswered(std::move(head));
          // The rest of the oversized body is still unread, so the connection cannot carry another
          // request and is closed.
          co_await writeReply(socket, detail::Reply{413, "application/json", nullptr, R"({"error":"request body too large"})"}, false);
          co_return;
        }
        if (rec) co_return;
        body = std::move(bodyParser.get().body());
      }
      reply = node->device.handle(std::move(head), std::move(body), fault);
    }

    // The waits add up: a fault delay of 100 ms, a drawn 20 ms and a reply delay of 50 ms make 170
    // ms, before the hold is waited for.
    co_await waitFor(fault.delay);
    co_await waitFor(node->drawAnswerDelay());
    co_await waitFor(reply.delay);
    co_await waitForRelease(reply.hold);
    // Unlike Hang and Reset, this fault and HugeBody act after the device has handled the request,
    // and they end the connection.
    if (fault.mode == Fault::ResetMidAnswer) {
      co_await writeHalfThenReset(socket, reply);
      co_return;
    }
    if (fault.mode == Fault::HugeBody) {
      co_await writeHugeBody(*node, socket, fault.bodyBytes);
      co_return;
    }
    // The upload ends as its answer goes out: the agent may send the next one as soon as it reads it.
    uploading.reset();
    const bool written = co_await writeReply(socket, reply, keepAlive);
    if (reply.install) {
      // The miner installs what it accepted whether or not its answer got through.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      carryOutInstall(node, *reply.install);
      co_return;
    }
    if (!written) co_return;
    if (!keepAlive) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

// ---- MinerFarm ---------------------------------------------------------------------------

struct MinerFarm::Impl {
  // The comma expression raises the file limit before the io threads are created. A thread count
  // of 0 is treated as 1, since nothing would run otherwise.
  explicit Impl(Options o) : options(o), threads((raiseOpenFileLimit(), std::max(1u, options.threads))) {}

  ~Impl() {
    // The threads stop first, so no coroutine is running while the nodes are released.
    threads.stop();
    std::unique_lock lk(mu);
    nodes.clear();  // coroutines still holding nodes are destroyed with the io_context
  }

  // Returns shared ownership, so the caller can go on using the node after the lock is gone, even
  // if it is removed meanwhile. Text that is not an IPv4 address counts as an unknown miner.
  std::shared_ptr<MinerNode> find(std::string_view ip) const {
    const auto key = detail::parseIpv4(ip);
    if (!key) return nullptr;
    std::shared_lock lk(mu);
    const auto it = nodes.find(*key);
    return it == nodes.end() ? nullptr : it->second;
  }

  MinerHandle add(MinerSpec spec, MinerKind kind) {
    const auto key = detail::parseIpv4(spec.ip);
    if (!key || (*key >> 24) != 127) throw std::runtime_error(fmt::format("miner address {} is not a loopback address", spec.ip));
    spec.ip = detail::formatIpv4(*key);
    // Held through the bind, so two calls for one address cannot both pass the duplicate check.
    std::unique_lock lk(mu);
    if (nodes.count(*key) != 0) throw std::runtime_error(fmt::format("miner {} already exists", spec.ip));
    auto node = std::make_shared<MinerNode>(threads.context(), std::move(spec), options.port, kind,
                                            std::pair{options.answerDelayMin, options.answerDelayMax});
    // Comes before the insertion, so a failed bind throws with the map unchanged.
    node->startListening();
    nodes.emplace(*key, node);
    return node->handle();
  }

  Options options;
  // Declared before nodes, and so destroyed after them: the nodes' listeners are built on its
  // io_context.
  IoThreads threads;
  mutable std::shared_mutex mu;
  std::map<std::uint32_t, std::shared_ptr<MinerNode>> nodes;  // by address, so in address order
};

MinerFarm::MinerFarm() : MinerFarm(Options{}) {}
MinerFarm::MinerFarm(Options options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here because Impl is an incomplete type in the header and unique_ptr needs the full one
// to delete it.
MinerFarm::~MinerFarm() = default;

MinerHandle MinerFarm::add(MinerSpec spec) { return impl_->add(std::move(spec), MinerKind::Supported); }

// Miners are added one by one, so when an address fails the ones before it stay in the farm.
std::vector<MinerHandle> MinerFarm::addRange(const RangeSpec& range) {
  std::vector<MinerHandle> out;
  out.reserve(range.count);
  std::string ip = range.first;
  const auto first = detail::parseIpv4(ip);
  if (!first) throw std::runtime_error(fmt::format("invalid first address {}", range.first));
  if ((*first & 0xff) == 0 || (*first & 0xff) == 255) ip = nextUsableAddress(ip);
  const auto kinds = planKinds(range.mix, range.count);
  for (std::size_t i = 0; i < range.count; ++i) {
    // Checked only when another miner is needed, so a range may end exactly on the last usable
    // address.
    if (ip.empty()) throw std::runtime_error("address range runs past 127.255.255.254");
    MinerSpec spec = range.base;
    spec.ip = ip;
    // Cleared so that each miner gets an identity derived from its own address and not a shared
    // one from range.base.
    spec.mac.clear();
    spec.hostname.clear();
    spec.buildName = kinds[i] == MinerKind::Unsupported ? range.unsupportedBuildName : range.supportedBuildName;
    // Added to whatever keys range.base already carries.
    if (kinds[i] == MinerKind::Managed) spec.apiKeys.push_back({range.agentKey, "added_by_tarko_monitoring_tool"});
    if (kinds[i] == MinerKind::Keyed) spec.apiKeys.push_back({range.otherKey, "installed by another tool"});
    out.push_back(impl_->add(std::move(spec), kinds[i]));
    ip = nextUsableAddress(ip);
  }
  return out;
}

bool MinerFarm::remove(std::string_view ip) {
  std::shared_ptr<MinerNode> node;
  {
    const auto key = detail::parseIpv4(ip);
    if (!key) return false;
    std::unique_lock lk(impl_->mu);
    const auto it = impl_->nodes.find(*key);
    if (it == impl_->nodes.end()) return false;
    // Taken out of the map under the lock; the slower shutdown below then runs without blocking
    // the rest of the farm.
    node = std::move(it->second);
    impl_->nodes.erase(it);
  }
  // Set before the listener stops, so a reboot wait that ends from here on does not open the
  // address again.
  node->removed = true;
  node->listener.stop();
  // 1001 is the WebSocket code for an endpoint going away. Ordinary HTTP connections are not cut
  // here.
  node->closeSessions(1001);
  return true;
}

bool MinerFarm::contains(std::string_view ip) const { return impl_->find(ip) != nullptr; }

std::size_t MinerFarm::size() const {
  std::shared_lock lk(impl_->mu);
  return impl_->nodes.size();
}

std::vector<MinerHandle> MinerFarm::miners() const {
  std::shared_lock lk(impl_->mu);
  std::vector<MinerHandle> out;
  out.reserve(impl_->nodes.size());
  for (const auto& [key, node] : impl_->nodes) out.push_back(node->handle());
  return out;
}

std::optional<MinerHandle> MinerFarm::handle(std::string_view ip) const {
  if (auto node = impl_->find(ip)) return node->handle();
  return std::nullopt;
}

bool MinerFarm::setFault(std::string_view ip, Fault mode) {
  // The other fields take their defaults: no path prefix and no delay. Fault::Slow therefore needs
  // the FaultSpec overload to slow anything down.
  FaultSpec spec;
  spec.mode = mode;
  return setFault(ip, std::move(spec));
}

bool MinerFarm::setFault(std::string_view ip, FaultSpec fault) {
  auto node = impl_->find(ip);
  if (!node) return false;
  node->device.setFault(std::move(fault));
  return true;
}

std::optional<FaultSpec> MinerFarm::fault(std::string_view ip) const {
  if (auto node = impl_->find(ip)) return node->device.fault();
  return std::nullopt;
}

bool MinerFarm::setOnline(std::string_view ip, bool online) {
  auto node = impl_->find(ip);
  if (!node) return false;
  if (online) {
    node->startListening();
  } else {
    node->listener.stop();
  }
  return true;
}

bool MinerFarm::online(std::string_view ip) const {
  auto node = impl_->find(ip);
  return node && node->listener.listening();
}

bool MinerFarm::update(std::string_view ip, const std::function<void(MinerSpec&)>& change) {
  auto node = impl_->find(ip);
  if (!node) return false;
  node->device.update(change);
  return true;
}

std::optional<MinerSpec> MinerFarm::spec(std::string_view ip) const {
  if (auto node = impl_->find(ip)) return node->device.spec();
  return std::nullopt;
}

bool MinerFarm::installKey(std::string_view ip, ApiKey key) {
  return update(ip, [&](MinerSpec& s) {
    // An entry with the same key is replaced, so installing a key twice updates its description
    // and leaves no duplicate.
    std::erase_if(s.apiKeys, [&](const ApiKey& k) { return k.key == key.key; });
    s.apiKeys.push_back(key);
  });
}

// The result tells whether the miner exists, not whether the key was there.
bool MinerFarm::removeKey(std::string_view ip, std::string_view key) {
  return update(ip, [&](MinerSpec& s) { std::erase_if(s.apiKeys, [&](const ApiKey& k) { return k.key == key; }); });
}

std::vector<ApiKey> MinerFarm::keys(std::string_view ip) const {
  // An unknown miner and one without keys both give an empty list; use contains() to tell them
  // apart.
  if (auto node = impl_->find(ip)) return node->device.spec().apiKeys;
  return {};
}

bool MinerFarm::revokeTokens(std::string_view ip) {
  auto node = impl_->find(ip);
  if (!node) return false;
  node->device.revokeTokens();
  return true;
}

bool MinerFarm::closeLogSessions(std::string_view ip, std::uint16_t code) {
  auto node = impl_->find(ip);
  if (!node) return false;
  node->closeSessions(code);
  return true;
}

MinerStats MinerFarm::stats(std::string_view ip) const {
  if (auto node = impl_->find(ip)) return node->device.stats();
  return {};
}

bool MinerFarm::resetStats(std::string_view ip) {
  auto node = impl_->find(ip);
  if (!node) return false;
  node->device.resetStats();
  return true;
}

bool MinerFarm::waitFor(std::string_view ip, const std::function<bool(const MinerStats&)>& predicate,
                        std::chrono::milliseconds timeout) const {
  // The farm's lock is released before the wait, so miners can be added or removed meanwhile; the
  // shared_ptr keeps this one valid. An unknown address returns false at once, without using up
  // the timeout.
  auto node = impl_->find(ip);
  if (!node) return false;
  return node->device.waitFor(predicate, timeout);
}

}  // namespace talvane::fakes
