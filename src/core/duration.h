// Duration texts such as "90s", "2m", "1h30m" or "1.5h" (units ns, us, µs, ms, s, m, h),
// as operators write them in environment variables.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace talvane {

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// Renders a duration the way operators read it: "30s", "1m0s", "1h30m0s", "1.5s", "250ms".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace talvane
