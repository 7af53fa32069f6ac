// What the logger wrote during a piece of a test, taken from its sink (standard error is left
// alone). Lines come back as the console would show them: time stamp, text, newline.
//
//   talvane::testsupport::LogCapture log;
//   ... code under test ...
//   EXPECT_THAT(log.text(), HasSubstr("Scan finished"));
//
// captureLog() / capturedLog() do the same around a stretch of a test without an object.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace talvane::testsupport {

class LogCapture {
 public:
  LogCapture()
      : handle_(log::setSink([this](std::string_view line) {
          std::lock_guard lock(mu_);
          text_.append(line);
          text_.push_back('\n');
        })) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began.
  [[nodiscard]] std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;  // declared before the handle: lines may arrive until it is released
  std::string text_;
  log::SinkHandle handle_;
};

namespace detail {
inline std::optional<LogCapture>& openCapture() {
  static std::optional<LogCapture> capture;
  return capture;
}
}  // namespace detail

// Starts capturing (again, from nothing, if a capture is already open).
inline void captureLog() {
  detail::openCapture().reset();
  detail::openCapture().emplace();
}

// Ends the capture and returns what it caught.
inline std::string capturedLog() {
  auto& capture = detail::openCapture();
  if (!capture) return {};
  std::string text = capture->text();
  capture.reset();
  return text;
}

}  // namespace talvane::testsupport
