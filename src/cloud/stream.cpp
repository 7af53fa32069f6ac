#include "cloud/stream.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/alarm.h>
#include <grpcpp/support/async_stream.h>

#include "cloud/completion_thread.h"
#include "cloud/ws_relay.h"
#include "core/log.h"
#include "core/periodic_task.h"
#include "core/wall_time.h"
#include "streaming.grpc.pb.h"

namespace talvane::cloud {

namespace {

std::string joinMACs(const std::vector<std::string>& macs) {
  std::string out;
  for (const auto& mac : macs) {
    if (!out.empty()) out += ' ';
    out += mac;
  }
  return out;
}

std::shared_ptr<Clock> clockFor(const StreamOptions& options, const TunnelDeps& deps) {
  if (options.clock) return options.clock;
  if (deps.io) return steadyClockOn(*deps.io);
  return completionThreadClock();
}

}  // namespace

std::string_view streamTypeName(StreamType type) {
  switch (type) {
    case StreamType::Control: return "Control";
    case StreamType::Dynamic: return "Dynamic";
  }
  return "Unknown";
}

DialOptions streamDialOptions(std::string_view addr) { return streamDialOptions(buildGrpcDialOptions(addr)); }

DialOptions streamDialOptions(DialOptions options) {
  // The 35 MiB message limits and the TLS rule come with the base options; streams only
  // widen the windows and stretch the keepalive.
  options.streamWindowBytes = kStreamWindowBytes;
  options.connectionWindowBytes = kStreamWindowBytes;
  options.keepalive = DialOptions::Keepalive{kStreamKeepaliveTime, kStreamKeepaliveTimeout, true};
  return options;
}

// Drives one call on gRPC's asynchronous API from the shared completion thread. Reading: one
// Read at a time; each message is handed to the stream on the completion thread, and the next
// Read starts when the handler returns. Writing: sends join a queue that the completion thread
// writes out one message at a time, every message but the last of a burst hinted so the burst
// leaves together; a send from another thread to an idle stream wakes the completion thread with
// an alarm. So whoever queues never waits for a write, and a write held by the service's flow
// control holds only its own stream's queue. The call ends once reading has failed (the service
// ended the call, or Close cancelled it) and no write-side operation is left: Finish collects the
// final status, and telling the stream is the driver's last act. release() makes sure a Read runs
// even when the stream never started receiving, so every call ends exactly once.
template <typename Out, typename In>
class Stream::CallDriver final {
 public:
  using OnMessage = std::function<void(const In&)>;
  using OnEnd = std::function<void(const grpc::Status&, bool wasReceiving)>;

  // thread outlives the driver (the stream's call holds both).
  CallDriver(CompletionThread& thread, OnMessage onMessage, OnEnd onEnd)
      : thread_(thread), onMessage_(std::move(onMessage)), onEnd_(std::move(onEnd)) {
    started_.done = [this](bool ok) { onWriteSideReady(ok); };
    wakeup_.done = [this](bool) { onWriteSideReady(true); };
    written_.done = [this](bool ok) { onWritten(ok); };
    read_.done = [this](bool ok) { onRead(ok); };
    finished_.done = [this](bool) { onFinished(); };
  }
  // The stream destroys a driver only once it has heard of the end: nothing is in flight.
  ~CallDriver() = default;
  CallDriver(const CallDriver&) = delete;
  CallDriver& operator=(const CallDriver&) = delete;

  // Once the call is prepared on the thread's queue. Writes wait for the start, which shares
  // the call's write operations.
  void begin(std::unique_ptr<grpc::ClientAsyncReaderWriter<Out, In>> call) {
    std::lock_guard lock(mu_);
    call_ = std::move(call);
    writing_ = true;
    call_->StartCall(&started_);
  }

  void send(Out message, SendDone done) {
    const char* refused = nullptr;
    {
      std::lock_guard lock(mu_);
      if (open_ && !broken_) {
        queue_.push_back({std::move(message), std::move(done)});
        if (!writing_) {
          writing_ = true;
          if (thread_.onThread()) {
            writeFrontLocked();
          } else {
            alarm_.Set(thread_.queue(), gpr_inf_past(GPR_CLOCK_MONOTONIC), &wakeup_);
          }
        }
      } else {
        refused = broken_ ? "EOF" : "stream closed";
      }
    }
    if (refused && done) done(fail(refused));
  }

