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

}  // namespace talvane::testing
