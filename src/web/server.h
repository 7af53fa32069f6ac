// The agent's HTTP server: accepts connections on the shared io_context, reads requests
// within the read limit, runs them through the router (blocking handlers on a pool of their
// own), writes answers within the write limit and closes connections idle for too long.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "web/router.h"

namespace boost::asio {
class io_context;
}

namespace talvane::web {

struct ServerOptions {
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds idleTimeout{60'000};
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
  int blockingThreads = 8;  // handlers that may wait on miners, disks or the cloud
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, const Router& router, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port ("" = all interfaces, IPv4 and IPv6; port 0 = any free port).
  Result<> listen(const std::string& host, std::uint16_t port);
  [[nodiscard]] std::uint16_t port() const;
  // Starts accepting on the io_context.
  void start();
  // Stops accepting, closes idle connections and waits for requests in progress to finish.
  // Fails with "context deadline exceeded" when they take longer than the limit. Upgraded
  // (WebSocket) connections are not waited for.
  Result<> shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvane::web