  void startReading() {
    std::lock_guard lock(mu_);
    if (!open_ || receiving_) return;
    receiving_ = true;
    readLocked();
  }

  // Nothing more is queued after this; the call ends once reading fails, which Close's
  // cancellation (or the service) brings about.
  void release() {
    std::lock_guard lock(mu_);
    if (!open_) return;
    open_ = false;
    if (!readStarted_) readLocked();
  }

 private:
  struct Pending {
    Out message;
    SendDone done;
  };
  using Op = CompletionThread::Op;

  void readLocked() {
    readStarted_ = true;
    call_->Read(&in_, &read_);
  }

  void writeFrontLocked() {
    grpc::WriteOptions options;
    if (queue_.size() > 1) options.set_buffer_hint();  // the rest follows at once
    call_->Write(queue_.front().message, options, &written_);
  }

  // A write-side operation is over: write the next message, or go idle. Once broken, what is
  // queued can never go out and is handed back in dropped; once reading has ended too, the call
  // is finished.
  void continueWritingLocked(std::deque<Pending>& dropped) {
    if (!broken_ && !queue_.empty()) {
      writeFrontLocked();
      return;
    }
    writing_ = false;
    if (broken_) dropped.swap(queue_);
    if (readEnded_) finishLocked();
  }

  static void failAll(std::deque<Pending>& dropped) {
    for (auto& p : dropped) {
      if (p.done) p.done(fail("EOF"));
    }
  }

  // The call has started (ok: it may carry messages) or the alarm woke the thread for a send.
  void onWriteSideReady(bool ok) {
    std::deque<Pending> dropped;
    {
      std::lock_guard lock(mu_);
      if (!ok) broken_ = true;
      continueWritingLocked(dropped);
    }
    failAll(dropped);
  }

  void onWritten(bool ok) {
    SendDone done;
    std::deque<Pending> dropped;
    {
      std::lock_guard lock(mu_);
      done = std::move(queue_.front().done);
      queue_.pop_front();
      if (!ok) broken_ = true;  // the call is over: nothing queued behind can go out
      continueWritingLocked(dropped);
    }
    if (done) done(ok ? Result<>{} : fail("EOF"));
    failAll(dropped);
  }

  void onRead(bool ok) {
    if (ok) {
      onMessage_(in_);
      std::lock_guard lock(mu_);
      call_->Read(&in_, &read_);
      return;
    }
    std::deque<Pending> dropped;
    {
      std::lock_guard lock(mu_);
      readEnded_ = true;
      open_ = false;
      broken_ = true;
      if (!writing_) {
        dropped.swap(queue_);
        finishLocked();  // its completion comes after this handler: the failures go first
      }
    }
    failAll(dropped);
  }

  void finishLocked() {
    if (finishing_) return;
    finishing_ = true;
    call_->Finish(&status_, &finished_);
  }

  void onFinished() {
    grpc::Status status;
    bool wasReceiving = false;
    {
      std::lock_guard lock(mu_);
      status = status_;
      wasReceiving = receiving_;
    }
    // A copy: the stream may free this driver as soon as it hears of the end.
    const OnEnd onEnd = onEnd_;
    onEnd(status, wasReceiving);
  }

