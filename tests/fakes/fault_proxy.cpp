// The forwarder runs on one io thread of its own, so every connection is touched only there;
// the public calls post their work to it and wait for it to be done.
#include "fakes/fault_proxy.h"

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "fakes/loopback_server.h"
#include "support/eventually.h"

namespace talvane::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as tuple values instead of exceptions, so the coroutines below go on to their
// own clean-up after a failed operation.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;

// Linger with a zero timeout makes close send RST and drop unsent data, where a plain close would
// normally end the connection in order. A repeated call finds the socket closed and does nothing.
void resetSocket(tcp::socket& socket) {
  boost::system::error_code ec;
  if (!socket.is_open()) return;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// One forwarded connection. The set in Impl and the running coroutines share ownership, so the
// sockets stay valid for a coroutine after a reset drops the link from the set. pumpsDone needs no
// lock, as both pumps run on the one io thread.
struct Link {
  explicit Link(tcp::socket accepted) : client(std::move(accepted)), server(client.get_executor()) {}
  tcp::socket client;
  tcp::socket server;
  int pumpsDone = 0;
};

// Splits at the last colon. make_address takes numeric addresses only, so a host name throws, as
// does a port that stoi cannot read.
tcp::endpoint parseEndpoint(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error(fmt::format("fault proxy: bad address \"{}\"", hostPort));
  return {asio::ip::make_address(hostPort.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1)))};
}

}  // namespace

struct FaultProxy::Impl {
  explicit Impl(FaultProxyOptions o) : options(std::move(o)), target(parseEndpoint(options.target)) {}

  FaultProxyOptions options;
  tcp::endpoint target;
  std::atomic<std::int64_t> delayMs{0};
  std::atomic<std::size_t> acceptedCount{0};
  std::atomic<std::size_t> openCount{0};
  std::set<std::shared_ptr<Link>> links;  // io thread only
  IoThreads threads{1};
  // Must stay declared after options and threads, which its initialiser uses. The port test
  // refuses 443, 4430 to 4439 and 44300 to 44399, but takes 8443.
  Listener listener{threads.context(),
                    {.address = options.listenHost,
                     // A port that starts with 443 would be dialled with TLS by the agent.
                     .acceptablePort = [](std::uint16_t p) { return std::to_string(p).rfind("443", 0) != 0; }},
                    [this](tcp::socket socket) { accept(std::move(socket)); }};

  template <class F>
  auto onIo(F f) -> decltype(f()) {
    return threads.run(std::move(f));
  }

  // A client counts as accepted and open before the target is reached; if that connect fails, it
  // sees a reset, not a refusal.
  void accept(tcp::socket socket) {
    auto link = std::make_shared<Link>(std::move(socket));
    ++acceptedCount;
    ++openCount;
    links.insert(link);
    asio::co_spawn(threads.context(), connectAndForward(link), asio::detached);
  }

  void finish(const std::shared_ptr<Link>& link) {
    // resetLinks may already have removed the link and zeroed the count, so only a successful
    // erase lowers it.
    if (links.erase(link) != 0) --openCount;
  }

  std::size_t resetLinks() {
    const std::size_t n = links.size();
    for (const auto& link : links) {
      resetSocket(link->client);
      resetSocket(link->server);
    }
    links.clear();
    openCount = 0;
    return n;
  }

  // Forwards one direction; the link parameter keeps both referenced sockets alive while the
  // coroutine is suspended. The next chunk is read only after the last was written, so delays add
  // up: 200 KiB at 300 ms needs at least four chunks, or 1.2 s.
  asio::awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to) {
    std::vector<char> buffer(kChunk);
    boost::system::error_code failure;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTok);
      if (ec) {
        failure = ec;
        break;
      }
      if (const auto delay = std::chrono::milliseconds(delayMs.load()); delay.count() > 0) {
        asio::steady_timer timer(threads.context(), delay);
        co_await timer.async_wait(kTok);
      }
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTok);
      if (wec) {
        failure = wec;
        break;
      }
    }
    if (failure == asio::error::eof) {
      boost::system::error_code ignored;
      // Only the sending half closes. The opposite pump runs on, so a client that has finished
      // sending can still get its reply.
      if (to.is_open()) to.shutdown(tcp::socket::shutdown_send, ignored);  // pass the orderly end on
    } else {
      resetSocket(link->client);  // pass a break on as a break
      resetSocket(link->server);
    }
    if (++link->pumpsDone == 2) {
      boost::system::error_code ignored;
      link->client.close(ignored);
      link->server.close(ignored);
      finish(link);
    }
  }

  asio::awaitable<void> connectAndForward(std::shared_ptr<Link> link) {
    auto [ec] = co_await link->server.async_connect(target, kTok);
    // A reset may have run while the connect was completing; the link is then gone from the set
    // and must not start forwarding.
    if (ec || links.count(link) == 0) {
      resetSocket(link->client);
      resetSocket(link->server);
      finish(link);
      co_return;
    }
    boost::system::error_code ignored;
    link->client.set_option(tcp::no_delay(true), ignored);
    link->server.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(threads.context(), pump(link, link->client, link->server), asio::detached);
    asio::co_spawn(threads.context(), pump(link, link->server, link->client), asio::detached);
  }
};

FaultProxy::FaultProxy(FaultProxyOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  if (const auto ec = impl_->listener.start()) {
    throw std::runtime_error(fmt::format("fault proxy: cannot listen on {}: {}", impl_->options.listenHost, ec.message()));
  }
}

FaultProxy::~FaultProxy() {
  // Listening stops before the reset so that new connections do not follow it, and the threads
  // stop last because the reset runs on them.
  impl_->listener.stop();
  impl_->onIo([&] { impl_->resetLinks(); });
  impl_->threads.stop();
}

std::string FaultProxy::address() const {
  return fmt::format("{}:{}", impl_->options.listenHost, impl_->listener.port());
}

// The pumps read this for each chunk, so it reaches open connections too; a chunk already waiting
// keeps its old delay.
void FaultProxy::setDelay(std::chrono::milliseconds delay) { impl_->delayMs = delay.count(); }

std::size_t FaultProxy::resetAll() {
  return impl_->onIo([&] { return impl_->resetLinks(); });
}

void FaultProxy::stopListening() {
  impl_->listener.stop();
  impl_->onIo([&] { impl_->resetLinks(); });
}

void FaultProxy::resumeListening() {
  // While the port was closed, a short-lived outgoing connection of this machine may have been
  // given it as its local port; it frees again within moments.
  boost::system::error_code ec;
  // Only a port in use is worth another try. Success or a different error ends the wait, and ec
  // keeps the last result for the check below.
  testsupport::eventually(
      [&] {
        ec = impl_->listener.start();
        return ec != asio::error::address_in_use;
      },
      std::chrono::seconds(10));
  if (ec) throw std::runtime_error(fmt::format("fault proxy: cannot listen again on {}: {}", address(), ec.message()));
}

std::size_t FaultProxy::accepted() const { return impl_->acceptedCount.load(); }
std::size_t FaultProxy::openConnections() const { return impl_->openCount.load(); }

}  // namespace talvane::fakes
