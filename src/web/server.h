// The agent's HTTP server: accepts connections on the shared io_context, reads requests
// within the read limit, runs them through the router (handlers that may block on their lane:
// the blocking lane or the bounded miners lane), writes answers within the write limit and
// closes connections idle for too long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // Runs handlers of the blocking lane (short waits on disks or the cloud). It must outlive
  // the server and the io_context's run. None: the server keeps its own, started on demand
  // and capped at blockingThreads.
  TaskGroup* blocking = nullptr;
  int blockingThreads = 8;
  // Runs handlers of the miners lane (they wait on miners, maybe for minutes), so that those
  // never hold up the blocking lane. Same lifetime rule. None: the server keeps its own.
  TaskGroup* miners = nullptr;
  // At most this many miners-lane requests run or wait at once; the next one is answered by
  // `busy` at once instead of queueing without end. 0: no bound.
  int maxMinerOperations = 8;
  // Answers a request beyond the bound, given the number running. None: 503 with a line of text.
  std::function<void(Response&, int running)> busy;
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
  std::unique_ptr<TaskGroup> ownMiners_;    // only without options.miners; the same
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvane::web
