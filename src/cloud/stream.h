// One standing stream to the monitoring service: its own gRPC connection carrying one
// long-lived bidirectional call. A Control stream runs EstablishConnection (AgentMessage out,
// OVRAMessage in) and sends a keep-alive every 30 s; a Dynamic stream runs EstablishAPIStream
// (APIMessage both ways). Both register the managed MACs first, then receive. The call runs on
// gRPC's asynchronous API, driven by the one completion thread all streams share: each received
// message is handed over there and only starts its work (the tunnel) before returning, and
// sends join a per-stream queue that the thread writes out a burst at a time, so no one who
// sends waits for the service, and a slow service holds only the stream's own queue.
//
// A stream never recovers: once broken it stays unhealthy until the manager closes it and
// opens a new one with a new ID.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/grpc_channel.h"
#include "cloud/server_manager.h"
#include "cloud/tunnel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"

namespace proto {
class AgentMessage;
class APIMessage;
class OVRAMessage;
}  // namespace proto

namespace talvane {
class PeriodicTask;
}  // namespace talvane

namespace talvane::cloud {

enum class StreamType { Control = 0, Dynamic = 1 };

// "Control", "Dynamic", "Unknown" for any other value.
std::string_view streamTypeName(StreamType type);

inline constexpr int kStreamWindowBytes = 4 << 20;  // 4 MiB
inline constexpr std::chrono::seconds kStreamKeepaliveTime{120};
inline constexpr std::chrono::seconds kStreamKeepaliveTimeout{45};

// The options every stream connection is opened with: buildGrpcDialOptions(addr) with 4 MiB
// flow-control windows and keepalive pings after 120 s of silence, 45 s to answer, also
// without calls (a stream is mostly idle; 30 s pings would be noise next to its keep-alives).
DialOptions streamDialOptions(std::string_view addr);
// The same stream settings on top of options already built for the endpoint.
DialOptions streamDialOptions(DialOptions base);

class WsRelay;

struct StreamOptions {
  std::chrono::milliseconds keepAlivePeriod{std::chrono::seconds(30)};     // Control only
  std::chrono::milliseconds registrationTimeout{std::chrono::seconds(10)};  // Dynamic only
  std::chrono::milliseconds connectWait{kConnectWait};  // how long opening waits for the service
  Context cancel = Context::background();                // ends a wait for the connection early
  // Reads "now" for the last use and arms the keep-alive and the registration limit; its
  // timers must not block. None: the steady clock of deps.io when given, else one whose timers
  // run on the streams' completion thread.
  std::shared_ptr<Clock> clock;
};

class Stream {
  struct Private {};

 public:
  // Opens the connection, waits until it is up (streamOptions.connectWait at most) and opens
  // the call, carrying x-agent-api-key = deps.miners->apiKey() as read now (empty without a
  // gateway). An unreachable service fails here with the connection's cause.
  static Result<std::unique_ptr<Stream>> NewStream(StreamType type, const std::string& endpoint,
                                                   const std::string& nodeID, const DialOptions& options,
                                                   TunnelDeps deps, StreamOptions streamOptions = {});

  Stream(Private, StreamType type, std::string id, TunnelDeps deps, StreamOptions options);
  // Closes, then waits for every task and tunnel of the stream. Tunnelled requests still with
  // their miners are not waited for: they run to their end and their answers are dropped.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] StreamType type() const { return type_; }
  [[nodiscard]] const TunnelDeps& tunnelDeps() const { return deps_; }

  [[nodiscard]] bool IsHealthy() const;
  [[nodiscard]] bool IsBusy() const;
  [[nodiscard]] std::chrono::steady_clock::time_point lastUsed() const;
  void MarkReady();
  void MarkUnhealthy();

  // Cancels the call, half-closes the sending side, closes the stream's miner WebSockets and
  // leaves the stream unhealthy.
  Result<> Close();

  // Starts the lifecycle: registration, then (Control) the keep-alive, then receiving. Nothing
  // waits for it: the registration is queued, and what follows starts when it has been written
  // (a Dynamic stream gives it registrationTimeout). Only once per stream.
  Result<> StartAsyncHandler(const std::string& nodeID);

