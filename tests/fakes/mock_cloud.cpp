/*
 * Runs an in-process gRPC server that stands in for the cloud side of an agent's connection: it
 * records what agents send, answers unary calls with preset replies and lets a test write to open
 * streams. Handlers run on gRPC's threads, append to state guarded by one mutex, wake waiting
 * tests and then report an event to the observer. Test calls read copies of that state, or look up
 * a live stream by id and write under its own lock. The server can be stopped and started again on
 * the same port while the recorded history and stream ids carry on.
 */
#include "fakes/mock_cloud.h"
#include "support/eventually.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "streaming.grpc.pb.h"

namespace talvane::fakes {

namespace {

// The flag separates a missing entry from one that is present but empty, since both come back as
// an empty string. The value is copied by pointer and length because gRPC metadata is not
// null-terminated.
std::string metadataValue(const grpc::ServerContext& ctx, const std::string& name, bool* found) {
  const auto& md = ctx.client_metadata();
  auto it = md.find(name);
  if (it == md.end()) {
    *found = false;
    return {};
  }
  *found = true;
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

// The recorded state and the handlers. A gRPC service object can be registered with one
// server only, so every (re)started server gets a fresh Service that forwards here.
struct MockCloud::Impl {
  // What is needed to reach a stream while its handler is running. The raw pointers belong to gRPC
  // and are valid only until the handler returns, so they may be used only while the entry is
  // known to be in the live map. Each handler sets one of control and api and leaves the other
  // null, which is how the send methods detect a stream of the wrong kind.
  struct Live {
    grpc::ServerContext* ctx = nullptr;
    grpc::ServerReaderWriter<proto::OVRAMessage, proto::AgentMessage>* control = nullptr;
    grpc::ServerReaderWriter<proto::APIMessage, proto::APIMessage>* api = nullptr;
    // Shared so that a writer holding a copy of the entry still has a valid mutex to unlock after
    // close() has erased the entry from the map.
    std::shared_ptr<std::mutex> writeMu = std::make_shared<std::mutex>();
  };

  // Guards the recorded state, the preset replies, the flags and the live map. It is not recursive
  // and is released before stream reads, stream writes and observer calls, because each of those
  // can block or call back into this object. Where a stream's write lock is needed as well, that
  // one is taken first.
  mutable std::mutex mu;
  testsupport::ChangeSignal changed;  // told of every recorded event
  // Entries are never removed, also not when a stream closes or the server restarts, so an id
  // stays valid as an index and is never reused.
  std::vector<CloudStreamInfo> streams;  // index = id - 1
  std::map<int, Live> live;
  std::vector<CloudRegistration> registrations;
  std::map<int, std::vector<proto::KeepAliveMessage>> keepAlives;
  std::map<int, std::vector<proto::WsFrameWithId>> wsFrames;
  std::vector<CloudUnaryCall> unary;
  // open() turns a stream away when this or stopping is set, or when accepting is false. Unary
  // calls look at none of the three.
  bool refuse = false;
  bool stopping = false;
  bool accepting = true;  // false from stopListening() until resumeListening()
  proto::GetFarmASICsResponse farmReply;
  // Unset: the farm drops every MAC it is sent, as the service does.
  std::optional<proto::RemoveASICsFromFarmResponse> removeReply;
  proto::GetPartnerLinksByBuildNameResponse partnerReply;

  std::function<void(const CloudEvent&)> observer;  // guarded by mu; called without it

  MockCloudOptions options;
  std::string host;
  int port = 0;
  mutable std::mutex serverMu;  // serialises starting and stopping the server; taken before mu
  std::unique_ptr<grpc::Service> service;  // outlives server
  std::unique_ptr<grpc::Server> server;

  // Copies the observer under the lock and calls it after release, so the observer may use the
  // getters, which lock mu themselves. It runs on the gRPC handler thread and holds up that call
  // until it returns. It must not stop the server from there, since stopping waits for the very
  // handler that is calling it.
  void notify(const CloudEvent& event) {
    std::function<void(const CloudEvent&)> fn;
    {
      std::lock_guard lock(mu);
      fn = observer;
    }
    if (fn) fn(event);
  }

  void bump() {
    changed.notify();
  }

  // Registers a new stream; 0 when refused.
  int open(grpc::ServerContext* ctx, CloudStreamKind kind, Live entry) {
    std::lock_guard lock(mu);
    // Tested under the same lock that adds the entry to the live map, so once a flag has been set
    // no later stream can slip past cancelLive().
    if (refuse || stopping || !accepting) return 0;
    CloudStreamInfo info;
    // The first stream gets 1 and sits at index 0, which leaves 0 free to mean refused.
    info.id = static_cast<int>(streams.size()) + 1;
    info.kind = kind;
    info.apiKey = metadataValue(*ctx, "x-agent-api-key", &info.hadApiKey);
    streams.push_back(info);
    entry.ctx = ctx;
    live[info.id] = entry;
    bump();
    return info.id;
  }

  // Waits for a write in progress on the stream: the call object dies when the handler returns.
  void close(int id) {
    std::shared_ptr<std::mutex> writeMu;
    {
      std::lock_guard lock(mu);
      writeMu = live[id].writeMu;
    }
    // Order matters: the write lock first, then mu, as in withLive(). Holding mu while waiting for
    // a writer would block that writer's own check of the live map, and neither would get on.
    std::lock_guard w(*writeMu);
    std::lock_guard lock(mu);
    live.erase(id);
    streams[id - 1].open = false;
    bump();
  }

  // Kept apart from open() because the observer must be called without mu. It runs on the
  // handler's thread before the first read, so StreamOpened comes before any registration event of
  // the same stream.
  void opened(int id, CloudStreamKind kind) {
    CloudEvent event{.type = CloudEvent::Type::StreamOpened, .stream = id, .kind = kind};
    {
      std::lock_guard lock(mu);
      event.hadApiKey = streams[id - 1].hadApiKey;
    }
    notify(event);
  }

  // The stream is marked closed before the event goes out, so an observer that looks it up already
  // finds it closed.
  void closed(int id, CloudStreamKind kind) {
    close(id);
    notify(CloudEvent{.type = CloudEvent::Type::StreamClosed, .stream = id, .kind = kind});
  }

  // Handler for a control stream; it lives as long as the stream does. Each message is stored and
  // classified under mu, and the resulting event is reported after the lock is released. A refused
  // stream leaves no record and raises no event.
  grpc::Status establishConnection(grpc::ServerContext* ctx,
                                   grpc::ServerReaderWriter<proto::OVRAMessage, proto::AgentMessage>* rw) {
    Live entry;
    entry.control = rw;
    const int id = open(ctx, CloudStreamKind::Control, entry);
    if (id == 0) return {grpc::StatusCode::UNAVAILABLE, "not accepting streams"};
    opened(id, CloudStreamKind::Control);
    proto::AgentMessage msg;
    // Read returns false when the client finishes sending, the connection breaks or cancelLive()
    // cancels the call, so all of these end in closed().
    while (rw->Read(&msg)) {
      std::optional<CloudEvent> event;
      {
        std::lock_guard lock(mu);
        streams[id - 1].controlMessages.push_back(msg);
        if (msg.has_registration()) {
          CloudRegistration reg;
          reg.stream = id;
          reg.kind = CloudStreamKind::Control;
          reg.nodeId = msg.registration().agent_info().node_id();
          reg.macs.assign(msg.registration().agent_info().macs().begin(), msg.registration().agent_info().macs().end());
          event = CloudEvent{.type = CloudEvent::Type::Registration, .stream = id, .kind = CloudStreamKind::Control,
                             .nodeId = reg.nodeId, .macCount = reg.macs.size()};
          // Must come after the event is built, because the move empties the node id and MAC list
          // that the event takes from reg.
          registrations.push_back(std::move(reg));
        } else if (msg.has_keep_alive()) {
          keepAlives[id].push_back(msg.keep_alive());
          event = CloudEvent{.type = CloudEvent::Type::KeepAlive, .stream = id, .kind = CloudStreamKind::Control,
                             .nodeId = msg.keep_alive().node_id()};
        } else if (msg.has_ws_frame()) {
          // Frames raise no event; a test sees them through waitFor() and wsFrames().
          wsFrames[id].push_back(msg.ws_frame());
        }
        bump();
      }
      if (event) notify(*event);
    }
    closed(id, CloudStreamKind::Control);
    return grpc::Status::OK;
  }

  // Same course as the control handler, but an agent registers here by sending an HTTP request
  // whose method is REGISTER, with its details in the headers. Every message is kept in
  // apiMessages, registrations included.
  grpc::Status establishAPIStream(grpc::ServerContext* ctx,
                                  grpc::ServerReaderWriter<proto::APIMessage, proto::APIMessage>* rw) {
    Live entry;
    entry.api = rw;
    const int id = open(ctx, CloudStreamKind::Api, entry);
    if (id == 0) return {grpc::StatusCode::UNAVAILABLE, "not accepting streams"};
    opened(id, CloudStreamKind::Api);
    proto::APIMessage msg;
    while (rw->Read(&msg)) {
      std::optional<CloudEvent> event;
      {
        std::lock_guard lock(mu);
        streams[id - 1].apiMessages.push_back(msg);
        if (msg.has_http_request() && msg.http_request().method() == "REGISTER") {
          CloudRegistration reg;
          reg.stream = id;
          reg.kind = CloudStreamKind::Api;
          const auto& headers = msg.http_request().headers();
          if (auto it = headers.find("X-Agent-ID"); it != headers.end()) reg.nodeId = it->second;
          if (auto macs = headers.find("X-MACs"); macs != headers.end()) {
            const std::string& text = macs->second;
            std::size_t start = 0;
            // Splits on single spaces and skips empty pieces. For "aa  bb" the first pass takes
            // "aa" and moves start to 3, the second finds a space right there and adds nothing,
            // and the third takes "bb" and moves start past the end.
            while (start < text.size()) {
              auto end = text.find(' ', start);
              if (end == std::string::npos) end = text.size();
              if (end > start) reg.macs.push_back(text.substr(start, end - start));
              start = end + 1;
            }
          }
          reg.api = msg;
          event = CloudEvent{.type = CloudEvent::Type::Registration, .stream = id, .kind = CloudStreamKind::Api,
                             .nodeId = reg.nodeId, .macCount = reg.macs.size()};
          registrations.push_back(std::move(reg));
        }
        bump();
      }
      if (event) notify(*event);
    }
    closed(id, CloudStreamKind::Api);
    return grpc::Status::OK;
  }

  // Records one unary call and reports it.
  void recordUnary(grpc::ServerContext* ctx, CloudUnaryCall call) {
    bool found = false;
    call.apiKey = metadataValue(*ctx, "x-agent-api-key", &found);
    CloudEvent event{.type = CloudEvent::Type::Unary, .hadApiKey = found, .method = call.method};
    {
      std::lock_guard lock(mu);
      unary.push_back(std::move(call));
      bump();
    }
    notify(event);
  }

  grpc::Status removeASICsFromFarm(grpc::ServerContext* ctx, const proto::RemoveASICsFromFarmRequest* req,
                                   proto::RemoveASICsFromFarmResponse* resp) {
    recordUnary(ctx, CloudUnaryCall{"RemoveASICsFromFarm", {}, {req->macs().begin(), req->macs().end()},
                                    req->farm_hash_id(), {}});
    std::lock_guard lock(mu);
    if (removeReply) {
      *resp = *removeReply;
    } else {
      resp->set_success(true);
      // Counts the entries of the request as sent, so a MAC listed twice counts twice.
      resp->set_removed_count(req->macs_size());
      resp->set_message("removed");
    }
    return grpc::Status::OK;
  }

  grpc::Status getFarmASICs(grpc::ServerContext* ctx, proto::GetFarmASICsResponse* resp) {
    recordUnary(ctx, CloudUnaryCall{"GetFarmASICs", {}, {}, {}, {}});
    std::lock_guard lock(mu);
    *resp = farmReply;
    return grpc::Status::OK;
  }

  grpc::Status getPartnerLinksByBuildName(grpc::ServerContext* ctx, const proto::GetPartnerLinksByBuildNameRequest* req,
                                          proto::GetPartnerLinksByBuildNameResponse* resp) {
    recordUnary(ctx, CloudUnaryCall{"GetPartnerLinksByBuildName", {}, {}, {}, req->build_name()});
    std::lock_guard lock(mu);
    *resp = partnerReply;
    return grpc::Status::OK;
  }

  // Writes on one live stream; the stream's write lock keeps one writer at a time.
  template <typename Fn>
  bool withLive(int id, Fn&& fn) {
    Live entry;
    {
      std::lock_guard lock(mu);
      auto it = live.find(id);
      if (it == live.end()) return false;
      entry = it->second;
    }
    // The handler may be ending meanwhile; close() takes the same write lock before it lets
    // the handler return, so the entry checked again here stays valid while we write.
    std::lock_guard w(*entry.writeMu);
    {
      std::lock_guard lock(mu);
      if (live.find(id) == live.end()) return false;
    }
    return fn(entry);
  }
  // Holding mu keeps every context valid during the loop, as a handler has to erase its entry
  // under mu before it can return. Only a cancel is requested here; the entries disappear later,
  // when each handler's read fails and it reaches close().
  void cancelLive() {
    std::lock_guard lock(mu);
    for (auto& [id, entry] : live) entry.ctx->TryCancel();
  }

  // Starts a server with a fresh service on host:wantedPort (0: any free port); returns the
  // port it got, 0 when it could not listen. Caller holds serverMu.
  int startServer(int wantedPort);

  // Ends the open streams and closes the port. Caller holds serverMu.
  void stopServer() {
    // Makes a repeated stop harmless, such as the destructor running after stopListening().
    if (!server) return;
    // Handlers sit in Read until the client ends the stream, so without the cancel the shutdown
    // would wait for its two second deadline while a stream stays open.
    cancelLive();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server->Wait();
    // The server goes before the service, because it refers to the registered service without
    // owning it.
    server.reset();
    service.reset();
  }
};

namespace {

// Holds no state of its own, which is what lets a restart create a new one without losing history.
// The Impl it refers to also owns it and so outlives it.
class ForwardingService final : public proto::StreamingProxyAgent::Service {
 public:
  explicit ForwardingService(MockCloud::Impl& impl) : impl_(impl) {}

  grpc::Status EstablishConnection(grpc::ServerContext* ctx,
                                   grpc::ServerReaderWriter<proto::OVRAMessage, proto::AgentMessage>* rw) override {
    return impl_.establishConnection(ctx, rw);
  }
  grpc::Status EstablishAPIStream(grpc::ServerContext* ctx,
                                  grpc::ServerReaderWriter<proto::APIMessage, proto::APIMessage>* rw) override {
    return impl_.establishAPIStream(ctx, rw);
  }
  grpc::Status RemoveASICsFromFarm(grpc::ServerContext* ctx, const proto::RemoveASICsFromFarmRequest* req,
                                   proto::RemoveASICsFromFarmResponse* resp) override {
    return impl_.removeASICsFromFarm(ctx, req, resp);
  }
  grpc::Status GetFarmASICs(grpc::ServerContext* ctx, const proto::GetFarmASICsRequest*,
                            proto::GetFarmASICsResponse* resp) override {
    return impl_.getFarmASICs(ctx, resp);
  }
  grpc::Status GetPartnerLinksByBuildName(grpc::ServerContext* ctx, const proto::GetPartnerLinksByBuildNameRequest* req,
                                          proto::GetPartnerLinksByBuildNameResponse* resp) override {
    return impl_.getPartnerLinksByBuildName(ctx, req, resp);
  }

 private:
  MockCloud::Impl& impl_;
};

// "host:port" -> host, port; the port must be a number (0 allowed).
std::pair<std::string, int> splitListen(const std::string& listen) {
  // Searches from the right so that a bracketed IPv6 host keeps its colons: "[::1]:8080" gives
  // "[::1]" and 8080.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) throw std::runtime_error("mock cloud: listen address needs host:port: " + listen);
  const std::string portText = listen.substr(colon + 1);
  int port = -1;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end check rejects trailing text such as "80x", and an empty port fails to parse. "-1" does
  // parse, so the range test is needed to reject it.
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    throw std::runtime_error("mock cloud: invalid port in " + listen);
  }
  return {listen.substr(0, colon), port};
}

}  // namespace

int MockCloud::Impl::startServer(int wantedPort) {
  auto fresh = std::make_unique<ForwardingService>(*this);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  // TLS needs both PEM texts; if either is empty the server listens without it.
  if (!options.tlsCertificatePem.empty() && !options.tlsPrivateKeyPem.empty()) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({options.tlsPrivateKeyPem, options.tlsCertificatePem});
    credentials = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  int got = 0;
  // The last argument is filled in when the server starts: the port actually bound, or 0 if
  // binding failed.
  builder.AddListeningPort(host + ":" + std::to_string(wantedPort), credentials, &got);
  builder.RegisterService(fresh.get());
  // 64 << 20 is 67108864 bytes, or 64 MiB, well above gRPC's default receive limit of 4 MiB.
  builder.SetMaxReceiveMessageSize(64 << 20);
  builder.SetMaxSendMessageSize(64 << 20);
  // Without this a second server could share a port that is already taken and split the
  // agent's connections with it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto started = builder.BuildAndStart();
  if (!started || got == 0) return 0;
  // Ownership is stored only after a successful start, so a failed attempt leaves both members as
  // they were.
  service = std::move(fresh);
  server = std::move(started);
  return got;
}

MockCloud::MockCloud() : MockCloud(MockCloudOptions{}) {}

// Returns with the server listening or throws. A port named in the options is used as given; port
// 0 asks for a free one and goes through the check below.
MockCloud::MockCloud(MockCloudOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const auto [host, port] = splitListen(impl_->options.listen);
  impl_->host = host;
  std::lock_guard lock(impl_->serverMu);
  if (port != 0) {
    impl_->port = impl_->startServer(port);
    if (impl_->port == 0) throw std::runtime_error("mock cloud: cannot listen on " + impl_->options.listen);
    return;
  }
  // The agent dials with TLS whenever the address contains ":443", so a port that starts
  // with 443 would make every agent connection fail; such a port is given back and another
  // one taken.
  for (int attempt = 0; attempt < 8; ++attempt) {
    impl_->port = impl_->startServer(0);
    if (impl_->port == 0) throw std::runtime_error("mock cloud: cannot listen on " + host);
    // For example 44321 gives an address containing ":44321", which includes ":443", so it is
    // released and another is tried, up to eight times.
    if (!std::to_string(impl_->port).starts_with("443")) return;
    impl_->stopServer();
  }
  throw std::runtime_error("mock cloud: no usable port");
}

MockCloud::~MockCloud() {
  {
    // Set before the server stops, so that an agent reconnecting after its stream was cancelled
    // cannot open a new one and delay the shutdown.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  std::lock_guard lock(impl_->serverMu);
  impl_->stopServer();
}

// The port is assigned only during construction, so the address stays the same across
// stopListening() and resumeListening().
std::string MockCloud::address() const { return impl_->host + ":" + std::to_string(impl_->port); }

// Blocks until the running handlers have returned. Recorded data stays readable afterwards.
void MockCloud::stopListening() {
  std::lock_guard server(impl_->serverMu);
  {
    std::lock_guard lock(impl_->mu);
    // Cleared before the cancel, for the same reason as stopping in the destructor; unlike that
    // flag it can be set again.
    impl_->accepting = false;
  }
  impl_->stopServer();
}

void MockCloud::resumeListening() {
  std::lock_guard server(impl_->serverMu);
  if (impl_->server) return;
  {
    std::lock_guard lock(impl_->mu);
    // Set before the server starts, because an agent may connect the moment the port is open and
    // would otherwise be refused. It is taken back below if the start fails.
    impl_->accepting = true;
  }
  if (impl_->startServer(impl_->port) == 0) {
    std::lock_guard lock(impl_->mu);
    impl_->accepting = false;
    throw std::runtime_error("mock cloud: cannot listen again on " + address());
  }
}

// Waits while a start or stop is under way, so the answer never describes a half-finished change.
bool MockCloud::listening() const {
  std::lock_guard server(impl_->serverMu);
  return impl_->server != nullptr;
}

// Replaces the previous observer; an empty function turns reporting off. An event already being
// delivered may still reach the old one, since notify() works on a copy.
void MockCloud::setEventObserver(std::function<void(const CloudEvent&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

std::vector<CloudStreamInfo> MockCloud::streams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streams;
}

std::optional<CloudStreamInfo> MockCloud::stream(int id) const {
  std::lock_guard lock(impl_->mu);
  if (id < 1 || id > static_cast<int>(impl_->streams.size())) return std::nullopt;
  return impl_->streams[id - 1];
}

// Ids come in ascending order, which is the order of opening, because the live map is sorted by
// id.
std::vector<int> MockCloud::openStreams(CloudStreamKind kind) const {
  std::lock_guard lock(impl_->mu);
  std::vector<int> ids;
  for (const auto& [id, entry] : impl_->live) {
    if (impl_->streams[id - 1].kind == kind) ids.push_back(id);
  }
  return ids;
}

std::vector<CloudRegistration> MockCloud::registrations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->registrations;
}

// An unknown stream and one without such messages both give an empty list. Looking up with find
// avoids adding an entry for the id.
std::vector<proto::KeepAliveMessage> MockCloud::keepAlives(int stream) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->keepAlives.find(stream);
  return it == impl_->keepAlives.end() ? std::vector<proto::KeepAliveMessage>{} : it->second;
}

std::vector<proto::WsFrameWithId> MockCloud::wsFrames(int stream) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->wsFrames.find(stream);
  return it == impl_->wsFrames.end() ? std::vector<proto::WsFrameWithId>{} : it->second;
}

std::vector<CloudUnaryCall> MockCloud::unaryCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->unary;
}