  CompletionThread& thread_;
  const OnMessage onMessage_;
  const OnEnd onEnd_;
  Op started_, wakeup_, written_, read_, finished_;
  In in_;                  // the message being received
  grpc::Status status_;    // filled by Finish
  grpc::Alarm alarm_;      // wakes the completion thread for a send from elsewhere
  std::mutex mu_;          // guards what follows
  std::unique_ptr<grpc::ClientAsyncReaderWriter<Out, In>> call_;
  std::deque<Pending> queue_;  // its front is being written while a write is in flight
  bool writing_ = false;       // a start, wake-up or write is in flight
  bool receiving_ = false;
  bool readStarted_ = false;
  bool readEnded_ = false;
  bool finishing_ = false;
  bool broken_ = false;  // a write failed or reading ended
  bool open_ = true;     // more may be queued
};

struct Stream::Call {
  std::shared_ptr<CompletionThread> thread;  // first: the call is over before it is let go
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<proto::StreamingProxyAgent::Stub> stub;
  grpc::ClientContext context;
  std::unique_ptr<CallDriver<proto::AgentMessage, proto::OVRAMessage>> control;
  std::unique_ptr<CallDriver<proto::APIMessage, proto::APIMessage>> api;
};

Stream::Stream(Private, StreamType type, std::string id, TunnelDeps deps, StreamOptions options)
    : type_(type),
      id_(std::move(id)),
      deps_(std::move(deps)),
      options_(options),
      clock_(clockFor(options_, deps_)),
      ctx_(Context::background().withCancel()),
      lastUsed_(clock_->now()) {
  anchor_->stream = this;
  if (type_ == StreamType::Control) wsRelay_ = std::make_unique<WsRelay>(*this);
}

Stream::~Stream() {
  {
    // From here on a miner's answer finds no stream and is dropped.
    std::unique_lock lock(anchor_->mu);
    anchor_->stream = nullptr;
  }
  (void)Close();
  if (call_) {
    // Close cancelled and released the call; its reader ends it after the last message handler
    // has returned, so no new work starts after this.
    std::unique_lock lock(endMu_);
    callEnd_.wait(lock, [&] { return callEnded_; });
  }
  wsRelay_.reset();
}

Result<std::unique_ptr<Stream>> Stream::NewStream(StreamType type, const std::string& endpoint,
                                                  const std::string& nodeID, const DialOptions& options,
                                                  TunnelDeps deps, StreamOptions streamOptions) {
  const std::string id = fmt::format("{}_{}_{}", streamTypeName(type), nodeID, unixNanos());
  auto stream = std::make_unique<Stream>(Private{}, type, id, std::move(deps), streamOptions);
  auto call = std::make_unique<Call>();
  call->thread = CompletionThread::shared();

  // Read once: a later key change reaches the service through streams created afterwards. A
  // key gRPC cannot carry fails this stream before any connection is made.
  const std::string key = stream->deps_.miners ? stream->deps_.miners->apiKey() : std::string();
  if (auto added = addCallMetadata(call->context, "x-agent-api-key", key); !added) {
    return fail(added.error(), fmt::format("failed to establish {} stream", streamTypeName(type)));
  }

  // Every stream gets a connection of its own.
  auto channel = openChannel(endpoint, options, true);
  if (!channel) return fail(channel.error(), "failed to dial server");
  call->channel = std::move(*channel);
  if (auto ready = awaitReady(*call->channel, endpoint, streamOptions.cancel, streamOptions.connectWait,
                              stream->deps_.io);
      !ready) {
    stream->ctx_.cancel();
    return failf("failed to establish {} stream: {}", streamTypeName(type), ready.error().message);
  }
  call->stub = proto::StreamingProxyAgent::NewStub(call->channel);

  Stream* self = stream.get();
  auto ended = [self](const grpc::Status& status, bool wasReceiving) {
    self->onCallEnded(statusText(status), wasReceiving);
  };
  if (type == StreamType::Control) {
    log::info("🟢 Creating Control stream (EstablishConnection - permanent)");
    call->control = std::make_unique<CallDriver<proto::AgentMessage, proto::OVRAMessage>>(
        *call->thread, [self](const proto::OVRAMessage& m) { self->onControlMessage(m); }, ended);
    call->control->begin(call->stub->PrepareAsyncEstablishConnection(&call->context, call->thread->queue()));
  } else {
    if (type == StreamType::Dynamic) {
      log::info("🔵 Creating Dynamic stream (EstablishAPIStream - scalable pool)");
    } else {
      log::info("⚠️ Creating Dynamic stream (fallback) for unknown type {}", streamTypeName(type));
    }
    call->api = std::make_unique<CallDriver<proto::APIMessage, proto::APIMessage>>(
        *call->thread, [self](const proto::APIMessage& m) { self->onAPIMessage(m); }, ended);
    call->api->begin(call->stub->PrepareAsyncEstablishAPIStream(&call->context, call->thread->queue()));
  }
  stream->call_ = std::move(call);
  log::info("🔗 Created new {} stream {}", streamTypeName(type), id);
  return stream;
}

bool Stream::IsHealthy() const {
  std::shared_lock lock(mu_);
  if (!call_ || ctx_.cancelled()) return false;
  return healthy_;
}

bool Stream::IsBusy() const {
  std::shared_lock lock(mu_);
  return busy_;
}

std::chrono::steady_clock::time_point Stream::lastUsed() const {
  std::shared_lock lock(mu_);
  return lastUsed_;
}

void Stream::MarkReady() {
  std::unique_lock lock(mu_);
  busy_ = false;
  lastUsed_ = clock_->now();
}

void Stream::MarkUnhealthy() {
  std::unique_lock lock(mu_);
  healthy_ = false;
}

Result<> Stream::Close() {
  std::unique_ptr<PeriodicTask> keepAlive;
  std::unique_ptr<Clock::Timer> registrationLimit;
  {
    std::unique_lock lock(mu_);
    healthy_ = false;
    keepAlive = std::move(keepAlive_);
    registrationLimit = std::move(registrationLimit_);
  }
  ctx_.cancel();
  // Outside the lock: a keep-alive in progress only queues its message, and a limit that
  // already fired reads the stream's flags.
  if (keepAlive) keepAlive->stop();
  if (registrationLimit) registrationLimit->cancel();
  if (wsRelay_) wsRelay_->shutdown();
  if (!call_) return {};
  call_->context.TryCancel();  // fails the operations in flight
  if (call_->control) call_->control->release();
  if (call_->api) call_->api->release();
  return {};
}

void Stream::startWork(const TunnelRequest& request, const std::string& logPrefix,
                       std::function<void(Stream&, TunnelAnswer)> answer) {
  // A request is tied to no stream or manager: the miner may be halfway through a change when
  // the stream closes or the link reconnects, so the request is left to its own 30 s limit and
  // only its answer is lost (a shutdown ends it with the HTTP client). The miner's answer
  // usually arrives on the HTTP engine's thread; sending it only queues it.
  resolveTunnelRequest(deps_, Context::background(), logPrefix, request,
                       [anchor = anchor_, logPrefix, answer = std::move(answer)](TunnelAnswer result) {
                         std::shared_lock lock(anchor->mu);
                         if (!anchor->stream) {
                           log::info("❌ {}: Failed to send response: stream closed", logPrefix);
                           return;
                         }
                         answer(*anchor->stream, std::move(result));
                       });
}

void Stream::sendQueued(proto::AgentMessage message, SendDone done) {
  if (!call_ || !call_->control) {
    if (done) done(fail("not an EstablishConnection stream"));
    return;
  }
  call_->control->send(std::move(message), std::move(done));
}

void Stream::sendQueued(proto::APIMessage message, SendDone done) {
  if (!call_ || !call_->api) {
    if (done) done(fail("not an EstablishAPIStream stream"));
    return;
  }
  call_->api->send(std::move(message), std::move(done));
}

template <typename Message>
Result<> Stream::sendAndWait(Message message) {
  // The completion thread writes the message: waiting there would wait for ever.
  if (call_ && call_->thread->onThread()) return fail("a message handler cannot wait for a write");
  // Every queued message is reported, written or failed, also when the call is cancelled.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<>> result;
  sendQueued(std::move(message), [&](const Result<>& r) {
    std::lock_guard lock(mu);
    result = r;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return result.has_value(); });
  return *result;
}

Result<> Stream::Send(const proto::AgentMessage& message) { return sendAndWait(message); }

Result<> Stream::Send(const proto::APIMessage& message) { return sendAndWait(message); }

void Stream::startReceiving() {
  if (call_->control) call_->control->startReading();
  if (call_->api) call_->api->startReading();
}

void Stream::onCallEnded(const std::string& why, bool wasReceiving) {
  MarkUnhealthy();
  if (wasReceiving) {
    const bool cancelled = ctx_.cancelled();
    if (type_ == StreamType::Control) {
      if (cancelled) {
        log::info("🟢 Control stream {}: Context cancelled", id_);
      } else {
        log::info("❌ Control stream {}: Recv error: {}", id_, why);
      }
    } else if (cancelled) {
      log::info("🔵 API stream {}: Context cancelled, stopping handler", id_);
    } else if (why == "EOF") {
      log::info("🔵 API stream {}: Server closed connection", id_);
    } else {
      log::info("❌ API stream {}: Error receiving message: {}", id_, why);
    }
  }
  std::lock_guard lock(endMu_);
  callEnded_ = true;
  callEnd_.notify_all();
}

Result<> Stream::StartAsyncHandler(const std::string& nodeID) {
  {
    std::unique_lock lock(mu_);
    if (handlerStarted_) return fail("handler already started");
    handlerStarted_ = true;
  }
  // The lock is let go first: on a closed stream the registration's outcome comes at once.
  switch (type_) {
    case StreamType::Control:
      if (!call_ || !call_->control) return fail("invalid Control stream type");
      controlLifecycle(nodeID);
      return {};
    case StreamType::Dynamic:
      if (!call_ || !call_->api) return fail("invalid Dynamic stream type");
      apiLifecycle(nodeID);
      return {};
  }
  return failf("unsupported stream type: {}", streamTypeName(type_));
}

namespace {

proto::AgentMessage controlRegistration(const std::string& nodeID, const std::vector<std::string>& macs) {
  proto::AgentMessage message;
  auto* info = message.mutable_registration()->mutable_agent_info();
  info->set_node_id(nodeID);
  for (const auto& mac : macs) info->add_macs(mac);
  return message;
}

proto::APIMessage apiRegistration(const std::string& streamID, const std::string& nodeID,
                                  const std::vector<std::string>& macs, bool reregister) {
  proto::APIMessage message;
  message.set_stream_id(streamID);
  message.set_request_id(fmt::format("{}_{}", reregister ? "reregister" : "register", unixNanos()));
  message.set_timestamp(unixMillis());
  auto* request = message.mutable_http_request();
  request->set_method("REGISTER");
  request->set_path("/register");
  auto& headers = *request->mutable_headers();
  headers["X-Stream-Type"] = "API";
  headers["X-Agent-ID"] = nodeID;
  headers["X-MACs"] = joinMACs(macs);
  request->set_body(fmt::format(R"({{"nodeID": "{}", "streamID": "{}"}})", nodeID, streamID));
  request->set_target_mac(nodeID);
  request->set_timeout_seconds(30);
  return message;
}

}  // namespace

Result<> Stream::sendRegistration(const std::string& nodeID, const std::vector<std::string>& macs, bool reregister) {
  if (call_ && call_->control) return Send(controlRegistration(nodeID, macs));
  return Send(apiRegistration(id_, nodeID, macs, reregister));
}

void Stream::queueRegistration(const std::string& nodeID, const std::vector<std::string>& macs, bool reregister,
                               std::function<void(const Result<>&)> done) {
  if (call_ && call_->control) {
    sendQueued(controlRegistration(nodeID, macs), std::move(done));
    return;
  }
  sendQueued(apiRegistration(id_, nodeID, macs, reregister), std::move(done));
}

// ---- Control stream ----------------------------------------------------------------------

void Stream::controlLifecycle(const std::string& nodeID) {
  log::info("🟢 Starting Control stream {} lifecycle handler (EstablishConnection)", id_);
  log::info("📤 Registering Control stream {} (EstablishConnection)", id_);
  const auto macs = deps_.miners ? deps_.miners->GetTrulyManagedMACs() : std::vector<std::string>{};
  // Every queued message is reported before the call ends, and ~Stream waits for that end.
  queueRegistration(nodeID, macs, false,
                    [this, nodeID, count = macs.size()](const Result<>& sent) { onControlRegistered(nodeID, count, sent); });
}

void Stream::onControlRegistered(const std::string& nodeID, std::size_t macCount, const Result<>& sent) {
  if (!sent) {
    log::info("❌ Control stream {} registration failed: {}", id_, sent.error().wrap("failed to send registration").message);
    MarkUnhealthy();
    return;
  }
  log::info("✅ Control stream {} registered with {} MAC addresses", id_, macCount);
  startKeepAlive(nodeID);
  log::info("🟢 Control stream {}: Starting message handler (EstablishConnection)", id_);
  startReceiving();
}

void Stream::startKeepAlive(const std::string& nodeID) {
  // Its body only queues a message, so it runs on the clock's own thread.
  auto task = std::make_unique<PeriodicTask>(
      PeriodicTaskOptions{.name = fmt::format("Control stream {} keep-alive", id_),
                          .period = options_.keepAlivePeriod,
                          .firstDelay = options_.keepAlivePeriod,
                          .clock = clock_,
                          .parent = ctx_},
      [this, nodeID](const Context& ctx) {
        if (!ctx.cancelled()) sendKeepAlive(nodeID);
      });
  std::unique_lock lock(mu_);
  if (ctx_.cancelled()) return;  // closed meanwhile: Close has already looked for the task
  keepAlive_ = std::move(task);
  keepAlive_->start();
}

void Stream::sendKeepAlive(const std::string& nodeID) {
  {
    // After a failed keep-alive the stream is broken; the next ones are not sent.
    std::shared_lock lock(mu_);
    if (!healthy_) return;
  }
  proto::AgentMessage message;
  message.mutable_keep_alive()->set_timestamp(unixMillis());
  message.mutable_keep_alive()->set_node_id(nodeID);
  sendQueued(std::move(message), [this](const Result<>& sent) {
    if (!sent) {
      log::info("❌ Control stream {}: Keep-alive failed: {}", id_, sent.error().message);
      MarkUnhealthy();
      return;
    }
    log::info("💓 Control stream {}: Keep-alive sent", id_);
  });
}

void Stream::onControlMessage(const proto::OVRAMessage& message) {
  if (ctx_.cancelled()) return;  // closing: the call ends soon
  switch (message.message_type_case()) {
    case proto::OVRAMessage::kHttpRequest:
      log::info("📥 Control stream {}: Received HTTP request ID={}", id_, message.http_request().request_id());
      handleControlHTTPRequest(*this, message.http_request());
      break;
    case proto::OVRAMessage::kWsFrame:
      log::info("📥 Control stream {}: Received WS frame ID={}", id_, message.ws_frame().request_id());
      wsRelay_->dispatch(message.ws_frame());
      break;
    case proto::OVRAMessage::kKeepAlive:
      log::info("💓 Control stream {}: Received keep-alive from server", id_);
      break;
    default:
      log::info("⚠️ Control stream {}: Unknown message type", id_);
      break;
  }
}

// ---- API stream --------------------------------------------------------------------------

void Stream::apiLifecycle(const std::string& nodeID) {
  log::info("🔵 Starting API stream {} lifecycle handler", id_);
  log::info("📤 Registering API stream {}", id_);
  std::vector<std::string> macs;
  if (deps_.miners) {
    macs = deps_.miners->GetTrulyManagedMACs();
    log::info("🔍 Got {} MAC addresses from ASICService for stream {}", macs.size(), id_);
  } else {
    log::info("⚠️ ASICService is nil, registering stream {} without MAC addresses", id_);
  }
  // A send held by flow control must not keep the stream in "registering" for ever: the limit
  // settles it first. The limit's call reaches the stream through the anchor, which ~Stream
  // clears before anything else; Close cancels it.
  auto limit = clock_->callAfter(options_.registrationTimeout, [anchor = anchor_] {
    std::shared_lock lock(anchor->mu);
    if (anchor->stream) anchor->stream->onAPIRegistered(0, fail("registration timeout"));
  });
  {
    std::unique_lock lock(mu_);
    if (ctx_.cancelled()) {
      limit->cancel();
    } else {
      registrationLimit_ = std::move(limit);
    }
  }
  queueRegistration(nodeID, macs, false,
                    [this, count = macs.size()](const Result<>& sent) {
                      onAPIRegistered(count, sent ? sent : Result<>(fail(sent.error(), "failed to send REGISTER")));
                    });
}

void Stream::onAPIRegistered(std::size_t macCount, const Result<>& registered) {
  std::unique_ptr<Clock::Timer> limit;
  {
    std::unique_lock lock(mu_);
    if (registrationSettled_) return;
    registrationSettled_ = true;
    limit = std::move(registrationLimit_);
  }
  if (limit) limit->cancel();  // when it fired, this is its own run: cancelling it is harmless
  if (!registered) {
    log::info("❌ API stream {} registration failed: {}", id_, registered.error().message);
    MarkUnhealthy();
    return;
  }
  log::info("✅ API stream {} registered successfully with {} MAC addresses", id_, macCount);
  log::info("🔵 API stream {}: Starting message handler", id_);
  startReceiving();
}

void Stream::onAPIMessage(const proto::APIMessage& message) {
  if (ctx_.cancelled()) return;  // closing: the call ends soon
  // A relayed request only starts its miner call, which goes on elsewhere.
  switch (message.message_type_case()) {
    case proto::APIMessage::kHttpRequest:
      handleAPIHTTPRequest(*this, message);
      break;
    case proto::APIMessage::kHttpResponse:
      log::info("⚠️ API stream {}: Received unexpected HttpResponse", id_);
      break;
    case proto::APIMessage::kApiError:
      log::info("❌ API stream {}: Received API error: {}", id_, message.api_error().error_message());
      break;
    default:
      log::info("⚠️ API stream {}: Unknown message type: {}", id_, "<nil>");
      break;
  }
}

}  // namespace talvane::cloud