  // The registration message of this stream's kind with the given MACs: on Control a
  // `registration`, on Dynamic the REGISTER record ("register_<ns>" or "reregister_<ns>").
  Result<> sendRegistration(const std::string& nodeID, const std::vector<std::string>& macs, bool reregister);
  // The same without waiting: done runs with the outcome once it is written (see sendQueued).
  void queueRegistration(const std::string& nodeID, const std::vector<std::string>& macs, bool reregister,
                         std::function<void(const Result<>&)> done);

  // One message on the call, waiting until it is written; fails on the wrong stream kind or a
  // broken call, and at once on the completion thread, where the write could never happen.
  // Message handlers use sendQueued instead, so receiving never waits for a write.
  Result<> Send(const proto::AgentMessage& message);
  Result<> Send(const proto::APIMessage& message);

  // The same without waiting: the message joins the stream's queue and done runs with the
  // outcome once it is written, on the completion thread (or at once on a closed stream).
  using SendDone = std::function<void(const Result<>&)>;
  void sendQueued(proto::AgentMessage message, SendDone done);
  void sendQueued(proto::APIMessage message, SendDone done);

  // Resolves a tunnelled request without holding a thread while the miner answers; answer
  // runs where the outcome arrives, with the stream, and must not block. A request already
  // sent to its miner is not cancelled when the stream closes: it runs to its end (within the
  // tunnel's limit) and, once the stream is gone, its answer is dropped without answer being
  // called. Such work holds the stream's anchor, never the stream itself.
  void startWork(const TunnelRequest& request, const std::string& logPrefix,
                 std::function<void(Stream&, TunnelAnswer)> answer);

 private:
  struct Call;
  template <typename Out, typename In>
  class CallDriver;

  void controlLifecycle(const std::string& nodeID);
  void apiLifecycle(const std::string& nodeID);
  void onControlRegistered(const std::string& nodeID, std::size_t macCount, const Result<>& sent);
  void onAPIRegistered(std::size_t macCount, const Result<>& sent);
  void startKeepAlive(const std::string& nodeID);
  void sendKeepAlive(const std::string& nodeID);
  // Received messages, on the completion thread.
  void onControlMessage(const proto::OVRAMessage& message);
  void onAPIMessage(const proto::APIMessage& message);
  // gRPC is done with the call (the service ended it, or Close); why is its final status.
  void onCallEnded(const std::string& why, bool wasReceiving);
  void startReceiving();
  template <typename Message>
  Result<> sendAndWait(Message message);

  const StreamType type_;
  const std::string id_;
  const TunnelDeps deps_;
  const StreamOptions options_;
  const std::shared_ptr<Clock> clock_;
  const Context ctx_;

  mutable std::shared_mutex mu_;  // guards the flags and times below
  bool healthy_ = true;
  bool busy_ = false;
  bool handlerStarted_ = false;
  bool registrationSettled_ = false;  // Dynamic: the registration was written, failed or timed out
  std::chrono::steady_clock::time_point lastUsed_;
  // Control: the keep-alive, started once registered; stopped by Close.
  std::unique_ptr<PeriodicTask> keepAlive_;
  std::unique_ptr<Clock::Timer> registrationLimit_;  // Dynamic: ends a registration that hangs

  // What tunnelled requests hold to reach the stream: it points at the stream until the
  // stream starts dying. Answers read it under the shared lock; ~Stream clears it under the
  // exclusive one, so no answer touches the stream after that.
  struct Anchor {
    std::shared_mutex mu;
    Stream* stream = nullptr;
  };
  const std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();

  std::mutex endMu_;  // guards callEnded_
  std::condition_variable callEnd_;
  bool callEnded_ = false;  // gRPC is done with the call: it may be released

  std::unique_ptr<Call> call_;
  // Control only: the miner WebSockets tunnelled through this stream. Released in ~Stream
  // after the call has ended, before the call its readers forward on.
  std::unique_ptr<WsRelay> wsRelay_;
};

}  // namespace talvane::cloud