// Handlers signal after each recorded change. The predicate has to take mu itself, directly or
// through the getters, when it reads recorded state.
bool MockCloud::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  return impl_->changed.waitUntil(pred, timeout);
}

// False when the stream is gone, is not a control stream or the write fails. True means gRPC
// accepted the message, not that the agent has handled it.
bool MockCloud::sendControl(int stream, const proto::OVRAMessage& message) {
  return impl_->withLive(stream, [&](Impl::Live& entry) { return entry.control && entry.control->Write(message); });
}

bool MockCloud::sendApi(int stream, const proto::APIMessage& message) {
  return impl_->withLive(stream, [&](Impl::Live& entry) { return entry.api && entry.api->Write(message); });
}

// Sends a request and waits for the answer with the same request id. Gives nullopt when the send
// fails, the stream closes without an answer or the time runs out. The whole history of the stream
// is searched, so the id must not have been used on it before, or the earlier answer is returned
// at once.
std::optional<proto::HttpResponseWithId> MockCloud::controlRequest(int stream, const proto::HttpRequestWithId& request,
                                                                   std::chrono::milliseconds timeout) {
  proto::OVRAMessage message;
  *message.mutable_http_request() = request;
  if (!sendControl(stream, message)) return std::nullopt;
  std::optional<proto::HttpResponseWithId> found;
  waitFor(
      [&] {
        std::lock_guard lock(impl_->mu);
        // The index is valid because the send succeeded, so the stream exists, and streams never
        // shrinks. Messages are searched before the open flag is tested, so an answer that arrived
        // just before the close is still found.
        for (const auto& m : impl_->streams[stream - 1].controlMessages) {
          if (m.has_http_response() && m.http_response().request_id() == request.request_id()) {
            found = m.http_response();
            return true;
          }
        }
        return !impl_->streams[stream - 1].open;  // no answer can come any more
      },
      timeout);
  // The result of waitFor() is not used, since it also succeeds when the stream closed; only found
  // tells whether there was an answer.
  return found;
}

