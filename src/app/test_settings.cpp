/*
 * Builds a set of optional overrides from environment variables, or an empty set when the build is
 * not a development one. One local parser does the checking and logging for every variable, and a
 * second small lambda stores its result as milliseconds. A variable that is unset, empty or
 * rejected leaves its field without a value.
 */
#include "app/test_settings.h"

#include <charconv>
#include <limits>

#include "core/log.h"

namespace talvane::app {

TestSettings TestSettings::read(bool developmentBuild,
                                const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  TestSettings s;
  if (!developmentBuild) return s;
  // A whole number from 1 to max, or nothing (with a log line when the variable is set).
  const auto number = [&](const char* name, long long max) -> std::optional<long long> {
    const auto text = getenv(name);
    if (!text || text->empty()) return std::nullopt;
    long long n = 0;
    // Parsing stops at the first character that does not fit, so the end has to be compared too:
    // "250ms" yields 250 with the end at "m" and is refused. A number too large for long long is
    // reported through ec.
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc{} || end != text->data() + text->size() || n <= 0 || n > max) {
      log::info("⚠️ Test setting {} ignored: not a number from 1 to {}", name, max);
      return std::nullopt;
    }
    log::info("⚠️ Test setting in effect: {}={}", name, n);
    return n;
  };
  const auto take = [&](const char* name, std::optional<std::chrono::milliseconds>& into) {
    if (const auto ms = number(name, std::numeric_limits<int>::max())) into = std::chrono::milliseconds(*ms);
  };
  take("AGENT_TEST_MAINTENANCE_MS", s.maintenance);
  take("AGENT_TEST_UNREACHABLE_MAINTENANCE_MS", s.unreachableMaintenance);
  take("AGENT_TEST_GRACE_MS", s.grace);
  take("AGENT_TEST_KEEPALIVE_MS", s.keepAlive);
  take("AGENT_TEST_MINER_TIMEOUT_MS", s.minerTimeout);
  take("AGENT_TEST_FARM_PERIOD_MS", s.farmPeriod);
  take("AGENT_TEST_TELEMETRY_INTERVAL_MS", s.telemetryInterval);
  take("AGENT_TEST_FLASH_DEADLINE_MS", s.flashDeadline);
  take("AGENT_TEST_FLASH_POLL_MS", s.flashPoll);
  // The upper limit of 65000 is what lets the cast to 16 bits keep the value; 65001 is logged and
  // dropped.
  if (const auto port = number("AGENT_TEST_FIRST_WEB_PORT", maxFirstWebPort))
    s.firstWebPort = static_cast<std::uint16_t>(*port);
  return s;
}

}  // namespace talvane::app
