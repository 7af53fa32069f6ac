/*
 * Serves one HTTP/1.1 request per accepted connection in a coroutine: serve owns the socket,
 * handle reads the head and picks the answer, and the static helpers stream bodies in either
 * direction. Scripted responders are looked up before the built-in resources. A parsed request
 * holds an Activity, which feeds the counters that tests read or wait for from their own threads;
 * one mutex guards those counters and the responder map. Branches that finish an answer drop the
 * Activity before sending it, so a client that has its answer no longer finds that request counted
 * as active.
 */
#include "fakes/test_http_server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "fakes/loopback_server.h"

namespace talvane::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Padded to 16 digits, so a hash with leading zeros keeps its full width when compared as text.
std::string Fnv1a::hex() const { return fmt::format("{:016x}", state); }

namespace {

// Upper bound for one blob write and one body read, so the working buffer of a transfer does not
// grow with the body.
constexpr std::size_t kPiece = 256 * 1024;

using Request = fakes::HttpHead;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts s only if all of it is a number in the given base: "", "+5", "12x" and values beyond 64
// bits give nullopt, and callers choose their own default.
std::optional<std::uint64_t> number(std::string_view s, int base = 10) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "/name/arg" -> ("/name", "arg")
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  // Starting at index 1 skips the leading slash: in "/blob/4096" the slash is found at 5. A query
  // is not split off, so "/slow/50?x=1" yields the argument "50?x=1", which number() rejects.
  const auto slash = target.find('/', 1);
  if (slash == std::string_view::npos) return {target, {}};
  return {target.substr(0, slash), target.substr(slash + 1)};
}

// extra: further header lines, each ending in CRLF. (No initializer lists here: g++ 12
// miscompiles them inside coroutines.)
std::string head(int status, std::string_view reason, std::uint64_t length, std::string_view extra = {}) {
  // The last CRLF is the blank line that ends the head, so extra must bring the line ends of its
  // own headers.
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", status, reason, length, extra);
}

}  // namespace

struct TestHttpServer::Impl {
  // Declared before the io_context: sessions still suspended when it is destroyed end then
  // and update these counters.
  mutable std::mutex mutex;
  // Signalled on every change of active, whether up or down, since waitForActive and waitForIdle
  // share it.
  mutable std::condition_variable changed;
  int active = 0;
  int peak = 0;
  int received = 0;
  std::map<std::string, Responder, std::less<>> responders;  // guarded by mutex

  fakes::IoThreads threads{1};
  // serve takes the socket by value, so the coroutine frame owns it after this callback has
  // returned.
  fakes::Listener listener{threads.context(), {}, [this](tcp::socket socket) {
                             asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
                           }};

  // Counts one request as being handled for as long as it lives (or until release()).
  class Activity {
   public:
    // The peak is taken in the same locked step as the increment: with active 2 and peak 2, a
    // third request makes both 3, and the peak stays 3 when one of them ends.
    explicit Activity(Impl& impl) : impl_(&impl) {
      std::lock_guard lock(impl_->mutex);
      ++impl_->received;
      impl_->peak = std::max(impl_->peak, ++impl_->active);
      impl_->changed.notify_all();
    }
    ~Activity() { release(); }
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;
    // Clearing impl_ makes a second call do nothing, so the destructor does not count down again
    // after an early release.
    void release() {
      if (impl_ == nullptr) return;
      std::lock_guard lock(impl_->mutex);
      --impl_->active;
      impl_->changed.notify_all();
      impl_ = nullptr;
    }

   private:
    Impl* impl_;
  };

  // Listening starts in the body, when all members exist, because a session may use the counters
  // and responders as soon as it is accepted.
  Impl() {
    if (const auto ec = listener.start()) throw boost::system::system_error(ec, "test HTTP server");
  }

  // Runs before any member is destroyed, while the listener, counters and responders still exist.
  ~Impl() { threads.stop(); }

