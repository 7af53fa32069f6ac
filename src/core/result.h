// Errors are values: a Result holds either the value or an Error whose text is a chain of
// short context prefixes ("failed to create stream: connection refused").
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace talvane {

// What kind of failure an error is, for callers that branch on it (for example to tell an
// offline miner from one that refuses connections). Most errors are Other.
enum class ErrorKind {
  Other,
  Timeout,      // a time limit or deadline passed
  Cancelled,    // the caller's context was cancelled
  Refused,      // the peer refused the connection
  Unreachable,  // host or network unreachable, network down
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  int osError = 0;  // the operating system's error number behind the failure, when known

  // Prefixes the message with a short context phrase: "failed to read settings file: ...".
  // The kind and OS error of the cause are kept.
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error{fmt::format("{}: {}", context, message), kind, osError};
  }
};

template <typename T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error{std::move(message)}); }

template <typename... Args>
tl::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<Error>(Error{fmt::format(format, std::forward<Args>(args)...)});
}

inline tl::unexpected<Error> fail(const Error& cause, std::string_view context) {
  return tl::unexpected<Error>(cause.wrap(context));
}

}  // namespace talvane
