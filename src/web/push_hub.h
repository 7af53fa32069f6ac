// The browser push hub: open pages of the web application hold one WebSocket each and
// receive the miner table after every scan plus progress events. Each connection has its
// own send queue and writer, so one browser that stops reading cannot hold up the others:
// a write that takes longer than the deadline, or a queue that grows too long, closes that
// connection alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "miners/scan_manager.h"

namespace talvane::web {

class WebSocketUpgrade;

struct WSManagerOptions {
  std::size_t broadcastCapacity = 10;             // miner tables waiting for the hub
  std::chrono::milliseconds writeDeadline{10'000};  // per message to one browser
  std::size_t maxQueuedMessages = 256;            // per browser
};

// The first message a new browser gets: the serialised table, shared with whoever else holds
// it (a farm's table is megabytes, and every new page would otherwise carry its own copy),
// and its number of rows.
struct MinerSnapshot {
  std::shared_ptr<const std::string> json;
  std::size_t rows = 0;
};

class WSManager : public miners::MinerTableSink {
 public:
  explicit WSManager(WSManagerOptions options = {});
  ~WSManager() override;

  // Starts the hub loop on a thread of its own.
  void Start();
  // Queues a table for all browsers without waiting; drops it when 10 are waiting.
  void BroadcastMiners(const std::vector<miners::MinerData>& rows) override;
  // Serialises once and queues the same bytes for every browser.
  void BroadcastJSON(const nlohmann::json& value);
  [[nodiscard]] int GetClientCount() const;

  // Takes over an upgraded connection: handshake, registration, the initial table, then
  // reads (and discards) what the browser sends until it goes away.
  void accept(WebSocketUpgrade&& upgrade, std::function<MinerSnapshot()> snapshot);

  struct State;

 private:
  void hubLoop();
  std::shared_ptr<State> state_;
  std::thread loop_;
};

}  // namespace talvane::web
