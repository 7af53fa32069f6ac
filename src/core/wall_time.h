// Wall-clock stamps for messages the monitoring service reads (time since the Unix epoch).
// Rules that measure elapsed time use the injected Clock instead.
#pragma once

#include <chrono>
#include <cstdint>

namespace talvane {

inline std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace talvane
