#include "app/test_settings.h"

#include <charconv>

#include "core/log.h"

namespace talvane::app {

TestSettings TestSettings::read(bool developmentBuild,
                                const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  TestSettings s;
  if (!developmentBuild) return s;
  const auto take = [&](const char* name, std::optional<std::chrono::milliseconds>& into) {
    const auto text = getenv(name);
    if (!text || text->empty()) return;
    long long ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec != std::errc{} || end != text->data() + text->size() || ms <= 0) {
      log::info("⚠️ Test setting {} ignored: not a number of milliseconds above zero", name);
      return;
    }
    into = std::chrono::milliseconds(ms);
    log::info("⚠️ Test setting in effect: {}={}", name, ms);
  };
  take("AGENT_TEST_MAINTENANCE_MS", s.maintenance);
  take("AGENT_TEST_UNREACHABLE_MAINTENANCE_MS", s.unreachableMaintenance);
  take("AGENT_TEST_GRACE_MS", s.grace);
  take("AGENT_TEST_KEEPALIVE_MS", s.keepAlive);
  take("AGENT_TEST_MINER_TIMEOUT_MS", s.minerTimeout);
  take("AGENT_TEST_FARM_PERIOD_MS", s.farmPeriod);
  take("AGENT_TEST_TELEMETRY_INTERVAL_MS", s.telemetryInterval);
  return s;
}

}  // namespace talvane::app
