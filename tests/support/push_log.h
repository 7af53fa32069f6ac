// A browser page's view of the push channel: a WebSocket client of /api/v1/miners/ws that keeps
// every message the agent sends, for tests that follow background work through its pushes.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

namespace talvane::testing {

class PushLog {
 public:
  explicit PushLog(int port);
  ~PushLog();
  PushLog(const PushLog&) = delete;
  PushLog& operator=(const PushLog&) = delete;

  // Messages of one type about one task, in order.
  [[nodiscard]] std::vector<nlohmann::json> of(const std::string& type, const std::string& taskId) const;

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> messages_;
  std::thread reader_;
};

}  // namespace talvane::testing
