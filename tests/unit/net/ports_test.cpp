#include "net/ports.h"

#include <array>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace talvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Three consecutive ports this test holds listeners on (loopback only), so it decides which
// of them are free when GetAvailablePort looks.
class PortRun {
 public:
  static constexpr std::size_t kSize = 3;

  // Picks a run starting at a port the system handed out; tries again when a neighbour is busy.
  static std::optional<PortRun> reserve() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      PortRun run;
      if (!run.hold(0, 0)) continue;
      run.first_ = run.listeners_[0]->local_endpoint().port();
      if (run.first_ > 65535 - kSize) continue;
      bool all = true;
      for (std::size_t i = 1; i < kSize && all; ++i) all = run.hold(i, static_cast<std::uint16_t>(run.first_ + i));
      if (all) return run;
    }
    return std::nullopt;
  }

  [[nodiscard]] std::uint16_t first() const { return first_; }
  [[nodiscard]] std::uint16_t last() const { return static_cast<std::uint16_t>(first_ + kSize - 1); }
  void release(std::size_t i) { listeners_[i].reset(); }

 private:
  PortRun() = default;

  bool hold(std::size_t i, std::uint16_t port) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    listeners_[i] = std::move(acceptor);
    return true;
  }

  // Shared so a PortRun can be returned by value while the acceptors keep their context.
  std::shared_ptr<asio::io_context> ioOwner_ = std::make_shared<asio::io_context>();
  asio::io_context& io_ = *ioOwner_;
  std::array<std::unique_ptr<tcp::acceptor>, kSize> listeners_;
  std::uint16_t first_ = 0;
};

TEST(GetAvailablePort, ReturnsTheFirstFreePortOfTheRange) {
  struct Case {
    const char* name;
    std::array<bool, PortRun::kSize> taken;
    std::optional<std::size_t> expectedOffset;  // nullopt: the whole range is taken
  };
  const Case cases[] = {
      {"all free", {false, false, false}, 0},
      {"first taken", {true, false, false}, 1},
      {"first two taken", {true, true, false}, 2},
      {"only the middle taken", {false, true, false}, 0},
      {"all taken", {true, true, true}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = PortRun::reserve();
    ASSERT_TRUE(run.has_value()) << "no run of free loopback ports found";
    for (std::size_t i = 0; i < PortRun::kSize; ++i) {
      if (!c.taken[i]) run->release(i);
    }

    const auto port = GetAvailablePort(run->first(), run->last());

    if (c.expectedOffset) {
      ASSERT_TRUE(port.has_value()) << port.error().message;
      EXPECT_EQ(*port, run->first() + *c.expectedOffset);
    } else {
      ASSERT_FALSE(port.has_value()) << "got port " << *port;
      EXPECT_EQ(port.error().message, fmt::format("no available ports in range {}\u2013{}", run->first(), run->last()));
    }
  }
}

TEST(GetAvailablePort, SinglePortRangeAndItsEnDashText) {
  auto run = PortRun::reserve();
  ASSERT_TRUE(run.has_value());
  const std::uint16_t port = run->first();

  const auto taken = GetAvailablePort(port, port);
  ASSERT_FALSE(taken.has_value());
  // Pinned byte for byte: an en dash (U+2013) between the bounds, not a hyphen.
  EXPECT_EQ(taken.error().message, "no available ports in range " + std::to_string(port) + "\xE2\x80\x93" + std::to_string(port));

  run->release(0);
  const auto free = GetAvailablePort(port, port);
  ASSERT_TRUE(free.has_value()) << free.error().message;
  EXPECT_EQ(*free, port);
}

#ifndef _WIN32
// A restarted agent takes its port back while the connections its last run closed wind down
// (POSIX; on Windows the listener asks for its port exclusively, under Windows' own rules).
TEST(GetAvailablePort, APortWhoseLastServerClosedItsConnectionsIsFreeAgain) {
  asio::io_context io;
  tcp::acceptor server(io);
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  server.open(loopback.protocol());
  server.set_option(asio::socket_base::reuse_address(true));  // as the agent's listener does
  server.bind(loopback);
  server.listen();
  const std::uint16_t port = server.local_endpoint().port();
  tcp::socket client(io);
  client.connect(server.local_endpoint());
  tcp::socket accepted = server.accept();
  // The server closes first, so its side of the connection is left waiting (TIME_WAIT).
  accepted.shutdown(tcp::socket::shutdown_both);
  accepted.close();
  boost::system::error_code ec;
  char byte = 0;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  client.close();
  server.close();

  const auto again = GetAvailablePort(port, port);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, port);
}
#endif

}  // namespace
}  // namespace talvane::net
