// The monitoring service's HTTPS API, in process, for tests, the demo and benchmarks.
//
// A TLS HTTP/1.1 server on one loopback address, port 443 by default (the agent derives the
// API's base URL from the gRPC endpoint's host and always uses the default HTTPS port). Its
// certificate is made when the server starts: self-signed, valid for the listen address (as an
// IP subject alternative name) and for "localhost". The certificate's PEM is written to a file
// so that a process can trust it through SSL_CERT_FILE; the same certificate and key can serve
// a TLS gRPC server (MockCloudOptions) on the same address.
//
//   GET /api/v1/partners                         {"partners": [...]}            (setPartners)
//   GET /api/v1/partner/logos?build_name=X       {"light_logo_url", "dark_logo_url"} or the
//                                                status and body given to setLogos
//   GET /api/v1/agent/version?build_name=X       {"version": "..."}              (setAgentVersion)
//   routes added with setRoute                   what the route answers
//   anything else                                404 {"message": "not found"}
//
// Every request is recorded (method, target, headers) before it is answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/eventually.h"

namespace talvane::fakes {

// A self-signed certificate and its private key, both PEM.
struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

// Makes a P-256 key and a self-signed certificate for an IPv4 or IPv6 address (IP subject
// alternative name) and the DNS name "localhost", valid from a day ago for 30 days. Throws
// std::runtime_error when OpenSSL fails or the address does not parse.
TestCertificate makeTestCertificate(const std::string& ipAddress);

struct MonitoringRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  int status = 0;  // what the mock answered
  // From the end of the request's head to the end of its body: how long the body took to arrive.
  std::chrono::duration<double> bodyTime{0};

  [[nodiscard]] std::string path() const;  // target without the query
  // Value of a query parameter, percent- and plus-decoded; nullopt when absent.
  [[nodiscard]] std::optional<std::string> query(std::string_view name) const;
  // First value of a header, case-insensitive; nullopt when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// One answer of a route added with setRoute.
struct MockAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
  std::chrono::milliseconds delay{0};  // waited (without blocking other requests) before answering
};
// Runs on one of the server's threads with no lock of the mock held. A route may wait (the
// firmware download proxy waits on the file's host): the other threads serve other requests
// meanwhile, as long as fewer than kMockMonitoringThreads routes wait at once.
using MockRoute = std::function<MockAnswer(const MonitoringRequest&)>;
inline constexpr unsigned kMockMonitoringThreads = 4;

struct MockMonitoringApiOptions {
  std::string host = "127.0.0.1";  // a loopback address
  std::uint16_t port = 443;        // 0: any free port
  // Where the certificate's PEM goes. Empty: a fresh file in the temporary folder that is
  // removed with the server; a named file is left in place.
  std::filesystem::path certFile;
  // Request bodies are read at most this fast, as over an uplink of that speed: the sender
  // meets the same back-pressure. 0: as fast as they come.
  std::uint64_t readBytesPerSecond = 0;
  // Bodies longer than this are not kept in the request record (routes and observers still see
  // them whole), so a long run of large uploads does not fill the memory.
  std::size_t keptBodyBytes = SIZE_MAX;
};

class MockMonitoringApi {
 public:
  // Listening when the constructor returns; throws std::runtime_error otherwise (port 443
  // needs the right to bind privileged ports).
  explicit MockMonitoringApi(MockMonitoringApiOptions options = {});
  ~MockMonitoringApi();
  MockMonitoringApi(const MockMonitoringApi&) = delete;
  MockMonitoringApi& operator=(const MockMonitoringApi&) = delete;

  [[nodiscard]] const std::string& host() const;
  [[nodiscard]] std::uint16_t port() const;
  // "https://<host>", with ":<port>" when the port is not 443.
  [[nodiscard]] std::string baseUrl() const;
  [[nodiscard]] const TestCertificate& certificate() const;
  [[nodiscard]] const std::filesystem::path& certFile() const;

  // ---- answers
  void setPartners(std::vector<std::string> partners);  // default {"zelmar"}
  // Status and raw body of the logo answer; default 200 with two small inline SVG images
  // (data URLs, so that a browser showing them never leaves the machine).
  void setLogos(int status, std::string body);
  void setAgentVersion(std::string version);  // default "1.0.23"
  // Answers `method` requests to `path` (the target without its query) with `route`, before the
  // built-in answers; replaces an earlier route for the same method and path.
  void setRoute(std::string method, std::string path, MockRoute route);

  // ---- what was asked
  [[nodiscard]] std::vector<MonitoringRequest> requests() const;
  // Evaluates pred now and again after every recorded request until it holds or the timeout
  // passes. pred may call requests().
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = testsupport::kWaitLimit) const;
  // Called for every request once it is recorded (status included), on the server's thread,
  // with no lock held. Set it before requests arrive.
  void setObserver(std::function<void(const MonitoringRequest&)> observer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvane::fakes
