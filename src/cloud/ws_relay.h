// WebSocket tunnels through the Control stream: the monitoring service opens a WebSocket to a
// miner (the logs stream by default) by sending ws_frame messages that carry a request ID.
// The first frame of an ID opens the connection to the miner (its data, when present, is the
// path), later frames are written to the miner as binary messages, and an eof frame closes the
// connection. Every text or binary message of the miner goes back as a ws_frame with the same
// ID, and the service learns that a tunnel ended from one close notice (eof, no data).
//
// Each Control stream owns one relay, and a frame finds its tunnel among the tunnels of the
// stream it arrived on: a tunnel forwards on the stream that opened it and closes with it, so
// no other stream could carry its data (a product decision). The tunnels run as Beast
// coroutines on a strand of the agent's I/O threads (the stream's TunnelDeps::io; a stream
// given none runs one thread of its own, started with the first frame). They hand their
// messages to the stream's send queue and await the outcome without holding a thread, so a
// service slow to take one tunnel's data never stops the frames of the others; each tunnel
// reads its miner's next message only once the previous one has left. Asio and Beast stay
// inside ws_relay.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace proto {
class WsFrameWithId;
}  // namespace proto

namespace talvane::cloud {

class Stream;

inline constexpr std::chrono::seconds kMinerWebSocketHandshakeLimit{10};
inline constexpr std::string_view kDefaultMinerWebSocketPath = "/api/v1/logs-ws/status";

class WsRelay {
 public:
  // The stream must outlive the relay: it logs under the stream's ID, finds miners through its
  // tunnel dependencies and forwards with Stream::sendQueued.
  explicit WsRelay(Stream& stream);
  // Closes every tunnel, then waits for the relay's coroutines to end (the I/O threads must
  // still run) and for its own thread if it has one.
  ~WsRelay();
  WsRelay(const WsRelay&) = delete;
  WsRelay& operator=(const WsRelay&) = delete;

  // Called as the stream receives each ws_frame (on the completion thread); never blocks on the
  // network. Frames of one request ID are handled strictly in arrival order; different IDs
  // proceed independently.
  void dispatch(const proto::WsFrameWithId& frame);

  // Closes every tunnel of the stream (opening ones included) and refuses later frames. Their
  // readers end at once; the close notices they send fail quietly on a closed stream.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvane::cloud
