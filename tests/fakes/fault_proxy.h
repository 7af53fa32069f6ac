// A TCP forwarder on loopback that puts transport faults between a client and its peer: it
// passes bytes both ways unread, and on demand adds latency to every chunk, resets every open
// connection (RST to both sides, as a crashed router or peer would), or stops listening so
// connects are refused. Used to put a slow or breaking network in front of the mock
// monitoring service.
//
//   talvane::fakes::FaultProxy proxy({.target = cloud.address()});
//   ... point the client at proxy.address() ...
//   proxy.setDelay(300ms);   // every chunk waits this long before it is passed on
//   proxy.resetAll();        // every open connection is reset mid-stream
//   proxy.stopListening();   // connects are refused until resumeListening()
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace talvane::fakes {

struct FaultProxyOptions {
  std::string listenHost = "127.0.0.1";  // an ephemeral port is chosen (never one starting with 443)
  std::string target;                    // "host:port" the connections are forwarded to
};

class FaultProxy {
 public:
  explicit FaultProxy(FaultProxyOptions options);  // listening when it returns
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  [[nodiscard]] std::string address() const;  // "<host>:<port>"

  void setDelay(std::chrono::milliseconds delay);
  // Resets both sides of every open connection; returns how many were open.
  std::size_t resetAll();
  // Closes the port (and resets every open connection); resumeListening() takes the same port
  // again (throws std::runtime_error when it cannot).
  void stopListening();
  void resumeListening();

  [[nodiscard]] std::size_t accepted() const;        // connections accepted so far
  [[nodiscard]] std::size_t openConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvane::fakes