// Works like controlRequest() with the same need for a fresh request id, but here the id is on the
// APIMessage itself and the whole message is returned.
std::optional<proto::APIMessage> MockCloud::apiRequest(int stream, const proto::APIMessage& request,
                                                       std::chrono::milliseconds timeout) {
  if (!sendApi(stream, request)) return std::nullopt;
  std::optional<proto::APIMessage> found;
  waitFor(
      [&] {
        std::lock_guard lock(impl_->mu);
        for (const auto& m : impl_->streams[stream - 1].apiMessages) {
          if (m.has_http_response() && m.request_id() == request.request_id()) {
            found = m;
            return true;
          }
        }
        return !impl_->streams[stream - 1].open;  // no answer can come any more
      },
      timeout);
  return found;
}

bool MockCloud::sendWsFrame(int stream, const proto::WsFrameWithId& frame) {
  proto::OVRAMessage message;
  *message.mutable_ws_frame() = frame;
  return sendControl(stream, message);
}

// Returns without waiting for the handlers to finish, so a test that needs the streams closed has
// to wait for that. The server keeps listening and agents may connect again.
void MockCloud::endAllStreams() { impl_->cancelLive(); }

// Affects only streams opened from now on; open ones continue and unary calls are still answered.
void MockCloud::refuseNewStreams(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = refuse;
}

