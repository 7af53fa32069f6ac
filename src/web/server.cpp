/*
 * Runs one coroutine that accepts connections and one session coroutine per connection, each
 * session on its own strand. A session reads a request, has the router run it on the I/O thread or
 * on a lane, writes the answer and loops while the connection is kept alive. Sessions and shutdown
 * meet in the connection table, the active count and the stopping flag, which one mutex guards.
 * The order of calls is listen, start and then shutdown.
 */
#include "web/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.h"
#include "net/url.h"
#include "platform/sockets.h"
#include "web/websocket_upgrade.h"

namespace talvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Splits the target at the first "?" before unescaping, so an escaped "?" stays part of the path.
// The query is passed on still escaped. A path that is empty or lacks the leading "/" gets one, as
// the router's matching expects it.
Request toRequest(const http::request<http::string_body>& in, const std::string& remote) {
  Request req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  std::string_view target = in.target();
  auto q = target.find('?');
  req.path = net::pathUnescape(target.substr(0, q));
  if (req.path.empty() || req.path.front() != '/') req.path.insert(req.path.begin(), '/');
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  req.headers.reserve(8);
  for (const auto& field : in) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req.body = in.body();
  req.remoteAddress = remote;
  return req;
}

// Must run before the length and keep-alive fields are set, so that the server's own values
// replace those a handler put there.
template <typename Message>
void copyHeaders(const Response& from, Message& to) {
  for (const auto& [name, value] : from.headers) to.set(name, value);
}
}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io, const Router& router, ServerOptions options, TaskGroup& blocking, TaskGroup& miners)
      : io(io), router(router), options(std::move(options)), acceptor(io), blocking(blocking), miners(miners) {}

  // What shutdown needs to reach a session. The stream lives in the session's coroutine frame, so
  // the pointer may be used only on the strand and while the entry is in the table.
  struct Connection {
    beast::tcp_stream* stream = nullptr;
    bool idle = true;  // waiting for the next request
    asio::strand<asio::io_context::executor_type> strand;
  };

  asio::io_context& io;
  const Router& router;
  ServerOptions options;
  tcp::acceptor acceptor;
  TaskGroup& blocking;
  TaskGroup& miners;
  // Miners-lane requests admitted and not yet answered: counted when admitted, before they
  // wait for a thread, so that the bound holds for the queue as well.
  std::atomic<int> minerOperations{0};

  std::mutex mutex;  // guards connections, active, stopping
  // Notified after active drops; shutdown waits on it for zero.
  std::condition_variable drained;
  std::unordered_map<std::uint64_t, Connection> connections;
  // Ids are not reused, so a task posted for one connection cannot hit a later one.
  std::uint64_t nextId = 0;
  // Requests whose header has been read and whose answer is not finished; idle connections do not
  // count.
  int active = 0;
  bool stopping = false;

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      // The socket is created on the connection's strand, so its completions and the session never
      // run at the same time, even with several I/O threads.
      auto strand = asio::make_strand(io);
      tcp::socket socket(strand);
      auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Closing the acceptor in shutdown ends the loop here.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;  // e.g. too many open files: keep serving the others
      }
      asio::co_spawn(strand, self->session(std::move(socket), strand), asio::detached);
    }
  }

  // Runs the handler on its lane; the session resumes on its strand once it is done.
  // The session's frame (request, response, match) stays suspended, and alive, meanwhile.
  auto dispatchBlocking(TaskGroup& lane, Request& request, Response& response, const Router::Match& match) {
    // A handler that throws resumes the session with its exception, as if it had run there.
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [this, &lane, &request, &response, &match](auto handler) {
          // The completion handler can only be moved. Held by a shared_ptr, it can be reached from
          // both the lane's closure and the posted one, and both stay copyable.
          auto resume = std::make_shared<decltype(handler)>(std::move(handler));
          lane.spawn([this, resume, &request, &response, &match] {
            std::exception_ptr failure;
            try {
              router.dispatch(request, response, match);
            } catch (...) {
              failure = std::current_exception();
            }
            auto executor = asio::get_associated_executor(*resume);
            // Posting to the handler's executor brings the session back to its strand; calling it
            // here would continue the session on the lane's thread.
            asio::post(executor, [resume, failure]() mutable { std::move(*resume)(failure); });
          });
        },
        asio::use_awaitable);
  }

  // Runs on an I/O thread, so a busy callback must not block. The number given is the bound
  // itself: with 8, the text reads "busy: 8 operations running, try again".
  void refuseBusy(Response& response, int running) const {
    if (options.busy) {
      options.busy(response, running);
    } else {
      response.text(503, "text/plain; charset=utf-8", "busy: " + std::to_string(running) + " operations running, try again");
    }
  }

  // Answers without the router, so no middleware sees the request. The connection has to close
  // afterwards, because the unread rest of the body would be taken for the next request.
  asio::awaitable<void> refuseOversizedBody(beast::tcp_stream& stream) {
    http::response<http::string_body> out{http::status::payload_too_large, 11};
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.body() = "request body too large";
    out.keep_alive(false);
    out.prepare_payload();
    stream.expires_after(options.writeTimeout);
    co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  }

  // Serves one connection from its registration to its close or its hand-over to a WebSocket. Each
  // pass of the loop handles one request, and the entry's idle flag tells shutdown whether it may
  // cut the connection or has to wait.
  asio::awaitable<void> session(tcp::socket socket, asio::strand<asio::io_context::executor_type> strand) {
    // Keeps Impl alive while the session is suspended, even if the HttpServer is gone.
    auto self = shared_from_this();
    std::string remote;
    {
      boost::system::error_code ec;
      auto endpoint = socket.remote_endpoint(ec);
      // A dual-stack socket reports IPv4 clients as IPv6 addresses with the "::ffff:" prefix; they
      // are turned back into plain IPv4 form. If the endpoint cannot be read, remote stays empty.
      if (!ec) remote = endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped()
                            ? asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()).to_string()
                            : endpoint.address().to_string();
    }
    beast::tcp_stream stream(std::move(socket));
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      // Checked under the same lock as the registration, so shutdown either finds this connection
      // in the table or the session sees the flag.
      if (stopping) co_return;
      id = nextId++;
      connections.emplace(id, Connection{&stream, true, strand});
    }
    // Lives across requests, because a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    bool first = true;
    bool handedOver = false;
    for (;;) {
      // A parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.maxBodyBytes);
      parser.header_limit(64 * 1024);
      // Covers the wait for the request as well as its header: by default 30 s on a new connection
      // and 60 s between later requests.
      stream.expires_after(first ? options.readTimeout : options.idleTimeout);
      auto [headerError, n1] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // A declared Content-Length above the limit is reported as soon as the header is parsed. The
      // request is not counted as active yet, so leaving the loop needs no bookkeeping.
      if (headerError == http::error::body_limit) {
        co_await refuseOversizedBody(stream);
        break;
      }
      // Also the normal end of a connection: the browser closed it, the idle time ran out or
      // shutdown cancelled the read.
      if (headerError) break;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;  // not begun: the client retries on a new connection
        // Both values change under one lock, so shutdown sees the connection either as idle or as
        // work to wait for.
        connections.at(id).idle = false;
        ++active;
      }
      stream.expires_after(options.readTimeout);
      auto [bodyError, n2] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      bool keepAlive = false;
      if (!bodyError) {
        auto beastRequest = parser.release();
        Request request = toRequest(beastRequest, remote);
        Response response;
        auto match = router.match(request.method, request.path);
        if (match.runsInline()) {
          router.dispatch(request, response, match);
        } else if (match.lane() == Lane::Miners) {
          const int bound = options.maxMinerOperations;
          // Adding before comparing keeps two simultaneous requests from both taking the last
          // place. With a bound of 8 the ninth request reads 8, gives its count back and is
          // refused. A bound of 0 skips the counting altogether.
          if (bound > 0 && minerOperations.fetch_add(1) >= bound) {
            minerOperations.fetch_sub(1);
            // The refusal still passes through the middleware, as the route's own answer would.
            router.dispatchWith(request, response, [this, bound](Request&, Response& res) { refuseBusy(res, bound); });
          } else {
            // Gives the place back when the handler is done, also when it ended with an exception.
            // Without a bound nothing was added, so nothing is taken off.
            struct Admitted {
              std::atomic<int>& count;
              bool counted;
              ~Admitted() {
                if (counted) count.fetch_sub(1);
              }
            } admitted{minerOperations, bound > 0};
            co_await dispatchBlocking(miners, request, response, match);
          }
        } else {
          co_await dispatchBlocking(blocking, request, response, match);
        }
        if (response.upgrade) {
          // The stream's current deadline would otherwise pass to the WebSocket with it and cut it
          // off.
          stream.expires_never();
          handedOver = true;
          {
            std::lock_guard lock(mutex);
            // The entry has to go before the stream is moved, since its pointer refers to the
            // local one. From here on shutdown neither cancels this connection nor waits for it.
            connections.erase(id);
            --active;
          }
          drained.notify_all();
          response.upgrade(WebSocketUpgrade(std::move(stream), std::move(beastRequest)));
          co_return;
        }
        {
          std::lock_guard lock(mutex);
          // Decided before the answer is built, because its header tells the client whether the
          // connection stays open. Once shutdown has begun, this answer is the last.
          keepAlive = beastRequest.keep_alive() && !stopping;
        }
        // The time spent in the handler does not count: after a handler of one minute the write
        // still gets its full limit.
        stream.expires_after(options.writeTimeout);
        boost::system::error_code writeError;
        if (request.method == "HEAD") {
          http::response<http::empty_body> out{static_cast<http::status>(response.status), beastRequest.version()};
          copyHeaders(response, out);
          // A HEAD answer states the length the body would have, but only the header is sent: a
          // body of 1200 bytes gives Content-Length 1200 and no data.
          out.content_length(response.bodyView().size());
          out.keep_alive(keepAlive);
          http::response_serializer<http::empty_body> sr{out};
          std::tie(writeError, std::ignore) = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        } else if (response.staticBody) {
          http::response<http::span_body<const char>> out{static_cast<http::status>(response.status),
                                                           beastRequest.version()};
          copyHeaders(response, out);
          // The span points at the existing bytes instead of copying them; response stays in scope
          // until the write has finished.
          out.body() = boost::span<const char>(response.staticBody->data(), response.staticBody->size());
          out.keep_alive(keepAlive);
          out.prepare_payload();
          std::tie(writeError, std::ignore) = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        } else {
          http::response<http::string_body> out{static_cast<http::status>(response.status), beastRequest.version()};
          copyHeaders(response, out);
          out.body() = std::move(response.body);
          out.keep_alive(keepAlive);
          // A 204 or 304 answer carries no body and no length.
          if (response.status != 204 && response.status != 304) out.prepare_payload();
          std::tie(writeError, std::ignore) = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        }
        if (writeError) keepAlive = false;
      } else if (bodyError == http::error::body_limit) {
        co_await refuseOversizedBody(stream);
      }
      {
        std::lock_guard lock(mutex);
        --active;
        // Set together with the drop of active. The entry is still there, because only this
        // session removes it.
        connections.at(id).idle = true;
      }
      drained.notify_all();
      if (!keepAlive) break;
      first = false;
    }
    if (!handedOver) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      // Closing and erasing both happen on the strand, so a cancel posted by shutdown finds either
      // a live stream or no entry.
      stream.close();
      std::lock_guard lock(mutex);
      connections.erase(id);
    }
  }
};

