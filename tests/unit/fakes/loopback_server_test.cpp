// The listening side the fake servers share, and the fault proxy built on it: connections are
// handed over one by one, a stopped listener refuses connects while the connections it handed
// over live on, and a restarted one is found at the same address.
#include "fakes/loopback_server.h"

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fault_proxy.h"
#include "support/eventually.h"

namespace talvane::fakes {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testsupport::eventually;

// Echoes what it reads until the peer goes.
asio::awaitable<void> echo(tcp::socket socket) {
  std::array<char, 1024> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// A plain blocking client of the test's own.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};

  boost::system::error_code connect(const std::string& address, std::uint16_t port) {
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address(address), port}, ec);
    return ec;
  }
  // Sends text and reads as many bytes back; empty on any failure.
  std::string roundTrip(const std::string& text) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(text), ec);
    if (ec) return {};
    std::string back(text.size(), '\0');
    asio::read(socket, asio::buffer(back), ec);
    return ec ? std::string() : back;
  }
};

struct EchoServer {
  IoThreads threads{2};
  std::atomic<int> handed{0};
  Listener listener;

  explicit EchoServer(ListenOptions options)
      : listener(threads.context(), std::move(options), [this](tcp::socket socket) {
          ++handed;
          asio::co_spawn(socket.get_executor(), echo(std::move(socket)), asio::detached);
        }) {}
  ~EchoServer() { threads.stop(); }
};

TEST(LoopbackServerTest, StoppedListenerRefusesConnectsAndComesBackOnTheSamePort) {
  EchoServer server({.address = "127.53.0.1"});
  ASSERT_FALSE(server.listener.start());
  const std::uint16_t port = server.listener.port();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(server.listener.start()) << "a second start while listening changes nothing";
  EXPECT_EQ(server.listener.port(), port);

  Client early;
  ASSERT_FALSE(early.connect("127.53.0.1", port));
  EXPECT_EQ(early.roundTrip("first"), "first");
  Client second;
  ASSERT_FALSE(second.connect("127.53.0.1", port));
  EXPECT_EQ(second.roundTrip("second"), "second");
  EXPECT_EQ(server.handed.load(), 2) << "every accepted connection is handed over once";

  server.listener.stop();
  EXPECT_FALSE(server.listener.listening());
  Client refused;
  EXPECT_EQ(refused.connect("127.53.0.1", port), asio::error::connection_refused);
  EXPECT_EQ(early.roundTrip("still here"), "still here") << "a connection handed over outlives the stop";

  ASSERT_FALSE(server.listener.start());
  EXPECT_TRUE(server.listener.listening());
  EXPECT_EQ(server.listener.port(), port);
  Client again;
  ASSERT_FALSE(again.connect("127.53.0.1", port));
  EXPECT_EQ(again.roundTrip("again"), "again");
}

// An ephemeral port the owner refuses is not offered again while the search goes on, and the
// one taken is the first it accepts.
TEST(LoopbackServerTest, RefusedEphemeralPortsAreSkipped) {
  std::vector<std::uint16_t> offered;
  EchoServer server({.address = "127.53.0.2", .acceptablePort = [&](std::uint16_t p) {
                       offered.push_back(p);
                       return offered.size() > 3;
                     }});
  ASSERT_FALSE(server.listener.start());
  ASSERT_EQ(offered.size(), 4u);
  EXPECT_EQ(std::set<std::uint16_t>(offered.begin(), offered.end()).size(), offered.size()) << "a refused port came back";
  EXPECT_EQ(server.listener.port(), offered.back());
  Client client;
  ASSERT_FALSE(client.connect("127.53.0.2", server.listener.port()));
  EXPECT_EQ(client.roundTrip("x"), "x");
}

TEST(LoopbackServerTest, AddressInUseIsReportedAsAValue) {
  EchoServer first({.address = "127.53.0.3"});
  ASSERT_FALSE(first.listener.start());
  IoThreads threads;
  Listener second(threads.context(), {.address = "127.53.0.3", .port = first.listener.port()}, [](tcp::socket) {});
  const auto ec = second.start();
  threads.stop();
  EXPECT_EQ(ec, asio::error::address_in_use);
  EXPECT_FALSE(second.listening());
}

// The fault proxy passes bytes both ways; stopped, it refuses connects and breaks the open
// ones; resumed, it is found at the same address again.
TEST(FaultProxyTest, StopBreaksAndRefusesResumeListensAtTheSameAddress) {
  EchoServer target({.address = "127.53.1.1"});
  ASSERT_FALSE(target.listener.start());
  FaultProxy proxy({.listenHost = "127.53.1.2", .target = fmt::format("127.53.1.1:{}", target.listener.port())});
  const std::string address = proxy.address();
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  EXPECT_NE(std::to_string(port).rfind("443", 0), 0u);

  Client open;
  ASSERT_FALSE(open.connect("127.53.1.2", port));
  EXPECT_EQ(open.roundTrip("through"), "through");
  EXPECT_TRUE(eventually([&] { return proxy.openConnections() == 1; }));
  EXPECT_EQ(proxy.accepted(), 1u);

  proxy.stopListening();
  EXPECT_EQ(open.roundTrip("after the stop"), "") << "the open connection is broken";
  EXPECT_EQ(proxy.openConnections(), 0u);
  Client refused;
  EXPECT_EQ(refused.connect("127.53.1.2", port), asio::error::connection_refused);

  proxy.resumeListening();
  EXPECT_EQ(proxy.address(), address);
  Client again;
  ASSERT_FALSE(again.connect("127.53.1.2", port));
  EXPECT_EQ(again.roundTrip("back"), "back");
  EXPECT_EQ(proxy.accepted(), 2u);
}

}  // namespace
}  // namespace talvane::fakes
