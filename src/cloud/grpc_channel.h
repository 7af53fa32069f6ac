// Connections to the monitoring service: opening a channel with the agent's dial options,
// waiting for it to come up, and turning a call's status into an error text.
//
// gRPC opens a streaming call at once and reports an unreachable service only on the first
// read or write. The agent wants to know before it counts a stream as created, and wants the
// cause in words its maintenance can classify ("dial tcp …: connect: connection refused"), so
// a stream waits for its connection: it fails as soon as the connection attempt fails, and
// after a bounded wait while the service does not answer at all.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cloud/server_manager.h"
#include "core/context.h"
#include "core/result.h"

namespace grpc {
class Channel;
class ClientContext;
class Status;
}  // namespace grpc

namespace talvane::cloud {

inline constexpr std::chrono::seconds kConnectWait{10};

// A channel to endpoint with the options. ownConnection keeps gRPC from sharing one TCP
// connection between channels to the same address.
Result<std::shared_ptr<grpc::Channel>> openChannel(const std::string& endpoint, const DialOptions& options,
                                                   bool ownConnection);

// Waits until the channel is ready. Fails when the connection attempt fails (with the TCP
// cause when there is one, learnt from a connect of its own made on io: see
// serverpick::TcpDialOptions), when wait passes, or when ctx ends.
Result<> awaitReady(grpc::Channel& channel, const std::string& endpoint, const Context& ctx,
                    std::chrono::milliseconds wait = kConnectWait, boost::asio::io_context* io = nullptr);

// Adds one outgoing metadata entry to a call. gRPC takes the whole process down when a value
// holds anything but printable ASCII (an API key pasted with a tab or a trailing newline), so
// such a value fails this call instead, with a log line that names the entry but never shows
// the value: it may be a secret. Every metadata entry the agent sends goes through here.
Result<> addCallMetadata(grpc::ClientContext& context, const std::string& name, const std::string& value);

// "rpc error: code = Unavailable desc = …"; "EOF" for a call the service ended normally.
std::string statusText(const grpc::Status& status);

}  // namespace talvane::cloud
