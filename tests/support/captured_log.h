// Standard error captured around a piece of a test. The logger may hold a burst of lines for a
// few milliseconds before writing them, so both ends flush it: nothing logged before the
// capture lands in it, and nothing logged during it is missed.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/log.h"

namespace talvane::testsupport {

inline void captureLog() {
  log::flush();
  ::testing::internal::CaptureStderr();
}

inline std::string capturedLog() {
  log::flush();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace talvane::testsupport
