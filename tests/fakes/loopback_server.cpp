/*
 * Common ground for fake servers: a pool of threads running one io_context, a listener that can be
 * stopped and started again, and a parser for HTTP heads. Listener passes its calls to a shared
 * State, whose acceptor is worked on from one strand; callers on other threads wait until their
 * step has run there. The accept loop keeps State alive by itself and gives each new socket to the
 * owner's callback. The io threads must therefore be running when a listener is started or
 * stopped.
 */
#include "fakes/loopback_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talvane::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Polls every 10 ms, since setting the atomic flag wakes nobody. A null hold returns at once. The
// hold is taken by value so that the coroutine keeps the flag alive while it is suspended.
asio::awaitable<void> waitForRelease(Hold hold) {
  if (!hold) co_return;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!hold->load() && std::chrono::steady_clock::now() < limit) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The work guard keeps run() from returning while there is nothing to do yet, so the threads wait
// for the first handler.
IoThreads::IoThreads(unsigned threads) : work_(asio::make_work_guard(io_)) {
  const unsigned count = std::max(1u, threads);
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {  // one failing handler must not end the server; keep serving
        }
      }
    });
  }
}

IoThreads::~IoThreads() { stop(); }

// Handlers still queued are not run. Repeated calls do nothing more, as the destructor relies on,
// but it must not be called from one of the pool's own threads, which cannot join itself.
void IoThreads::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

struct Listener::State : std::enable_shared_from_this<State> {
  State(asio::io_context& context, ListenOptions o, OnConnection handler)
      : io(context), strand(asio::make_strand(context)), options(std::move(o)), onConnection(std::move(handler)) {
    port = options.port;
  }

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor is touched only here
  const ListenOptions options;
  const OnConnection onConnection;
  std::shared_ptr<tcp::acceptor> acceptor;  // null while not listening
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> listening{false};

  // Runs f on the strand and waits for it (at once when already there).
  template <class F>
  auto onStrand(F f) -> decltype(f()) {
    // On the strand already, waiting for a posted task would block the very strand that has to run
    // it. From elsewhere, get() blocks until an io thread has run f, and passes on its result or
    // exception.
    if (strand.running_in_this_thread()) return f();
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    asio::dispatch(strand, [task] { (*task)(); });
    return result.get();
  }

  // Sets out only on success. The port found is stored, so a start after a stop asks for the same
  // one again, and acceptablePort is not consulted then.
  boost::system::error_code bind(std::shared_ptr<tcp::acceptor>& out) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec) return ec;
    // An ephemeral port the owner refuses is held until another is found, so it is not given again.
    std::vector<std::shared_ptr<tcp::acceptor>> refused;
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto a = std::make_shared<tcp::acceptor>(io);
      const tcp::endpoint endpoint(address, port.load());
      a->open(endpoint.protocol(), ec);
      // Allows binding again to a port whose earlier connections still linger after a stop.
      if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) a->bind(endpoint, ec);
      if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
      // Errors are not retried; the 50 attempts are only for ephemeral ports the owner refuses.
      if (ec) return ec;
      const std::uint16_t got = a->local_endpoint(ec).port();
      if (ec) return ec;
      if (port.load() == 0 && options.acceptablePort && !options.acceptablePort(got)) {
        refused.push_back(std::move(a));
        continue;
      }
      port = got;
      out = std::move(a);
      return {};
    }
    return asio::error::address_in_use;
  }

  boost::system::error_code start() {
    // Already listening counts as success and leaves the running loop alone.
    if (acceptor) return {};
    std::shared_ptr<tcp::acceptor> a;
    if (auto ec = bind(a)) return ec;
    acceptor = a;
    listening = true;
    asio::co_spawn(strand, acceptLoop(shared_from_this(), std::move(a)), asio::detached);
    return {};
  }

  void stop() {
    if (!acceptor) return;
    boost::system::error_code ignored;
    // Closing makes the pending accept complete with operation_aborted, which ends the loop. The
    // loop holds its own pointer, so resetting this one does not destroy the acceptor under it.
    acceptor->close(ignored);
    acceptor.reset();
    listening = false;
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> a) {
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      // A strand of its own for each socket: handlers of one connection never overlap, while
      // different connections can use different threads.
      auto [ec, socket] = co_await a->async_accept(asio::make_strand(self->io), tok);
      // The is_open check also covers an accept that succeeded just before a stop, and a stop
      // during the pause below.
      if (!a->is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors, or a connection that died in the queue: pause briefly, go on.
        asio::steady_timer pause(self->strand, std::chrono::milliseconds(20));
        co_await pause.async_wait(tok);
        continue;
      }
      // Runs on the acceptor's strand, so a callback that blocks holds up further accepts as well
      // as stop().
      self->onConnection(std::move(socket));
    }
  }
};

Listener::Listener(asio::io_context& io, ListenOptions options, OnConnection onConnection)
    : state_(std::make_shared<State>(io, std::move(options), std::move(onConnection))) {}

// With the context stopped, a posted task would never run and stop() would wait for ever, hence
// the direct call.
Listener::~Listener() {
  if (!state_->listening) return;
  if (state_->io.stopped()) {
    state_->stop();  // no io thread runs any more: nothing else touches the acceptor
  } else {
    stop();
  }
}

boost::system::error_code Listener::start() {
  return state_->onStrand([&] { return state_->start(); });
}

void Listener::stop() {
  state_->onStrand([&] { state_->stop(); });
}

bool Listener::listening() const { return state_->listening.load(); }
std::uint16_t Listener::port() const { return state_->port.load(); }
const std::string& Listener::address() const { return state_->options.address; }

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The first match wins when a header is repeated; names match in any case.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<HttpHead> parseHttpHead(std::string_view head) {
  HttpHead r;
  auto lineEnd = head.find("\r\n");
  const std::string_view first = head.substr(0, lineEnd);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  // When there is no space at all, sp1 + 1 wraps to 0 and the second search fails too. Both spaces
  // are required, so "GET /a.bin" without a version is refused.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  r.method = std::string(first.substr(0, sp1));
  r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(first.substr(sp2 + 1));
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    lineEnd = head.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) lineEnd = head.size();
    const std::string_view line = head.substr(pos, lineEnd - pos);
    // For a last line without CRLF this goes past the end of head, which ends the loop.
    pos = lineEnd + 2;
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return r;
}

}  // namespace talvane::fakes