namespace {
// Returns the caller's group if there is one; otherwise creates a group that own keeps, so own
// must outlive the use of the returned pointer.
TaskGroup* ownPoolUnless(TaskGroup* given, const char* name, int cap, std::unique_ptr<TaskGroup>& own) {
  if (given != nullptr) return given;
  own = std::make_unique<TaskGroup>(TaskGroupOptions{.name = name, .maxThreads = cap});
  return own.get();
}
}  // namespace

HttpServer::HttpServer(asio::io_context& io, const Router& router, ServerOptions options) {
  TaskGroup& blocking = *ownPoolUnless(options.blocking, "http", options.blockingThreads, ownBlocking_);
  // Without a bound the miners lane needs no cap of its own either: it is the bound that keeps
  // its queue short.
  TaskGroup& miners = *ownPoolUnless(options.miners, "http-miners", std::max(0, options.maxMinerOperations), ownMiners_);
  // Options are moved only here, after both pools have been chosen from them.
  impl_ = std::make_shared<Impl>(io, router, std::move(options), blocking, miners);
}

// An own pool joins its handlers here (each has posted its answer back by then).
HttpServer::~HttpServer() = default;

// Opens, configures, binds and listens, in that order, because the socket options must be set
// before bind. Failures after opening close the acceptor, so a further call with another port can
// open it again.
Result<> HttpServer::listen(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = host.empty();
  if (dualStack) {
    endpoint = tcp::endpoint(tcp::v6(), port);
  } else {
    // Accepts only a numeric address; a name such as "localhost" is not resolved and fails here.
    auto address = asio::ip::make_address(host, ec);
    if (ec) return failf("listen tcp {}:{}: {}", host, port, ec.message());
    endpoint = tcp::endpoint(address, port);
  }
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {  // no IPv6 here: all IPv4 interfaces
    endpoint = tcp::endpoint(tcp::v4(), port);
    dualStack = false;
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failf("listen tcp {}:{}: {}", host, port, ec.message());
  // Lets the one IPv6 socket take IPv4 clients as well.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  // The port is ours alone: a second agent must find it taken and move to the next one.
  if (auto alone = platform::useListeningPortAlone(acceptor.native_handle()); !alone) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return failf("listen tcp {}:{}: {}", host, port, alone.error().message);
  }
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return failf("listen tcp {}:{}: {}", host, port, ec.message());
  }
  return {};
}

