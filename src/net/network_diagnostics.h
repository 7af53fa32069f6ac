// The network checks offered to the farm operator: can a pool's host and port be reached, what
// does a name or address resolve to, and emptying the system's DNS cache. Each answers with its
// outcome; operational failures are part of the answer, never an error of the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/task_group.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace talvane::platform {
struct CommandOutcome;
}  // namespace talvane::platform

namespace talvane::net {

struct PingResponse {
  std::string status;  // "success" or "error"
  bool success = false;
  double rttMs = 0;       // not measured: always 0
  double packetLoss = 0;  // not measured: always 0
  std::string error;
};

struct FlushDNSResponse {
  std::string status;
  bool success = false;
  std::string message;
  std::string error;
};

struct DNSLookupResponse {
  std::string status;
  bool success = false;
  std::vector<std::string> ips;
  std::string hostname;
  std::string error;
};

struct NetworkDiagnosticsOptions {
  // The shared I/O threads the connect of a ping runs on; the caller waits for it, so it must
  // not be one of them. Null: on an event loop of the calling thread (tools, tests).
  boost::asio::io_context* io = nullptr;
  // Where name lookups run, so that a resolver that hangs costs the caller no more than the
  // limit. It must not be the caller's own lane: a lookup queued behind the very requests that
  // wait for it would time out for nothing. Null: a lane of the diagnostics' own, at most
  // lookupThreads threads started on demand; a lookup whose caller has given up by the time a
  // thread is free is not started.
  TaskGroup* pool = nullptr;
  int lookupThreads = 4;
  std::chrono::milliseconds connectLimit{5000};  // name resolution included
  std::chrono::milliseconds lookupLimit{5000};  // forward and reverse lookups alike
  std::chrono::milliseconds flushLimit{10000};
  // Forward lookup: every IPv4 and IPv6 address of a name, in the resolver's order. Empty: the
  // system resolver.
  std::function<Result<std::vector<std::string>>(const std::string& name)> resolve;
  // Reverse lookup: the name of an IP address, failing for an address without one. Empty: the
  // system resolver (platform::reverseLookup).
  std::function<Result<std::string>(const std::string& address)> reverse;
  // Runs a program without a shell. Empty: platform::runCommand.
  std::function<platform::CommandOutcome(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>
      runCommand;
  // The DNS cache flush command. Empty: the platform's (platform::dnsFlushCommand()).
  std::vector<std::string> flushCommand;
};

class NetworkDiagnostics {
 public:
  explicit NetworkDiagnostics(NetworkDiagnosticsOptions options = {});
  ~NetworkDiagnostics();
  NetworkDiagnostics(const NetworkDiagnostics&) = delete;
  NetworkDiagnostics& operator=(const NetworkDiagnostics&) = delete;

  // A TCP connection to address:port, closed at once (not an ICMP echo).
  PingResponse PingPool(const std::string& address, int port) const;
  // Runs the flush command; address and port only appear in the success message.
  FlushDNSResponse FlushDNS(const std::string& address, int port) const;
  // An IP address: its name by reverse lookup. A name: all its addresses. Both within the
  // lookup limit.
  DNSLookupResponse NSLookup(const std::string& address) const;

  // The flush command as one line of text ("resolvectl flush-caches").
  [[nodiscard]] std::string flushCommandText() const;

 private:
  // The addresses of name, looked up on the pool; fails when the deadline passes first.
  Result<std::vector<std::string>> lookupBefore(const std::string& name,
                                                std::chrono::steady_clock::time_point deadline) const;
  // Runs lookup on the pool; "i/o timeout" when the deadline passes first.
  template <typename T>
  Result<T> onLookupLane(std::function<Result<T>()> lookup, std::chrono::steady_clock::time_point deadline) const;

  NetworkDiagnosticsOptions options_;
  std::unique_ptr<TaskGroup> ownPool_;
};

// The system resolver's addresses of a name (IPv4 and IPv6), in its order.
Result<std::vector<std::string>> resolveAllAddresses(const std::string& name);

}  // namespace talvane::net
