/*
 * Answers the operator's connect, lookup and cache-flush requests with calls that block the caller
 * for a limited time. A ping or lookup turns its limit into one absolute deadline, hands the slow
 * part to a lookup thread or an event loop, and waits on a Pending that both sides share. When the
 * deadline passes first, the caller leaves with a timeout and the late worker still has a valid
 * place to store its result. A flush instead runs its command directly, with the limit passed
 * along. Failures from these steps come back as text in the response.
 */
#include "net/network_diagnostics.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "platform/diagnostics.h"

namespace talvane::net {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The outcome of work that a waiter may give up on: the worker and the waiter share it, so it
// lives as long as the last of them.
template <typename T>
struct Pending {
  std::mutex mu;
  std::condition_variable done;
  std::optional<T> value;

  void set(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
    done.notify_all();
  }
  // Empty means the deadline passed without an outcome. The predicate is checked before sleeping,
  // so a value set before the wait began is returned at once, even after the deadline, and
  // spurious wake-ups are ignored.
  std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    if (!done.wait_until(lock, deadline, [&] { return value.has_value(); })) return std::nullopt;
    return value;
  }
};

// One connect on an event loop; the socket is closed as soon as the outcome is known.
struct ConnectOp : std::enable_shared_from_this<ConnectOp> {
  explicit ConnectOp(asio::io_context& io) : strand(asio::make_strand(io)), socket(strand) {}

  // The operation must already be owned by a shared_ptr, or shared_from_this throws. The handlers
  // hold self, so the operation outlives a caller that stops waiting. The endpoints are tried in
  // order until one connects; if none does, the outcome is the error of the last attempt.
  void start(std::vector<tcp::endpoint> endpoints) {
    asio::dispatch(strand, [self = shared_from_this(), endpoints = std::move(endpoints)] {
      asio::async_connect(self->socket, endpoints, [self](const boost::system::error_code& ec, const tcp::endpoint&) {
        boost::system::error_code ignored;
        self->socket.close(ignored);
        self->outcome.set(ec);
      });
    });
  }
  // Ends a connect that is still pending; its handler then runs and releases the operation.
  void abandon() {
    // Posted to the strand because a socket must not be used from two threads at once, and the
    // caller is not on the loop's thread. If the connect has finished meanwhile, the second close
    // changes nothing.
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket.close(ignored);
    });
  }

  // Must stay declared before socket, whose initialiser uses it.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;
  Pending<boost::system::error_code> outcome;
};

// Has three results: empty when the deadline passed, a zero error code when connected, and a
// non-zero code when the connect failed.
std::optional<boost::system::error_code> connectBefore(asio::io_context* shared, std::vector<tcp::endpoint> endpoints,
                                                       std::chrono::steady_clock::time_point deadline) {
  if (shared != nullptr) {
    auto op = std::make_shared<ConnectOp>(*shared);
    op->start(std::move(endpoints));
    auto outcome = op->outcome.waitUntil(deadline);
    if (!outcome) op->abandon();
    return outcome;
  }
  asio::io_context io;
  auto op = std::make_shared<ConnectOp>(io);
  op->start(std::move(endpoints));
  // Returns as soon as the connect handler has run and no work is left, or at the deadline with
  // the connect still pending.
  io.run_until(deadline);
  std::lock_guard lock(op->outcome.mu);
  auto outcome = op->outcome.value;
  // Closing aborts the pending connect, and the second run delivers its handler, which releases
  // the handler's reference to the operation while io still exists. The outcome was copied
  // beforehand, so the abort error stored now does not replace the timeout.
  if (!outcome) {
    boost::system::error_code ignored;
    op->socket.close(ignored);
    io.restart();
    io.run();
  }
  return outcome;
}