std::uintptr_t HttpServer::nativeSocket() const {
  auto& acceptor = impl_->acceptor;
  return acceptor.is_open() ? static_cast<std::uintptr_t>(acceptor.native_handle()) : 0;
}

// Asks the system for the bound port, so after listening on port 0 it returns the one that was
// chosen. Without a bound socket it returns 0.
std::uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

// Needs a successful listen first: on an acceptor that is not open, the loop ends at its first
// error.
void HttpServer::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->acceptLoop(), asio::detached);
}

// Blocks the calling thread, so other threads must be running the io_context, or the requests it
// waits for could not finish. When the limit passes, those requests go on and stopping stays set.
Result<> HttpServer::shutdown(std::chrono::milliseconds limit) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    impl->stopping = true;
    // Idle connections are closed now; busy ones close after their answer is written.
    for (auto& [id, connection] : impl->connections) {
      if (!connection.idle) continue;
      // The stream may be touched only on its strand, so the cancel is posted there. By the time
      // it runs the session may have ended or begun a request, hence the new lookup and the second
      // idle test.
      asio::post(connection.strand, [impl, id = id] {
        std::lock_guard inner(impl->mutex);
        auto it = impl->connections.find(id);
        if (it != impl->connections.end() && it->second.idle) it->second.stream->cancel();
      });
    }
  }
  // Closed on its own executor, where the accept loop also uses it.
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::unique_lock lock(impl->mutex);
  // The condition is tested before waiting, so with no active request this returns at once. Idle
  // sessions may still be closing then.
  if (!impl->drained.wait_for(lock, limit, [&] { return impl->active == 0; }))
    return fail("context deadline exceeded");
  return {};
}

}  // namespace talvane::web
