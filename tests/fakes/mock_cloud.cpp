#include "fakes/mock_cloud.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "streaming.grpc.pb.h"

namespace talvane::fakes {

namespace {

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

struct MockCloud::Impl final : proto::StreamingProxyAgent::Service {
  struct Live {
    grpc::ServerContext* ctx = nullptr;
    grpc::ServerReaderWriter<proto::OVRAMessage, proto::AgentMessage>* control = nullptr;
    grpc::ServerReaderWriter<proto::APIMessage, proto::APIMessage>* api = nullptr;
    std::shared_ptr<std::mutex> writeMu = std::make_shared<std::mutex>();
  };

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::uint64_t version = 0;
  std::vector<CloudStreamInfo> streams;  // index = id - 1
  std::map<int, Live> live;
  std::vector<CloudRegistration> registrations;
  std::map<int, std::vector<proto::KeepAliveMessage>> keepAlives;
  std::map<int, std::vector<proto::WsFrameWithId>> wsFrames;
  std::vector<CloudUnaryCall> unary;
  bool refuse = false;
  bool stopping = false;
  proto::GetFarmASICsResponse farmReply;
  proto::RemoveASICsFromFarmResponse removeReply;
  proto::GetPartnerLinksByBuildNameResponse partnerReply;

  std::unique_ptr<grpc::Server> server;
  int port = 0;

  void bump() {
    ++version;
    changed.notify_all();
  }

  // Registers a new stream; 0 when refused.
  int open(grpc::ServerContext* ctx, CloudStreamKind kind, Live entry) {
    std::lock_guard lock(mu);
    if (refuse || stopping) return 0;
    CloudStreamInfo info;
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
    std::lock_guard w(*writeMu);
    std::lock_guard lock(mu);
    live.erase(id);
    streams[id - 1].open = false;
    bump();
  }

  grpc::Status EstablishConnection(grpc::ServerContext* ctx,
                                   grpc::ServerReaderWriter<proto::OVRAMessage, proto::AgentMessage>* rw) override {
    Live entry;
    entry.control = rw;
    const int id = open(ctx, CloudStreamKind::Control, entry);
    if (id == 0) return {grpc::StatusCode::UNAVAILABLE, "not accepting streams"};
    proto::AgentMessage msg;
    while (rw->Read(&msg)) {
      std::lock_guard lock(mu);
      streams[id - 1].controlMessages.push_back(msg);
      if (msg.has_registration()) {
        CloudRegistration reg;
        reg.stream = id;
        reg.kind = CloudStreamKind::Control;
        reg.nodeId = msg.registration().agent_info().node_id();
        reg.macs.assign(msg.registration().agent_info().macs().begin(), msg.registration().agent_info().macs().end());
        registrations.push_back(std::move(reg));
      } else if (msg.has_keep_alive()) {
        keepAlives[id].push_back(msg.keep_alive());
      } else if (msg.has_ws_frame()) {
        wsFrames[id].push_back(msg.ws_frame());
      }
      bump();
    }
    close(id);
    return grpc::Status::OK;
  }

  grpc::Status EstablishAPIStream(grpc::ServerContext* ctx,
                                  grpc::ServerReaderWriter<proto::APIMessage, proto::APIMessage>* rw) override {
    Live entry;
    entry.api = rw;
    const int id = open(ctx, CloudStreamKind::Api, entry);
    if (id == 0) return {grpc::StatusCode::UNAVAILABLE, "not accepting streams"};
    proto::APIMessage msg;
    while (rw->Read(&msg)) {
      std::lock_guard lock(mu);
      streams[id - 1].apiMessages.push_back(msg);
      if (msg.has_http_request() && msg.http_request().method() == "REGISTER") {
        CloudRegistration reg;
        reg.stream = id;
        reg.kind = CloudStreamKind::Api;
        auto it = msg.http_request().headers().find("X-Agent-ID");
        if (it != msg.http_request().headers().end()) reg.nodeId = it->second;
        auto macs = msg.http_request().headers().find("X-MACs");
        if (macs != msg.http_request().headers().end()) {
          std::string text = macs->second;
          std::size_t start = 0;
          while (start < text.size()) {
            auto end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) reg.macs.push_back(text.substr(start, end - start));
            start = end + 1;
          }
        }
        reg.api = msg;
        registrations.push_back(std::move(reg));
      }
      bump();
    }
    close(id);
    return grpc::Status::OK;
  }

  std::string unaryKey(grpc::ServerContext* ctx) {
    bool found = false;
    return metadataValue(*ctx, "x-agent-api-key", &found);
  }

  grpc::Status RemoveASICsFromFarm(grpc::ServerContext* ctx, const proto::RemoveASICsFromFarmRequest* req,
                                   proto::RemoveASICsFromFarmResponse* resp) override {
    std::lock_guard lock(mu);
    CloudUnaryCall call{"RemoveASICsFromFarm", unaryKey(ctx), {req->macs().begin(), req->macs().end()},
                        req->farm_hash_id(), {}};
    unary.push_back(std::move(call));
    *resp = removeReply;
    bump();
    return grpc::Status::OK;
  }

