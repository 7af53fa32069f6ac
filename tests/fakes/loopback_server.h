// The listening side shared by the fake servers (simulated miners, the mock monitoring API, the
// fault proxy, the client tests' HTTP server): an io_context with the threads that run it, and
// listeners that accept connections on a loopback address and hand each one to the fake, which
// reads and answers it in its own way.
//
//   IoThreads io(2);
//   Listener listener(io.context(), {.address = "127.53.0.1"}, [&](tcp::socket s) {
//     asio::co_spawn(s.get_executor(), serve(std::move(s)), asio::detached);
//   });
//   if (auto ec = listener.start()) ...;   // bound and accepting once it returns
//
// An owner stops its IoThreads before it destroys anything the connections use.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "fakes/hold.h"

namespace talvane::fakes {

// Returns once the hold is released or 30 s have passed; at once when there is no hold.
boost::asio::awaitable<void> waitForRelease(Hold hold);

// An io_context run by a fixed number of threads until stop(). A handler that throws does not
// end its thread.
class IoThreads {
 public:
  explicit IoThreads(unsigned threads = 1);
  ~IoThreads();  // stop()
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& context() { return io_; }

  // Runs f on an io thread and returns its result (or throws its exception). Not from an io
  // thread of this context.
  template <class F>
  auto run(F f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    boost::asio::post(io_, [task] { (*task)(); });
    return result.get();
  }

  // Stops the io_context and joins its threads; work not yet run is dropped. Idempotent.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

struct ListenOptions {
  std::string address = "127.0.0.1";  // a local address
  std::uint16_t port = 0;             // 0: an ephemeral port, kept for later start() calls
  // For an ephemeral port: whether it may be used; a refused one is given back and another taken.
  std::function<bool(std::uint16_t)> acceptablePort;
};

// Accepts connections on one address and port. Each accepted socket gets a strand of its own
// as its executor and is handed to the connection handler, which runs on the listener's strand
// and should only start the connection's work there. start() and stop() may be called from any
// thread that is not an io thread of the context, any number of times.
class Listener {
 public:
  using OnConnection = std::function<void(boost::asio::ip::tcp::socket)>;

  Listener(boost::asio::io_context& io, ListenOptions options, OnConnection onConnection);
  ~Listener();  // closes the port
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and starts accepting (a no-op while listening). After the first start the port is
  // the one chosen then.
  boost::system::error_code start();
  // Closes the port: connects are refused from then on. Open connections are not touched.
  void stop();

  [[nodiscard]] bool listening() const;
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& address() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A request head as a fake server reads it: the request line and the header fields in the
// order and spelling they were sent.
struct HttpHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first field of that name, compared without case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  [[nodiscard]] std::string path() const { return target.substr(0, target.find('?')); }
};

// The head up to (not including) its blank line; nullopt when the request line is malformed.
// Field lines without a colon are skipped.
std::optional<HttpHead> parseHttpHead(std::string_view head);

}  // namespace talvane::fakes