void MockCloud::setFarmASICs(proto::GetFarmASICsResponse reply) {
  std::lock_guard lock(impl_->mu);
  impl_->farmReply = std::move(reply);
}

// Replaces the computed reply for all later calls, whatever MACs they carry.
void MockCloud::setRemoveReply(proto::RemoveASICsFromFarmResponse reply) {
  std::lock_guard lock(impl_->mu);
  impl_->removeReply = std::move(reply);
}

void MockCloud::setPartnerLinks(proto::GetPartnerLinksByBuildNameResponse reply) {
  std::lock_guard lock(impl_->mu);
  impl_->partnerReply = std::move(reply);
}

// The request id goes on the outer message, where the answer carries it too and controlRequest()
// compares it; the rest describes the inner HTTP request.
proto::HttpRequestWithId controlHttpRequest(std::string requestId, std::string mac, std::string method,
                                            std::string path, std::map<std::string, std::string> headers,
                                            std::string body) {
  proto::HttpRequestWithId r;
  r.set_request_id(std::move(requestId));
  auto* h = r.mutable_http_request();
  h->set_mac(std::move(mac));
  h->set_method(std::move(method));
  h->set_path(std::move(path));
  for (auto& [k, v] : headers) (*h->mutable_headers())[k] = v;
  h->set_body(std::move(body));
  return r;
}

proto::APIMessage apiHttpRequest(std::string streamId, std::string requestId, std::string mac, std::string method,
                                 std::string path, std::map<std::string, std::string> headers, std::string body) {
  proto::APIMessage m;
  m.set_stream_id(std::move(streamId));
  m.set_request_id(std::move(requestId));
  auto* h = m.mutable_http_request();
  h->set_target_mac(std::move(mac));
  h->set_method(std::move(method));
  h->set_path(std::move(path));
  for (auto& [k, v] : headers) (*h->mutable_headers())[k] = v;
  h->set_body(std::move(body));
  // Fixed value sent to the agent; it is independent of the timeout that apiRequest() waits for.
  h->set_timeout_seconds(30);
  return m;
}

}  // namespace talvane::fakes
