/*
 * Brings a gRPC channel from creation to readiness and puts failures into words. openChannel()
 * only builds the channel; awaitReady() is what asks it to connect and watches its state. When
 * gRPC reports a failure, a separate TCP dial is made to learn the cause. The remaining functions
 * serve the calls themselves: one checks metadata before gRPC sees it, the other renders a call's
 * final status.
 */
#include "cloud/grpc_channel.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include "core/log.h"
#include "core/strings.h"

namespace talvane::cloud {

namespace {

std::string_view statusCodeName(grpc::StatusCode code) {
  // Indexed by the numeric status code, so the order must follow gRPC's: 14 gives "Unavailable". A
  // negative code turns into a huge index and falls through to "Unknown".
  static constexpr std::string_view kNames[] = {
      "OK",           "Canceled",       "Unknown",        "InvalidArgument",   "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",        "OutOfRange",
      "Unimplemented", "Internal",       "Unavailable",    "DataLoss",          "Unauthenticated"};
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

// Why the connection failed, in the words of a TCP dial ("dial tcp …: connect: connection
// refused"); a connection that opens but does not come up failed above TCP (TLS, HTTP/2).
Error connectFailure(const std::string& endpoint, const Context& ctx, boost::asio::io_context* io) {
  // Runs after the channel has already failed, so it can add up to two seconds to the caller's
  // wait.
  auto dialed = serverpick::tcpDial(ctx, endpoint, {.io = io, .timeout = std::chrono::seconds(2)});
  if (dialed) return Error{fmt::format("connection to {} failed: transport handshake failed", endpoint)};
  Error error = dialed.error();
  // The system's wording starts with a capital ("Connection refused").
  if (auto colon = error.message.rfind(": "); colon != std::string::npos && colon + 2 < error.message.size()) {
    // Only the text after the last ": " is touched: "connect: Connection refused" ends in
    // "connection refused". The cast to unsigned char is needed because tolower() is undefined for
    // negative values.
    auto& first = error.message[colon + 2];
    first = static_cast<char>(std::tolower(static_cast<unsigned char>(first)));
  }
  return error;
}

}  // namespace

Result<std::shared_ptr<grpc::Channel>> openChannel(const std::string& endpoint, const DialOptions& options,
                                                   bool ownConnection) {
  if (!options.credentials) return fail("no transport credentials");
  grpc::ChannelArguments args = options.channelArguments();
  if (ownConnection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(endpoint, options.credentials, args);
  if (!channel) return fail("cannot create channel");
  return channel;
}

Result<> awaitReady(grpc::Channel& channel, const std::string& endpoint, const Context& ctx,
                    std::chrono::milliseconds wait, boost::asio::io_context* io) {
  const auto deadline = std::chrono::system_clock::now() + wait;
  // The argument true asks an idle channel to start connecting; with false it could sit idle until
  // the deadline.
  auto state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // gRPC would retry by itself after a transient failure, but here the first one ends the wait,
    // so that the caller hears of it at once.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return tl::unexpected(connectFailure(endpoint, ctx, io).wrap("connection error"));
    }
    if (ctx.expired()) return fail("connection error: context canceled");
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      return tl::unexpected(Error{fmt::format("dial tcp {}: i/o timeout", endpoint), ErrorKind::Timeout}.wrap(
          "connection error"));
    }
    // Short slices so that cancellation is noticed promptly.
    const auto slice = std::min(deadline, now + std::chrono::milliseconds(100));
    // False means the slice ran out with no change: the state is kept, and the loop goes round to
    // look at the context and the deadline again. Asking with true once more also restarts a
    // channel that has dropped back to idle.
    if (channel.WaitForStateChange(state, slice)) state = channel.GetState(true);
  }
  return {};
}

Result<> addCallMetadata(grpc::ClientContext& context, const std::string& name, const std::string& value) {
  // Names are the agent's own constants; a bad one is a programming error, but it must not
  // abort the process either.
  const bool nameOK = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // Upper case is refused as well: "x-id" passes, "X-Id" does not. Plain ranges keep the check
    // independent of the locale.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
  if (!nameOK) {
    log::info("❌ gRPC call not started: invalid metadata name");
    return fail("invalid metadata name");
  }
  if (!text::isPrintableAscii(value)) {
    log::info("❌ gRPC call not started: the value of {} holds characters other than printable ASCII "
              "(a tab, a line break or a non-ASCII character); set the API key again in Settings",
              name);
    return failf("metadata {} holds characters other than printable ASCII", name);
  }
  // Reached only when both checks have passed, so a failed call leaves the context without the
  // entry.
  context.AddMetadata(name, value);
  return {};
}

std::string statusText(const grpc::Status& status) {
  if (status.ok()) return "EOF";
  return fmt::format("rpc error: code = {} desc = {}", statusCodeName(status.error_code()), status.error_message());
}

}  // namespace talvane::cloud
