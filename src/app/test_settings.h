// Periods that process tests may shorten, so that a 10 s grace period or a 30 s keep-alive
// takes a fraction of a second, and the first web port tried, so that process tests running
// side by side look for a free port in ranges of their own. They are read from the environment
// only by development builds (version "dev"); a released agent ignores them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace talvane::app {

struct TestSettings {
  std::optional<std::chrono::milliseconds> maintenance;             // AGENT_TEST_MAINTENANCE_MS
  std::optional<std::chrono::milliseconds> unreachableMaintenance;  // AGENT_TEST_UNREACHABLE_MAINTENANCE_MS
  std::optional<std::chrono::milliseconds> grace;                   // AGENT_TEST_GRACE_MS
  std::optional<std::chrono::milliseconds> keepAlive;               // AGENT_TEST_KEEPALIVE_MS
  std::optional<std::chrono::milliseconds> minerTimeout;            // AGENT_TEST_MINER_TIMEOUT_MS
  std::optional<std::chrono::milliseconds> farmPeriod;              // AGENT_TEST_FARM_PERIOD_MS (first run and period)
  std::optional<std::chrono::milliseconds> telemetryInterval;       // AGENT_TEST_TELEMETRY_INTERVAL_MS
  std::optional<std::chrono::milliseconds> flashDeadline;           // AGENT_TEST_FLASH_DEADLINE_MS (one miner's flash)
  std::optional<std::chrono::milliseconds> flashPoll;               // AGENT_TEST_FLASH_POLL_MS (looks at a flashed miner)
  std::optional<std::uint16_t> firstWebPort;                        // AGENT_TEST_FIRST_WEB_PORT

  // The agent tries 101 ports from the first one; the last of them stays a valid port.
  static constexpr std::uint16_t maxFirstWebPort = 65000;

  // Reads the variables through getenv when `developmentBuild`; logs each one in effect.
  // Values that are not a whole number above zero (a port: at most `maxFirstWebPort`) are
  // ignored with a log line.
  static TestSettings read(bool developmentBuild,
                           const std::function<std::optional<std::string>(const std::string&)>& getenv);
};

}  // namespace talvane::app
