#include "net/ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "platform/sockets.h"

namespace talvane::net {

Result<std::uint16_t> GetAvailablePort(std::uint16_t first, std::uint16_t last) {
  namespace asio = boost::asio;
  asio::io_context io;
  for (std::uint32_t port = first; port <= last; ++port) {
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    // All interfaces and the listening socket's own options, as the real listener will bind: a
    // port another program listens on counts as taken, while one whose connections from the
    // agent's last run are still winding down counts as free, so a restarted agent keeps its port.
    acceptor.open(asio::ip::tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v6(), static_cast<std::uint16_t>(port));
    if (ec) {  // no IPv6 on this machine: test IPv4 only
      acceptor = asio::ip::tcp::acceptor(io);
      acceptor.open(asio::ip::tcp::v4(), ec);
      endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), static_cast<std::uint16_t>(port));
      if (ec) continue;
    }
    if (!platform::useListeningPortAlone(acceptor.native_handle())) continue;
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return static_cast<std::uint16_t>(port);
  }
  return failf("no available ports in range {}–{}", first, last);
}

}  // namespace talvane::net