  // An exception from handle, be it a socket error or one thrown by a responder, ends up here and
  // closes the connection without a further answer.
  awaitable<void> serve(tcp::socket socket) {
    try {
      co_await handle(socket);
    } catch (const std::exception&) {
      // the client went away; nothing to answer
    }
    // The client may have disconnected already, so errors from shutting down and closing are
    // dropped.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  awaitable<void> handle(tcp::socket& socket) {
    std::string buffer;
    // A TLS client gets a plain-text refusal at once instead of waiting for its handshake.
    std::array<char, 1> first{};
    // The byte read here is put back at the front of buffer below, so the head parser sees the
    // request from its start.
    co_await asio::async_read(socket, asio::buffer(first), use_awaitable);
    if (first[0] == '\x16') {
      co_await send(socket, head(400, "Bad Request", 0));
      co_return;
    }
    buffer.push_back(first[0]);
    // The returned length includes the blank line, but buffer may hold more than that, as one read
    // can also bring in body bytes.
    const std::size_t headLength = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", use_awaitable);
    const auto request = fakes::parseHttpHead(std::string_view(buffer).substr(0, headLength));
    buffer.erase(0, headLength);  // what is left is the start of the body
    if (!request) co_return;
    // Counting starts only once the head is parsed: refused TLS clients and unreadable heads do
    // not show up in requestCount().
    Activity activity(*this);
    const auto [name, argument] = splitTarget(request->target);

    // respond is a copy and runs without the mutex held, so it may call on() or the counters
    // itself.
    if (const Responder respond = responderFor(request->target)) {
      const Reply reply = respond(request->method, request->target);
      std::string extra = fmt::format("Content-Type: {}\r\n", reply.contentType);
      activity.release();
      // The joined string is a temporary that lives until the co_await expression ends, long
      // enough for the view that send keeps.
      co_await send(socket, head(reply.status, "Scripted", reply.body.size(), extra) + reply.body);
    } else if (name == "/hello") {
      activity.release();
      // The repeated X-Order with another header in between lets a client test check both
      // duplicates and order.
      co_await send(socket, head(200, "OK", 5, "X-Order: 1\r\nX-Trace: a\r\nX-Order: 2\r\n") + "hello");
    } else if (name == "/echo") {
      std::string body = request->method + "\n";
      for (const auto& [key, value] : request->headers) body += fmt::format("{}: {}\n", key, value);
      activity.release();
      co_await send(socket, head(200, "OK", body.size()) + body);
    } else if (name == "/status") {
      // A missing or unreadable number answers 500.
      const int status = static_cast<int>(number(argument).value_or(500));
      const std::string body = fmt::format("status {}", status);
      activity.release();
      co_await send(socket, head(status, "Status", body.size()) + body);
    } else if (name == "/slow") {
      asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(number(argument).value_or(0)));
      // The request stays active during the wait, so overlapping /slow requests raise the peak.
      co_await timer.async_wait(use_awaitable);
      activity.release();
      co_await send(socket, head(200, "OK", 4) + "slow");
    } else if (name == "/hang") {
      // Does not return normally: the exception at the client's end unwinds handle, and the
      // Activity's destructor counts the request down.
      co_await untilClientGoes(socket);
    } else if (name == "/blob") {
      co_await blob(socket, *request, number(argument).value_or(0), activity);
    } else if (name == "/stall") {
      const std::uint64_t size = number(argument).value_or(0);
      // With /stall/1000 the client is told 2000 bytes and gets 1000. The Activity is kept, so the
      // request counts as active until the client goes.
      co_await send(socket, head(200, "OK", 2 * size));
      co_await sendBlob(socket, 0, size);
      co_await untilClientGoes(socket);
    } else if (name == "/close") {
      co_return;
    } else if (name == "/truncated") {
      // serve closes the socket after these 10 bytes, so the client sees the body end 90 bytes
      // early.
      activity.release();
      co_await send(socket, head(200, "OK", 100) + "0123456789");
    } else if (name == "/redirect") {
      activity.release();
      co_await send(socket, head(302, "Found", 0, "Location: /hello\r\n"));
    } else if (name == "/upload") {
      co_await upload(socket, *request, buffer, activity);
    } else {
      activity.release();
      co_await send(socket, head(404, "Not Found", 9) + "not found");
    }
  }

  // Matches the path without its query: "/api?x=1" looks up "/api". An empty Responder means none
  // is registered, and handle goes on to the built-in resources.
  Responder responderFor(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    std::lock_guard lock(mutex);
    const auto it = responders.find(path);
    return it == responders.end() ? Responder() : it->second;
  }

  // Returns once all of data is written; the caller keeps the bytes alive until then.
  static awaitable<void> send(tcp::socket& socket, std::string_view data) {
    co_await asio::async_write(socket, asio::buffer(data), use_awaitable);
  }

  // Bytes depend on their absolute offset, so a range equals the same slice of the whole blob. A
  // count of 600000 goes out as 262144, 262144 and 75712 bytes.
  static awaitable<void> sendBlob(tcp::socket& socket, std::uint64_t first, std::uint64_t count) {
    std::string piece;
    for (std::uint64_t at = first; at < first + count;) {
      const std::uint64_t n = std::min<std::uint64_t>(kPiece, first + count - at);
      piece.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) piece[i] = blobByte(at + i);
      co_await send(socket, piece);
      at += n;
    }
  }

  static awaitable<void> untilClientGoes(tcp::socket& socket) {
    std::array<char, 4096> scratch{};  // (g++ 12 rejects plain arrays in coroutine frames)
    for (;;) co_await socket.async_read_some(asio::buffer(scratch), use_awaitable);  // throws at end
  }

  // Of 100 bytes, "bytes=10-19" gives 10 to 19, while "bytes=90-" and "bytes=90-500" both give 90
  // to 99. A Range header in another unit is ignored and the whole blob is sent.
  static awaitable<void> blob(tcp::socket& socket, const Request& request, std::uint64_t size, Activity& activity) {
    std::uint64_t first = 0;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    bool partial = false;
    if (const auto range = request.header("Range"); range && range->rfind("bytes=", 0) == 0) {
      const std::string_view spec = std::string_view(*range).substr(6);
      const auto dash = spec.find('-');
      const auto from = number(spec.substr(0, dash));
      const std::string_view to = dash == std::string_view::npos ? std::string_view() : spec.substr(dash + 1);
      // Refuses a missing dash, a start at or past the end, and the suffix form "bytes=-5", whose
      // start is empty. An empty blob has no valid start, so every byte range of it is refused.
      if (!from || *from >= size || dash == std::string_view::npos) {
        activity.release();
        co_await send(socket, head(416, "Range Not Satisfiable", 0, fmt::format("Content-Range: bytes */{}\r\n", size)));
        co_return;
      }
      first = *from;
      if (!to.empty()) last = std::min(last, number(to).value_or(last));
      partial = true;
    }
    // An empty blob needs its own case, as last - first + 1 would be 1 for it.
    const std::uint64_t count = size == 0 ? 0 : last - first + 1;
    activity.release();
    if (partial) {
      co_await send(socket, head(206, "Partial Content", count,
                                 fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, last, size)));
    } else {
      co_await send(socket, head(200, "OK", count, "Accept-Ranges: bytes\r\n"));
    }
    co_await sendBlob(socket, first, count);
  }

  // Reads exactly n bytes of body: first from what came with the head, then from the socket.
  static awaitable<void> readBody(tcp::socket& socket, std::string& pending, std::uint64_t n, Fnv1a& hash) {
    // With n = 10 and 4 bytes pending, those 4 are hashed first and 6 come from the socket. If the
    // client closes early, the read throws and the upload gets no answer.
    std::vector<char> chunk(kPiece);
    while (n > 0) {
      if (!pending.empty()) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, pending.size()));
        hash.update(std::string_view(pending).substr(0, take));
        pending.erase(0, take);
        n -= take;
        continue;
      }
      // Capped at n so that nothing after this body or chunk is taken from the socket.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk.size()));
      const std::size_t got = co_await socket.async_read_some(asio::buffer(chunk.data(), want), use_awaitable);
      hash.update(std::string_view(chunk.data(), got));
      n -= got;
    }
  }

  // The read may fetch more than one line; the surplus stays in pending for the next readLine or
  // readBody.
  static awaitable<std::string> readLine(tcp::socket& socket, std::string& pending) {
    const std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(pending), "\r\n", use_awaitable);
    std::string line = pending.substr(0, n - 2);
    pending.erase(0, n);
    co_return line;
  }

  static awaitable<void> upload(tcp::socket& socket, const Request& request, std::string& pending, Activity& activity) {
    if (const auto expect = request.header("Expect"); expect && *expect == "100-continue") {
      // Has to go out before the body is read, since a client that sent Expect may hold the body
      // back until it arrives.
      co_await send(socket, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    Fnv1a hash;
    std::uint64_t length = 0;
    if (const auto te = request.header("Transfer-Encoding"); te && te->find("chunked") != std::string::npos) {
      for (;;) {
        const std::string sizeLine = co_await readLine(socket, pending);
        // Chunk sizes are hexadecimal and may carry an extension after ";": "1a;x=1" means 26
        // bytes.
        const auto size = number(trim(std::string_view(sizeLine).substr(0, sizeLine.find(';'))), 16);
        if (!size) co_return;
        if (*size == 0) {
          while (!(co_await readLine(socket, pending)).empty()) {  // trailers up to the blank line
          }
          break;
        }
        co_await readBody(socket, pending, *size, hash);
        // Only chunk data counts towards the length and the hash, not size lines or trailers.
        length += *size;
        co_await readLine(socket, pending);  // CRLF after the chunk
      }
    } else if (const auto cl = request.header("Content-Length")) {
      length = number(*cl).value_or(0);
      co_await readBody(socket, pending, length, hash);
    }
    // An upload without a body answers "0 cbf29ce484222325", the hash's start value.
    const std::string body = fmt::format("{} {}", length, hash.hex());
    activity.release();
    co_await send(socket, head(200, "OK", body.size()) + body);
  }
};

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
TestHttpServer::~TestHttpServer() = default;

std::uint16_t TestHttpServer::port() const { return impl_->listener.port(); }

std::string TestHttpServer::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), target);
}

// A request that has already fetched its responder finishes with the old one.
void TestHttpServer::on(std::string path, Responder respond) {
  std::lock_guard lock(impl_->mutex);
  impl_->responders[std::move(path)] = std::move(respond);
}

int TestHttpServer::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

int TestHttpServer::maxConcurrent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak;
}

// Looks at the current number and not the peak, so an overlap that ends before the waiter wakes is
// not seen.
bool TestHttpServer::waitForActive(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->active >= n; });
}

// Also true at once when no request has arrived yet.
bool TestHttpServer::waitForIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->active == 0; });
}

}  // namespace talvane::testing
