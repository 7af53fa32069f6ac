// A minimal blocking HTTP/1.1 client for tests that look at a server from outside.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace talvane::testing {

struct SimpleResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent
};

SimpleResponse httpRequest(const std::string& host, int port, const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const std::string& body = "");

// Starts a new scan on the agent at 127.0.0.1:port and returns its answer: 202 once it started
// one. An answer of 200 says an earlier scan (the one at start-up, or one a settings change
// began) is still going; it is asked again until that one ends or the wait limit passes.
SimpleResponse startScan(int port);

// Waits until the agent at 127.0.0.1:port has finished its start-up's link to the monitoring
// service (health no longer says it is connecting), so that an endpoint change made afterwards
// is taken up by the manager that start-up made. False when the wait limit passed.
bool waitForStartupLink(int port);

}  // namespace talvane::testing
