// One standing stream to the monitoring service: its own gRPC connection carrying one
// long-lived bidirectional call. A Control stream runs EstablishConnection (AgentMessage out,
// OVRAMessage in) and sends a keep-alive every 30 s; a Dynamic stream runs EstablishAPIStream
// (APIMessage both ways). Both register the managed MACs first, then receive on a thread of
// their own and hand every received request to a task of its own (the tunnel). Sends are
// serialised: one sender at a time per stream.
//
// A stream never recovers: once broken it stays unhealthy until the manager closes it and
// opens a new one with a new ID.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "core/context.h"
#include "core/result.h"
#include "core/task_group.h"

namespace proto {
class AgentMessage;
class APIMessage;
}  // namespace proto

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
  ~Stream();  // closes, then waits for every task and tunnel of the stream
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] StreamType type() const { return type_; }
  [[nodiscard]] const TunnelDeps& tunnelDeps() const { return deps_; }
  // Cancelled by Close; requests handled for this stream run under it.
  [[nodiscard]] const Context& context() const { return ctx_; }

  [[nodiscard]] bool IsHealthy() const;
  [[nodiscard]] bool IsBusy() const;
  [[nodiscard]] std::chrono::steady_clock::time_point lastUsed() const;
  void MarkReady();
  void MarkUnhealthy();

  // Cancels the call, half-closes the sending side, closes the stream's miner WebSockets and
  // leaves the stream unhealthy.
  Result<> Close();

  // Starts the lifecycle task: registration, then (Control) the keep-alive task and the
  // receive loop. Only once per stream.
  Result<> StartAsyncHandler(const std::string& nodeID);

  // The registration message of this stream's kind with the given MACs: on Control a
  // `registration`, on Dynamic the REGISTER record ("register_<ns>" or "reregister_<ns>").
  Result<> SendRegistration(const std::string& nodeID, const std::vector<std::string>& macs, bool reregister);

  // One message on the call; fails on the wrong stream kind or a broken call.
  Result<> Send(const proto::AgentMessage& message);
  Result<> Send(const proto::APIMessage& message);

  // The same without waiting for a turn: the message joins the stream's queue and whichever
  // sender holds the stream writes everything queued in one go (the kernel then sees one
  // write instead of one per answer). done runs with the outcome, on the thread that wrote.
  using SendDone = std::function<void(const Result<>&)>;
  void SendQueued(proto::AgentMessage message, SendDone done);
  void SendQueued(proto::APIMessage message, SendDone done);

  // Resolves a tunnelled request without holding a thread while the miner answers; answer
  // then runs on a task of the stream. The stream waits for such work before it dies.
  void startWork(const TunnelRequest& request, const std::string& logPrefix,
                 std::function<void(TunnelAnswer)> answer);

  // Runs fn on a task owned by the stream (joined before the stream dies).
  void spawn(std::function<void()> fn) { tasks_.spawn(std::move(fn)); }

 private:
  struct Call;

  void controlLifecycle(std::string nodeID);
  void apiLifecycle(std::string nodeID);
  void keepAliveLoop(std::string nodeID);
  void controlReceiveLoop();
  void apiReceiveLoop();
  Result<> registerAPIStream(const std::string& nodeID);
  // The call's final status as text, after a failed read; stops further sends.
  std::string finishCall();
  struct Outgoing;
  void enqueue(Outgoing outgoing);
  // Writes the whole queue; sendMu_ held. The finished sends are returned for their callbacks.
  void drainLocked(std::vector<std::pair<SendDone, Result<>>>& finished);
  // Drains the queue unless another sender holds the stream (that one drains it after).
  void flushQueue();
  template <typename Message>
  Result<> sendNow(const Message& message);
  Result<> writeLocked(const proto::AgentMessage& message, bool more);
  Result<> writeLocked(const proto::APIMessage& message, bool more);

  const StreamType type_;
  const std::string id_;
  const TunnelDeps deps_;
  const StreamOptions options_;
  const Context ctx_;

  mutable std::shared_mutex mu_;  // guards the flags and times below
  bool healthy_ = true;
  bool busy_ = false;
  bool handlerStarted_ = false;
  std::chrono::steady_clock::time_point lastUsed_;

  std::mutex sendMu_;  // one sender at a time; guards the call's sending side
  bool finished_ = false;
  bool writesDone_ = false;
  std::mutex workMu_;  // guards inFlight_
  std::condition_variable workDone_;
  int inFlight_ = 0;  // tunnelled requests waiting for their miner

  std::mutex queueMu_;  // guards queue_; taken without sendMu_ or inside it, never around it
  std::deque<Outgoing> queue_;

  std::unique_ptr<Call> call_;
  // Control only: the miner WebSockets tunnelled through this stream. Released in ~Stream
  // after the tasks, before the call its readers forward on.
  std::unique_ptr<WsRelay> wsRelay_;
  TaskGroup tasks_;  // declared last: joined (in ~Stream) while everything above is alive
};

}  // namespace talvane::cloud
