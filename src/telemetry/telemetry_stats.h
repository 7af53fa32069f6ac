// What the telemetry collector has done so far, for the agent's own metrics. Counters only
// grow; the "last" fields describe the most recent cycle that collected anything.
#pragma once

#include <cstdint>

namespace talvane::telemetry {

struct TelemetryUploadStats {
  std::uint64_t bytes = 0;     // upload bodies sent, successful or not
  std::uint64_t failures = 0;  // uploads that did not end with 200
};

struct TelemetryStats {
  std::uint64_t cycles = 0;         // cycles that had a key and miners to collect from
  std::uint64_t lastCollected = 0;  // miners whose documents went into the last cycle's uploads
  std::uint64_t lastFailed = 0;     // miners asked in the last cycle that delivered nothing
  double lastCycleSeconds = 0;      // collection and uploads of the last cycle
  double lastCycleTimestamp = 0;    // when the last cycle ended, Unix seconds (0: none yet)
  TelemetryUploadStats managed;
  TelemetryUploadStats viewOnly;
};

}  // namespace talvane::telemetry
