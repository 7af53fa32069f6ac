// The browser push hub: open pages of the web application hold one WebSocket each and
// receive the miner table after every scan plus progress events. Each connection has its
// own send queue and writer, so one browser that stops reading cannot hold up the others:
// a write that takes longer than the deadline, or a queue that grows too long, closes that
// connection alone. The hub has no thread of its own: queued tables are handed to the
// browsers' writers by short calls on the clock's (I/O) thread, one table at a time, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "miners/scan_manager.h"

namespace talvane::web {

class WebSocketUpgrade;

struct WSManagerOptions {
  std::size_t broadcastCapacity = 10;             // miner tables waiting for the hub
  std::chrono::milliseconds writeDeadline{10'000};  // per message to one browser
  std::size_t maxQueuedMessages = 256;            // per browser
  // Where queued tables are handed out. None: by the caller of BroadcastMiners itself, which
  // only queues them to each browser's writer and never waits for a browser.
  std::shared_ptr<Clock> clock;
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

  // Starts handing out queued tables; until then they wait in the queue.
  void Start();
  // Queues a table for all browsers without waiting; drops it when 10 are waiting.
  void BroadcastMiners(const std::vector<miners::MinerData>& rows) override;
  // Serialises once and queues the same bytes for every browser.
  void BroadcastJSON(const nlohmann::json& value);
  [[nodiscard]] int GetClientCount() const;
  // Closes every browser's channel: who may use the agent has changed (a web password was set,
  // changed or removed), and a page must show its credentials again when it reconnects.
  void closeAll();

  // Takes over an upgraded connection: handshake, registration, the initial table, then
  // reads (and discards) what the browser sends until it goes away.
  void accept(WebSocketUpgrade&& upgrade, std::function<MinerSnapshot()> snapshot);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvane::web
