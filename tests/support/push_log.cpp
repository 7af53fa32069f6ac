/*
 * Collects pushed messages on a thread of its own while the test queries them through of(), with
 * mu_ guarding the shared list. The constructor connects and completes the handshake before that
 * thread starts, so a failure there throws to the test.
 */
#include "support/push_log.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace talvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

PushLog::PushLog(int port) : ws_(io_) {
  tcp::resolver resolver(io_);
  asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/v1/miners/ws");
  reader_ = std::thread([this] {
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return;
      // Parsing without exceptions turns bad JSON into a discarded value, which of() skips because
      // it is no object.
      auto message = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(message));
    }
  });
}

PushLog::~PushLog() {
  boost::system::error_code ignored;
  // Shutting the socket down makes the blocked read fail, which ends the thread so that join() can
  // return.
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
  reader_.join();
}

std::vector<nlohmann::json> PushLog::of(const std::string& type, const std::string& taskId) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& m : messages_) {
    if (m.is_object() && m.value("type", "") == type && m.value("task_id", "") == taskId) out.push_back(m);
  }
  return out;
}

}  // namespace talvane::testing