  grpc::Status GetFarmASICs(grpc::ServerContext* ctx, const proto::GetFarmASICsRequest*,
                            proto::GetFarmASICsResponse* resp) override {
    std::lock_guard lock(mu);
    unary.push_back(CloudUnaryCall{"GetFarmASICs", unaryKey(ctx), {}, {}, {}});
    *resp = farmReply;
    bump();
    return grpc::Status::OK;
  }

  grpc::Status GetPartnerLinksByBuildName(grpc::ServerContext* ctx, const proto::GetPartnerLinksByBuildNameRequest* req,
                                          proto::GetPartnerLinksByBuildNameResponse* resp) override {
    std::lock_guard lock(mu);
    unary.push_back(CloudUnaryCall{"GetPartnerLinksByBuildName", unaryKey(ctx), {}, {}, req->build_name()});
    *resp = partnerReply;
    bump();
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
};

MockCloud::MockCloud() {
  // The agent dials with TLS whenever the address contains ":443", so a port that starts
  // with 443 would make every agent connection fail; such a port is given back and another
  // one taken.
  for (int attempt = 0; attempt < 8; ++attempt) {
    impl_ = std::make_unique<Impl>();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
    builder.RegisterService(impl_.get());
    builder.SetMaxReceiveMessageSize(64 << 20);
    builder.SetMaxSendMessageSize(64 << 20);
    impl_->server = builder.BuildAndStart();
    if (!impl_->server || impl_->port == 0) throw std::runtime_error("mock cloud: cannot listen on 127.0.0.1");
    if (!std::to_string(impl_->port).starts_with("443")) return;
    impl_->server->Shutdown();
    impl_->server->Wait();
    impl_->server.reset();
  }
  throw std::runtime_error("mock cloud: no usable port");
}

MockCloud::~MockCloud() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  endAllStreams();
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
}

std::string MockCloud::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<CloudStreamInfo> MockCloud::streams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streams;
}

std::optional<CloudStreamInfo> MockCloud::stream(int id) const {
  std::lock_guard lock(impl_->mu);
  if (id < 1 || id > static_cast<int>(impl_->streams.size())) return std::nullopt;
  return impl_->streams[id - 1];
}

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

bool MockCloud::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(impl_->mu);
      seen = impl_->version;
    }
    if (pred()) return true;
    std::unique_lock lock(impl_->mu);
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->version != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

bool MockCloud::sendControl(int stream, const proto::OVRAMessage& message) {
  return impl_->withLive(stream, [&](Impl::Live& entry) { return entry.control && entry.control->Write(message); });
}

bool MockCloud::sendApi(int stream, const proto::APIMessage& message) {
  return impl_->withLive(stream, [&](Impl::Live& entry) { return entry.api && entry.api->Write(message); });
}

std::optional<proto::HttpResponseWithId> MockCloud::controlRequest(int stream, const proto::HttpRequestWithId& request,
                                                                   std::chrono::milliseconds timeout) {
  proto::OVRAMessage message;
  *message.mutable_http_request() = request;
  if (!sendControl(stream, message)) return std::nullopt;
  std::optional<proto::HttpResponseWithId> found;
  waitFor(
      [&] {
        std::lock_guard lock(impl_->mu);
        for (const auto& m : impl_->streams[stream - 1].controlMessages) {
          if (m.has_http_response() && m.http_response().request_id() == request.request_id()) {
            found = m.http_response();
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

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
        return false;
      },
      timeout);
  return found;
}

bool MockCloud::sendWsFrame(int stream, const proto::WsFrameWithId& frame) {
  proto::OVRAMessage message;
  *message.mutable_ws_frame() = frame;
  return sendControl(stream, message);
}

void MockCloud::endAllStreams() {
  std::lock_guard lock(impl_->mu);
  for (auto& [id, entry] : impl_->live) entry.ctx->TryCancel();
}

void MockCloud::refuseNewStreams(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = refuse;
}

void MockCloud::setFarmASICs(proto::GetFarmASICsResponse reply) {
  std::lock_guard lock(impl_->mu);
  impl_->farmReply = std::move(reply);
}

void MockCloud::setRemoveReply(proto::RemoveASICsFromFarmResponse reply) {
  std::lock_guard lock(impl_->mu);
  impl_->removeReply = std::move(reply);
}

void MockCloud::setPartnerLinks(proto::GetPartnerLinksByBuildNameResponse reply) {
  std::lock_guard lock(impl_->mu);
  impl_->partnerReply = std::move(reply);
}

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
  h->set_timeout_seconds(30);
  return m;
}

}  // namespace talvane::fakes
