#include <winsock2.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/ports.h"
#include "web/router.h"
#include "web/server.h"

namespace talvane::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Two agents on one computer: the second must find the web port taken and move on, as on Linux.
// Windows would let a socket that asks to reuse the address share a port someone listens on,
// and both would run silently.
TEST(WindowsListen, ASecondBindOfTheWebPortFails) {
  asio::io_context io;
  Router router;
  HttpServer first(io, router);
  ASSERT_TRUE(first.listen("", 0));
  const std::uint16_t port = first.port();
  ASSERT_NE(port, 0);

  HttpServer second(io, router);
  auto again = second.listen("", port);
  EXPECT_FALSE(again) << "a second server listens on port " << port;

  // Another program that asks to share the port is refused as well.
  tcp::acceptor other(io);
  boost::system::error_code ec;
  other.open(tcp::v4(), ec);
  ASSERT_FALSE(ec);
  other.set_option(asio::socket_base::reuse_address(true), ec);
  other.bind(tcp::endpoint(tcp::v4(), port), ec);
  EXPECT_TRUE(ec) << "a socket with SO_REUSEADDR took port " << port;

  // The agent's own choice of port passes over it.
  auto chosen = net::GetAvailablePort(port, port);
  EXPECT_FALSE(chosen);
}

// What Windows itself needs to refuse a sharer: the web port is held with SO_EXCLUSIVEADDRUSE
// (Wine's sockets refuse the sharer above whatever the option says).
TEST(WindowsListen, TheWebPortIsHeldExclusively) {
  asio::io_context io;
  Router router;
  HttpServer server(io, router);
  ASSERT_TRUE(server.listen("127.77.0.1", 0));
  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  ASSERT_EQ(::getsockopt(static_cast<SOCKET>(server.nativeSocket()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &size),
            0)
      << ::WSAGetLastError();
  EXPECT_TRUE(exclusive);
}

TEST(WindowsListen, TheWebPortIsFreeAgainOnceTheServerHasClosed) {
  asio::io_context io;
  Router router;
  std::uint16_t port = 0;
  {
    HttpServer first(io, router);
    ASSERT_TRUE(first.listen("127.77.0.1", 0));
    port = first.port();
    ASSERT_TRUE(first.shutdown(std::chrono::seconds(5)));
    io.run();
  }
  io.restart();
  HttpServer next(io, router);
  EXPECT_TRUE(next.listen("127.77.0.1", port));
}

}  // namespace
}  // namespace talvane::web
