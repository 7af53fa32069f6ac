// Errors are values: a Result holds either the value or an Error whose text is a chain of
// short context prefixes ("failed to create stream: connection refused").
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace talvane {

struct Error {
  std::string message;

  // Prefixes the message with a short context phrase: "failed to read settings file: ...".
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error{fmt::format("{}: {}", context, message)};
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
