// The monitoring service's gRPC side, in process, for tests, the demo and benchmarks.
//
// A synchronous gRPC server for StreamingProxyAgent, by default on 127.0.0.1 with an ephemeral
// port and plaintext transport. It records every stream the agent opens (kind, the
// x-agent-api-key it carried, registrations, keep-alives, everything received), sends tunnelled
// HTTP requests and WebSocket frames on any open stream and collects the agent's answers with a
// bounded wait, answers the unary calls from configurable replies, and can end every open
// stream, refuse new ones, or close its port altogether and open it again later.
//
//   talvane::fakes::MockCloud cloud;
//   ... agent connects to cloud.address() ...
//   cloud.waitFor([&] { return !cloud.registrations().empty(); }, 5s);
//   auto answer = cloud.controlRequest(streamId, request, 5s);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "streaming.pb.h"
#include "support/eventually.h"

namespace talvane::fakes {

enum class CloudStreamKind { Control, Api };

// One registration as the service saw it, from either stream kind.
struct CloudRegistration {
  int stream = 0;
  CloudStreamKind kind = CloudStreamKind::Control;
  std::string nodeId;
  std::vector<std::string> macs;
  proto::APIMessage api;  // the whole REGISTER message (API streams only)
};

struct CloudStreamInfo {
  int id = 0;
  CloudStreamKind kind = CloudStreamKind::Control;
  std::string apiKey;  // value of x-agent-api-key; empty when absent
  bool hadApiKey = false;
  bool open = true;
  std::vector<proto::AgentMessage> controlMessages;  // everything received, in order
  std::vector<proto::APIMessage> apiMessages;
};

struct CloudUnaryCall {
  std::string method;  // "GetFarmASICs", "RemoveASICsFromFarm", "GetPartnerLinksByBuildName"
  std::string apiKey;
  std::vector<std::string> macs;  // RemoveASICsFromFarm
  std::string farmHashId;         // RemoveASICsFromFarm
  std::string buildName;          // GetPartnerLinksByBuildName
};

// Something that happened on the service, as it happens (for logging tools).
struct CloudEvent {
  enum class Type { StreamOpened, StreamClosed, Registration, KeepAlive, Unary };
  Type type = Type::StreamOpened;
  int stream = 0;  // 0 for unary calls
  CloudStreamKind kind = CloudStreamKind::Control;
  bool hadApiKey = false;  // StreamOpened and Unary: whether x-agent-api-key came with the call
  std::string nodeId;      // Registration and KeepAlive
  std::size_t macCount = 0;  // Registration
  std::string method;      // Unary: the method name
};

struct MockCloudOptions {
  // "host:port" to listen on; port 0 takes a free one (never one that starts with 443: the
  // agent would dial it with TLS).
  std::string listen = "127.0.0.1:0";
  // PEM certificate chain and key; both set: TLS instead of plaintext.
  std::string tlsCertificatePem;
  std::string tlsPrivateKeyPem;
};

class MockCloud {
 public:
  MockCloud();  // listening when the constructor returns; throws std::runtime_error otherwise
  explicit MockCloud(MockCloudOptions options);
  ~MockCloud();
  MockCloud(const MockCloud&) = delete;
  MockCloud& operator=(const MockCloud&) = delete;

  [[nodiscard]] std::string address() const;  // "<host>:<port>"

  // ---- what the agent did
  [[nodiscard]] std::vector<CloudStreamInfo> streams() const;
  [[nodiscard]] std::optional<CloudStreamInfo> stream(int id) const;
  // IDs of the open streams of one kind, oldest first.
  [[nodiscard]] std::vector<int> openStreams(CloudStreamKind kind) const;
  [[nodiscard]] std::vector<CloudRegistration> registrations() const;
  [[nodiscard]] std::vector<proto::KeepAliveMessage> keepAlives(int stream) const;
  [[nodiscard]] std::vector<proto::WsFrameWithId> wsFrames(int stream) const;  // agent → service
  [[nodiscard]] std::vector<CloudUnaryCall> unaryCalls() const;

  // Evaluates pred now and again after every recorded event until it holds or the timeout
  // passes. pred may call the accessors above.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = testsupport::kWaitLimit) const;

  // ---- driving the agent
  // Sends one message on an open Control stream; false when the stream is not open.
  bool sendControl(int stream, const proto::OVRAMessage& message);
  bool sendApi(int stream, const proto::APIMessage& message);
  // Sends the request and waits for the http_response carrying its request_id; nullopt when
  // the stream is not open, ends first, or the timeout passes.
  std::optional<proto::HttpResponseWithId> controlRequest(int stream, const proto::HttpRequestWithId& request,
                                                          std::chrono::milliseconds timeout);
  std::optional<proto::APIMessage> apiRequest(int stream, const proto::APIMessage& request,
                                              std::chrono::milliseconds timeout);
  bool sendWsFrame(int stream, const proto::WsFrameWithId& frame);

  // Ends every open stream (the agent sees a cancelled call).
  void endAllStreams();
  // While set, new streams are answered at once with UNAVAILABLE and not recorded.
  void refuseNewStreams(bool refuse);
  // Ends every open stream and closes the port: connects are refused until resumeListening(),
  // which listens again on the same address and port. Recorded history and replies stay.
  // Both return once the port is closed or open again; resumeListening() throws
  // std::runtime_error when the port cannot be taken again. Calling either twice is harmless.
  void stopListening();
  void resumeListening();
  [[nodiscard]] bool listening() const;

  // Called for every event after it is recorded, on the thread that handled it, with no lock
  // held. Set it before the agent connects; it must not call stopListening() or the destructor.
  void setEventObserver(std::function<void(const CloudEvent&)> observer);

  // ---- unary replies
  void setFarmASICs(proto::GetFarmASICsResponse reply);
  // Until a reply is set, a removal succeeds and counts every MAC it names.
  void setRemoveReply(proto::RemoveASICsFromFarmResponse reply);
  void setPartnerLinks(proto::GetPartnerLinksByBuildNameResponse reply);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A request for a miner as the service sends it on the Control stream.
proto::HttpRequestWithId controlHttpRequest(std::string requestId, std::string mac, std::string method,
                                            std::string path, std::map<std::string, std::string> headers = {},
                                            std::string body = {});
// The same on an API stream.
proto::APIMessage apiHttpRequest(std::string streamId, std::string requestId, std::string mac, std::string method,
                                 std::string path, std::map<std::string, std::string> headers = {},
                                 std::string body = {});

}  // namespace talvane::fakes
