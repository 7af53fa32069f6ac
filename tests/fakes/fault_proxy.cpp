// The forwarder runs on one io thread of its own, so every connection and the acceptor are
// touched only there; the public calls post their work to it and wait for it to be done.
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

namespace talvane::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;

void resetSocket(tcp::socket& socket) {
  boost::system::error_code ec;
  if (!socket.is_open()) return;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

struct Link {
  explicit Link(asio::io_context& io) : client(io), server(io) {}
  tcp::socket client;
  tcp::socket server;
  int pumpsDone = 0;
};

tcp::endpoint parseEndpoint(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error(fmt::format("fault proxy: bad address \"{}\"", hostPort));
  return {asio::ip::make_address(hostPort.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1)))};
}

}  // namespace

struct FaultProxy::Impl {
  explicit Impl(FaultProxyOptions o)
      : options(std::move(o)), target(parseEndpoint(options.target)), work(asio::make_work_guard(io)) {}

  FaultProxyOptions options;
  tcp::endpoint target;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  unsigned short port = 0;
  std::atomic<std::int64_t> delayMs{0};
  std::atomic<std::size_t> acceptedCount{0};
  std::atomic<std::size_t> openCount{0};
  // io thread only
  std::shared_ptr<tcp::acceptor> acceptor;
  std::set<std::shared_ptr<Link>> links;

  template <class F>
  auto onIo(F f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    asio::post(io, [task] { (*task)(); });
    return result.get();
  }

  void listen(unsigned short wanted) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto a = std::make_shared<tcp::acceptor>(io);
      const tcp::endpoint endpoint(asio::ip::make_address(options.listenHost), wanted);
      a->open(endpoint.protocol());
      a->set_option(asio::socket_base::reuse_address(true));
      a->bind(endpoint);
      a->listen();
      const unsigned short got = a->local_endpoint().port();
      // A port that starts with 443 would be dialled with TLS by the agent.
      if (wanted == 0 && std::to_string(got).rfind("443", 0) == 0) continue;
      port = got;
      acceptor = a;
      asio::co_spawn(io, acceptLoop(a), asio::detached);
      return;
    }
    throw std::runtime_error("fault proxy: no usable port");
  }

  void finish(const std::shared_ptr<Link>& link) {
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
        asio::steady_timer timer(io, delay);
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
    if (ec || links.count(link) == 0) {
      resetSocket(link->client);
      resetSocket(link->server);
      finish(link);
      co_return;
    }
    boost::system::error_code ignored;
    link->client.set_option(tcp::no_delay(true), ignored);
    link->server.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(io, pump(link, link->client, link->server), asio::detached);
    asio::co_spawn(io, pump(link, link->server, link->client), asio::detached);
  }

  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> a) {
    for (;;) {
      auto link = std::make_shared<Link>(io);
      auto [ec] = co_await a->async_accept(link->client, kTok);
      if (!a->is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      ++acceptedCount;
      ++openCount;
      links.insert(link);
      asio::co_spawn(io, connectAndForward(link), asio::detached);
    }
  }
};

FaultProxy::FaultProxy(FaultProxyOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->listen(0);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FaultProxy::~FaultProxy() {
  impl_->onIo([&] {
    if (impl_->acceptor) impl_->acceptor->close();
    impl_->resetLinks();
  });
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

std::string FaultProxy::address() const { return fmt::format("{}:{}", impl_->options.listenHost, impl_->port); }

void FaultProxy::setDelay(std::chrono::milliseconds delay) { impl_->delayMs = delay.count(); }

std::size_t FaultProxy::resetAll() {
  return impl_->onIo([&] { return impl_->resetLinks(); });
}

void FaultProxy::stopListening() {
  impl_->onIo([&] {
    if (impl_->acceptor) {
      boost::system::error_code ignored;
      impl_->acceptor->close(ignored);
      impl_->acceptor.reset();
    }
    impl_->resetLinks();
  });
}

void FaultProxy::resumeListening() {
  // While the port was closed, a short-lived outgoing connection of this machine may have been
  // given it as its local port; it frees again within moments.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      impl_->onIo([&] {
        if (!impl_->acceptor) impl_->listen(impl_->port);
      });
      return;
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::address_in_use || std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error(fmt::format("fault proxy: cannot listen again on {}: {}", address(), e.what()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

std::size_t FaultProxy::accepted() const { return impl_->acceptedCount.load(); }
std::size_t FaultProxy::openConnections() const { return impl_->openCount.load(); }

}  // namespace talvane::fakes