std::optional<asio::ip::address> parseAddress(const std::string& text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

Result<std::vector<std::string>> resolveAllAddresses(const std::string& name) {
  asio::io_context io;  // never run: the lookup below is the blocking one on this thread
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // No address-configured filter: a computer with loopback alone still resolves its own names.
  auto results = resolver.resolve(name, "", tcp::resolver::flags(), ec);
  if (ec) return fail(ec.message());
  std::vector<std::string> out;
  // An address the resolver returns twice keeps its first position, so the order is preserved.
  for (const auto& entry : results) {
    std::string ip = entry.endpoint().address().to_string();
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  if (out.empty()) return fail("no such host");
  return out;
}

NetworkDiagnostics::NetworkDiagnostics(NetworkDiagnosticsOptions options) : options_(std::move(options)) {
  // The raw pool pointer then refers to ownPool_, so the rest of the class need not know who owns
  // the lane. A lookupThreads of zero or less still gives one thread.
  if (options_.pool == nullptr) {
    ownPool_ = std::make_unique<TaskGroup>(TaskGroupOptions{
        .name = "lookup", .maxThreads = std::max(1, options_.lookupThreads), .keepIdle = std::chrono::seconds(1)});
    options_.pool = ownPool_.get();
  }
  if (!options_.resolve) options_.resolve = resolveAllAddresses;
  if (!options_.reverse) options_.reverse = platform::reverseLookup;
  if (!options_.runCommand) options_.runCommand = platform::runCommand;
  if (options_.flushCommand.empty()) options_.flushCommand = platform::dnsFlushCommand();
}

NetworkDiagnostics::~NetworkDiagnostics() = default;

// Joins the arguments with single spaces and no quoting, so the result is for display; the command
// itself is run from the argument list.
std::string NetworkDiagnostics::flushCommandText() const {
  std::string line;
  for (const auto& part : options_.flushCommand) {
    if (!line.empty()) line.push_back(' ');
    line += part;
  }
  return line;
}

template <typename T>
Result<T> NetworkDiagnostics::onLookupLane(std::function<Result<T>()> lookup,
                                           std::chrono::steady_clock::time_point deadline) const {
  auto pending = std::make_shared<Pending<Result<T>>>();
  // The task holds copies and no reference to this object or the caller's frame, because it may
  // still be running after the call has returned.
  options_.pool->spawn([pending, lookup = std::move(lookup), deadline] {
    // Queued behind lookups that hang: the caller has answered already.
    if (std::chrono::steady_clock::now() >= deadline) {
      pending->set(fail("i/o timeout"));
      return;
    }
    Result<T> result = fail("no such host");
    // An exception becomes a failed result; without this, pending would stay unset and the caller
    // would wait out the whole deadline.
    try {
      result = lookup();
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    pending->set(std::move(result));
  });
  auto result = pending->waitUntil(deadline);
  // The same text as the task's own timeout above, so callers see one message whichever side
  // notices first. NSLookup compares against it, so change them together.
  if (!result) return fail("i/o timeout");
  return *result;
}

Result<std::vector<std::string>> NetworkDiagnostics::lookupBefore(const std::string& name,
                                                                  std::chrono::steady_clock::time_point deadline) const {
  // Name and resolver are copied into the lookup, which can outlast both the argument and this
  // call.
  return onLookupLane<std::vector<std::string>>([name, resolve = options_.resolve] { return resolve(name); }, deadline);
}

PingResponse NetworkDiagnostics::PingPool(const std::string& address, int port) const {
  const std::string target = fmt::format("{}:{}", address, port);
  // One deadline covers lookup and connect: with a limit of 5000 ms, a lookup that takes 3000 ms
  // leaves 2000 ms for connecting.
  const auto deadline = std::chrono::steady_clock::now() + options_.connectLimit;
  auto failed = [&](const std::string& cause) {
    return PingResponse{.status = "error", .success = false, .error = fmt::format("Failed to connect to {}: dial tcp {}: {}", target, target, cause)};
  };

  std::vector<tcp::endpoint> endpoints;
  if (auto literal = parseAddress(address)) {
    endpoints.emplace_back(*literal, static_cast<std::uint16_t>(port));
  } else {
    auto resolved = lookupBefore(address, deadline);
    if (!resolved) return failed(fmt::format("lookup {}: {}", address, resolved.error().message));
    // Entries that are not IP literals are skipped; if none remains, the name counts as not found.
    for (const auto& ip : *resolved) {
      if (auto parsed = parseAddress(ip)) endpoints.emplace_back(*parsed, static_cast<std::uint16_t>(port));
    }
    if (endpoints.empty()) return failed(fmt::format("lookup {}: no such host", address));
  }
  auto outcome = connectBefore(options_.io, std::move(endpoints), deadline);
  // No outcome is a timeout, while an outcome that tests true is a connect error; a zero code
  // falls through to success.
  if (!outcome) return failed("i/o timeout");
  if (*outcome) return failed("connect: " + outcome->message());
  return PingResponse{.status = "success", .success = true};
}

FlushDNSResponse NetworkDiagnostics::FlushDNS(const std::string& address, int port) const {
  const std::string command = flushCommandText();
  // Blocks the calling thread, unlike the lookups, which wait for a pool thread; flushLimit is
  // handed to the runner.
  platform::CommandOutcome outcome = options_.runCommand(options_.flushCommand, options_.flushLimit);
  if (!outcome.status) {
    return FlushDNSResponse{
        .status = "error",
        .success = false,
        .message = fmt::format("Failed to execute: {}", command),
        .error = fmt::format("Command failed: {}, Output: {}", outcome.status.error().message, outcome.output)};
  }
  return FlushDNSResponse{
      .status = "success",
      .success = true,
      .message = fmt::format("DNS cache flushed successfully for {}:{} using: {}", address, port, command)};
}

// An IP literal goes to the reverse lookup and anything else to the forward one, both on the
// lookup lane under the same deadline.
DNSLookupResponse NetworkDiagnostics::NSLookup(const std::string& address) const {
  const auto deadline = std::chrono::steady_clock::now() + options_.lookupLimit;
  if (parseAddress(address)) {
    auto name = onLookupLane<std::string>([address, reverse = options_.reverse] { return reverse(address); }, deadline);
    if (!name) {
      // A lookup that ran out of time names its address, as a forward one does.
      std::string cause = name.error().message;
      if (cause == "i/o timeout") cause = fmt::format("lookup {}: i/o timeout", address);
      return DNSLookupResponse{.status = "error", .error = fmt::format("Reverse DNS lookup failed: {}", cause)};
    }
    // A reverse lookup that succeeds with an empty name reports the address itself as hostname.
    return DNSLookupResponse{
        .status = "success", .success = true, .ips = {address}, .hostname = name->empty() ? address : *name};
  }
  auto resolved = lookupBefore(address, deadline);
  if (!resolved) {
    return DNSLookupResponse{.status = "error",
                             .error = fmt::format("DNS lookup failed: lookup {}: {}", address, resolved.error().message)};
  }
  return DNSLookupResponse{.status = "success", .success = true, .ips = *resolved, .hostname = address};
}

}  // namespace talvane::net
