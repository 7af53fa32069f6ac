// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for client tests. One request per
// connection; it answers with "Connection: close". Resources:
//   /hello          200 "hello" with headers X-Order: 1, X-Trace: a, X-Order: 2 in that order
//   /echo           200, body: the method, then each request header "name: value" on its own
//                   line, in arrival order
//   /status/N       status N
//   /slow/MS        waits MS milliseconds, then 200 "slow"
//   /hang           never answers; the connection ends when the client goes
//   /blob/N         N bytes of blobByte(0..N-1); honours "Range: bytes=a-b" / "bytes=a-"
//   /stall/N        promises 2N bytes, sends the first N of /blob, then hangs
//   /close          closes the connection without an answer
//   /truncated      promises 100 bytes, sends 10 and closes
//   /redirect       302 to /hello
//   /upload         reads the body (Content-Length or chunked, honours Expect: 100-continue)
//                   and answers "<length> <fnv-1a 64 of the body in hex>"
// Tests add resources of their own with on(), for instance to play a peer's API.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/eventually.h"

namespace talvane::testing {

// Content of the server's blobs: byte i of every /blob and /stall resource.
inline char blobByte(std::uint64_t i) { return static_cast<char>((i * 7919u + (i >> 11)) & 0xffu); }

// FNV-1a, 64 bit, fed in pieces.
struct Fnv1a {
  std::uint64_t state = 14695981039346656037ull;
  void update(std::string_view data) {
    for (unsigned char c : data) {
      state ^= c;
      state *= 1099511628211ull;
    }
  }
  [[nodiscard]] std::string hex() const;
};

class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>" + target
  [[nodiscard]] std::string url(std::string_view target) const;

  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  // Answers the request (method, target with its query) on the server's thread.
  using Responder = std::function<Reply(const std::string& method, const std::string& target)>;
  // Requests whose path (the target up to "?") equals path are answered by respond, before
  // the built-in resources. May be called while the server runs; a later call replaces the
  // responder of the same path.
  void on(std::string path, Responder respond);

  // Requests received so far.
  [[nodiscard]] int requestCount() const;
  // The most requests handled at the same time, each counted from its arrival until its
  // answer starts (a hanging one until its client goes).
  [[nodiscard]] int maxConcurrent() const;
  // Waits until at least n requests are being handled at once; false if limit passes first.
  bool waitForActive(int n, std::chrono::milliseconds limit = testsupport::kWaitLimit) const;
  // Waits until no request is being handled; false if limit passes first.
  bool waitForIdle(std::chrono::milliseconds limit = testsupport::kWaitLimit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvane::testing
