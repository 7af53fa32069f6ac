#include "cloud/stream.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include "cloud/ws_relay.h"
#include "core/log.h"
#include "streaming.grpc.pb.h"

namespace talvane::cloud {

namespace {

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string joinMACs(const std::vector<std::string>& macs) {
  std::string out;
  for (const auto& mac : macs) {
    if (!out.empty()) out += ' ';
    out += mac;
  }
  return out;
}

// Waits until done() holds, the timeout passes or ctx is cancelled; true when done() held.
template <typename Pred>
bool waitOn(std::mutex& mu, std::condition_variable_any& cv, const Context& ctx, std::chrono::milliseconds timeout,
            Pred done) {
  std::unique_lock lock(mu);
  auto token = ctx.token();
  return cv.wait_for(lock, token, timeout, done);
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

// Drives one call on gRPC's callback API. Reactions run on gRPC's threads; a hold keeps the
// call alive while the stream may still start operations from outside them, and is released
// once (release) when the service ends the call or the stream closes. Operations are started
// under mu_, so none can start after the release.
template <typename Out, typename In>
class Stream::Reactor final : public grpc::ClientBidiReactor<Out, In> {
 public:
  using OnMessage = std::function<void(const In&)>;
  using OnEnd = std::function<void(const grpc::Status&, bool wasReceiving)>;

  Reactor(OnMessage onMessage, OnEnd onEnd) : onMessage_(std::move(onMessage)), onEnd_(std::move(onEnd)) {}

  // Once the call is bound to this reactor.
  void begin() {
    this->AddHold();
    this->StartCall();
  }

  void send(Out message, SendDone done) {
    const char* refused = "EOF";
    {
      std::lock_guard lock(mu_);
      if (open_ && !broken_) {
        queue_.push_back({std::move(message), std::move(done)});
        if (!writing_) {
          writing_ = true;
          startWriteLocked();
        }
        return;
      }
      if (!broken_) refused = "stream closed";
    }
    if (done) done(fail(refused));
  }

  void startReading() {
    std::lock_guard lock(mu_);
    if (!open_ || receiving_) return;
    receiving_ = true;
    this->StartRead(&in_);
  }

  // Nothing is started from outside a reaction after this; gRPC ends the call once the
  // operations in flight are done.
  void release() {
    {
      std::lock_guard lock(mu_);
      if (!open_) return;
      open_ = false;
    }
    this->RemoveHold();
  }

 private:
  struct Pending {
    Out message;
    SendDone done;
  };

  void startWriteLocked() {
    grpc::WriteOptions options;
    if (queue_.size() > 1) options.set_buffer_hint();  // more follows at once: one write for all
    this->StartWrite(&queue_.front().message, options);
  }

  void OnWriteDone(bool ok) override {
    Pending written;
    std::deque<Pending> dropped;
    {
      std::lock_guard lock(mu_);
      written = std::move(queue_.front());
      queue_.pop_front();
      if (!ok) {
        broken_ = true;  // the call is over: nothing queued behind can go out
        dropped.swap(queue_);
      }
      if (queue_.empty()) {
        writing_ = false;
      } else {
        startWriteLocked();
      }
    }
    if (written.done) written.done(ok ? Result<>{} : fail("EOF"));
    for (auto& p : dropped) {
      if (p.done) p.done(fail("EOF"));
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      release();  // the service ended the call
      return;
    }
    onMessage_(in_);
    this->StartRead(&in_);
  }

  void OnDone(const grpc::Status& status) override {
    bool wasReceiving = false;
    {
      std::lock_guard lock(mu_);
      wasReceiving = receiving_;
    }
    // A copy: the stream may free this reactor as soon as it hears of the end.
    const OnEnd onEnd = onEnd_;
    onEnd(status, wasReceiving);
  }

  const OnMessage onMessage_;
  const OnEnd onEnd_;
  In in_;  // the message being received
  std::mutex mu_;  // guards what follows
  std::deque<Pending> queue_;  // its front is being written while writing_
  bool writing_ = false;
  bool receiving_ = false;
  bool broken_ = false;  // a write failed
  bool open_ = true;  // the hold is held
};

struct Stream::Call {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<proto::StreamingProxyAgent::Stub> stub;
  grpc::ClientContext context;
  std::unique_ptr<Reactor<proto::AgentMessage, proto::OVRAMessage>> control;
  std::unique_ptr<Reactor<proto::APIMessage, proto::APIMessage>> api;
};

Stream::Stream(Private, StreamType type, std::string id, TunnelDeps deps, StreamOptions options)
    : type_(type),
      id_(std::move(id)),
      deps_(std::move(deps)),
      options_(options),
      ctx_(Context::background().withCancel()),
      lastUsed_(std::chrono::steady_clock::now()) {
  if (type_ == StreamType::Control) wsRelay_ = std::make_unique<WsRelay>(*this);
}

Stream::~Stream() {
  (void)Close();
  if (call_) {
    // Close released the call; gRPC ends it after the last message handler has returned, so
    // no new work starts after this.
    std::unique_lock lock(endMu_);
    callEnd_.wait(lock, [&] { return callEnded_; });
  }
  tasks_.wait();
  {
    // Requests still with their miners end soon: Close cancelled the context they run under.
    std::unique_lock lock(workMu_);
    workDone_.wait(lock, [&] { return inFlight_ == 0; });
  }
  wsRelay_.reset();
}

Result<std::unique_ptr<Stream>> Stream::NewStream(StreamType type, const std::string& endpoint,
                                                  const std::string& nodeID, const DialOptions& options,
                                                  TunnelDeps deps, StreamOptions streamOptions) {
  const std::string id = fmt::format("{}_{}_{}", streamTypeName(type), nodeID, unixNanos());
  auto stream = std::make_unique<Stream>(Private{}, type, id, std::move(deps), streamOptions);
  auto call = std::make_unique<Call>();

  // Every stream gets a connection of its own.
  auto channel = openChannel(endpoint, options, true);
  if (!channel) return fail(channel.error(), "failed to dial server");
  call->channel = std::move(*channel);
  if (auto ready = awaitReady(*call->channel, endpoint, streamOptions.cancel, streamOptions.connectWait); !ready) {
    stream->ctx_.cancel();
    return failf("failed to establish {} stream: {}", streamTypeName(type), ready.error().message);
  }
  call->stub = proto::StreamingProxyAgent::NewStub(call->channel);

  // Read once: a later key change reaches the service through streams created afterwards.
  const std::string key = stream->deps_.miners ? stream->deps_.miners->apiKey() : std::string();
  call->context.AddMetadata("x-agent-api-key", key);

  Stream* self = stream.get();
  auto ended = [self](const grpc::Status& status, bool wasReceiving) {
    self->onCallEnded(statusText(status), wasReceiving);
  };
  if (type == StreamType::Control) {
    log::info("🟢 Creating Control stream (EstablishConnection - permanent)");
    call->control = std::make_unique<Reactor<proto::AgentMessage, proto::OVRAMessage>>(
        [self](const proto::OVRAMessage& m) { self->onControlMessage(m); }, ended);
    call->stub->async()->EstablishConnection(&call->context, call->control.get());
    call->control->begin();
  } else {
    if (type == StreamType::Dynamic) {
      log::info("🔵 Creating Dynamic stream (EstablishAPIStream - scalable pool)");
    } else {
      log::info("⚠️ Creating Dynamic stream (fallback) for unknown type {}", streamTypeName(type));
    }
    call->api = std::make_unique<Reactor<proto::APIMessage, proto::APIMessage>>(
        [self](const proto::APIMessage& m) { self->onAPIMessage(m); }, ended);
    call->stub->async()->EstablishAPIStream(&call->context, call->api.get());
    call->api->begin();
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
  lastUsed_ = std::chrono::steady_clock::now();
}

void Stream::MarkUnhealthy() {
  std::unique_lock lock(mu_);
  healthy_ = false;
}

Result<> Stream::Close() {
  {
    std::unique_lock lock(mu_);
    healthy_ = false;
  }
  ctx_.cancel();
  if (wsRelay_) wsRelay_->shutdown();
  if (!call_) return {};
  call_->context.TryCancel();  // fails the operations in flight
  if (call_->control) call_->control->release();
  if (call_->api) call_->api->release();
  return {};
}

void Stream::startWork(const TunnelRequest& request, const std::string& logPrefix,
                       std::function<void(TunnelAnswer)> answer) {
  {
    std::lock_guard lock(workMu_);
    ++inFlight_;
  }
  // The miner's answer usually arrives on the HTTP engine's thread; sending it only queues it.
  resolveTunnelRequest(deps_, ctx_, logPrefix, request, [this, answer = std::move(answer)](TunnelAnswer result) {
    answer(std::move(result));
    std::lock_guard lock(workMu_);
    if (--inFlight_ == 0) workDone_.notify_all();
  });
}

void Stream::SendQueued(proto::AgentMessage message, SendDone done) {
  if (!call_ || !call_->control) {
    if (done) done(fail("not an EstablishConnection stream"));
    return;
  }
  call_->control->send(std::move(message), std::move(done));
}

void Stream::SendQueued(proto::APIMessage message, SendDone done) {
  if (!call_ || !call_->api) {
    if (done) done(fail("not an EstablishAPIStream stream"));
    return;
  }
  call_->api->send(std::move(message), std::move(done));
}

template <typename Message>
Result<> Stream::sendAndWait(Message message) {
  // gRPC completes every write it accepted, also when the call is cancelled.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<>> result;
  SendQueued(std::move(message), [&](const Result<>& r) {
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
  std::unique_lock lock(mu_);
  if (handlerStarted_) return fail("handler already started");
  handlerStarted_ = true;
  switch (type_) {
    case StreamType::Control:
      if (!call_ || !call_->control) return fail("invalid Control stream type");
      tasks_.spawn([this, nodeID] { controlLifecycle(nodeID); });
      return {};
    case StreamType::Dynamic:
      if (!call_ || !call_->api) return fail("invalid Dynamic stream type");
      tasks_.spawn([this, nodeID] { apiLifecycle(nodeID); });
      return {};
  }
  return failf("unsupported stream type: {}", streamTypeName(type_));
}

Result<> Stream::SendRegistration(const std::string& nodeID, const std::vector<std::string>& macs, bool reregister) {
  if (call_ && call_->control) {
    proto::AgentMessage message;
    auto* info = message.mutable_registration()->mutable_agent_info();
    info->set_node_id(nodeID);
    for (const auto& mac : macs) info->add_macs(mac);
    return Send(message);
  }
  proto::APIMessage message;
  message.set_stream_id(id_);
  message.set_request_id(fmt::format("{}_{}", reregister ? "reregister" : "register", unixNanos()));
  message.set_timestamp(unixMillis());
  auto* request = message.mutable_http_request();
  request->set_method("REGISTER");
  request->set_path("/register");
  auto& headers = *request->mutable_headers();
  headers["X-Stream-Type"] = "API";
  headers["X-Agent-ID"] = nodeID;
  headers["X-MACs"] = joinMACs(macs);
  request->set_body(fmt::format(R"({{"nodeID": "{}", "streamID": "{}"}})", nodeID, id_));
  request->set_target_mac(nodeID);
  request->set_timeout_seconds(30);
  return Send(message);
}

// ---- Control stream ----------------------------------------------------------------------

void Stream::controlLifecycle(std::string nodeID) {
  log::info("🟢 Starting Control stream {} lifecycle handler (EstablishConnection)", id_);
  log::info("📤 Registering Control stream {} (EstablishConnection)", id_);
  const auto macs = deps_.miners ? deps_.miners->GetTrulyManagedMACs() : std::vector<std::string>{};
  if (auto sent = SendRegistration(nodeID, macs, false); !sent) {
    log::info("❌ Control stream {} registration failed: {}", id_, sent.error().wrap("failed to send registration").message);
    MarkUnhealthy();
    return;
  }
  log::info("✅ Control stream {} registered with {} MAC addresses", id_, macs.size());
  tasks_.spawn([this, nodeID] { keepAliveLoop(nodeID); });
  log::info("🟢 Control stream {}: Starting message handler (EstablishConnection)", id_);
  startReceiving();
}

void Stream::keepAliveLoop(std::string nodeID) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    // Nothing notifies cv: the wait ends on the period or on the stream's cancellation.
    waitOn(mu, cv, ctx_, options_.keepAlivePeriod, [] { return false; });
    if (ctx_.cancelled()) return;
    proto::AgentMessage message;
    message.mutable_keep_alive()->set_timestamp(unixMillis());
    message.mutable_keep_alive()->set_node_id(nodeID);
    if (auto sent = Send(message); !sent) {
      log::info("❌ Control stream {}: Keep-alive failed: {}", id_, sent.error().message);
      MarkUnhealthy();
      return;
    }
    log::info("💓 Control stream {}: Keep-alive sent", id_);
  }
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

Result<> Stream::registerAPIStream(const std::string& nodeID) {
  log::info("📤 Registering API stream {}", id_);
  std::vector<std::string> macs;
  if (deps_.miners) {
    macs = deps_.miners->GetTrulyManagedMACs();
    log::info("🔍 Got {} MAC addresses from ASICService for stream {}", macs.size(), id_);
  } else {
    log::info("⚠️ ASICService is nil, registering stream {} without MAC addresses", id_);
  }

  // The send runs on a task of its own so a send stuck on flow control cannot hold the
  // stream in "registering" for ever.
  struct Outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  tasks_.spawn([this, outcome, nodeID, macs] {
    auto sent = SendRegistration(nodeID, macs, false);
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(sent);
    outcome->cv.notify_all();
  });
  if (!waitOn(outcome->mu, outcome->cv, ctx_, options_.registrationTimeout,
              [&] { return outcome->result.has_value(); })) {
    return fail("registration timeout");
  }
  std::lock_guard lock(outcome->mu);
  if (!*outcome->result) return fail(outcome->result->error(), "failed to send REGISTER");
  log::info("✅ API stream {} registered successfully with {} MAC addresses", id_, macs.size());
  return {};
}

void Stream::apiLifecycle(std::string nodeID) {
  log::info("🔵 Starting API stream {} lifecycle handler", id_);
  if (auto registered = registerAPIStream(nodeID); !registered) {
    log::info("❌ API stream {} registration failed: {}", id_, registered.error().message);
    MarkUnhealthy();
    return;
  }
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
