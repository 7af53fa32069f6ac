// The agent's HTTP server: accepts connections on the shared io_context, reads requests
// within the read limit, runs them through the router (handlers that may block on the blocking
// pool), writes answers within the write limit and closes connections idle for too long.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/task_group.h"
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
  // Runs handlers that may wait on miners, disks or the cloud. It must outlive the server
  // and the io_context's run. None: the server keeps its own, started on demand and capped
  // at blockingThreads.
  TaskGroup* blocking = nullptr;
  int blockingThreads = 8;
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
  // The listening socket as the system names it, for checks of its options; 0 when closed.
  [[nodiscard]] std::uintptr_t nativeSocket() const;
  // Starts accepting on the io_context.
  void start();
  // Stops accepting, closes idle connections and waits for requests in progress to finish.
  // Fails with "context deadline exceeded" when they take longer than the limit. Upgraded
  // (WebSocket) connections are not waited for.
  Result<> shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<TaskGroup> ownBlocking_;  // only without options.blocking; outlives impl_'s use of it
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvane::web
