// GET /metrics: the numbers each component hands over come out under the right names and
// labels as the Prometheus parser reads them, and a scraper reaches the page behind the same
// middleware as the browser application.
#include "web/metrics_handler.h"

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/prometheus_page.h"
#include "web/asset_tree.h"
#include "web/frontend_routes.h"
#include "web/metrics_text.h"
#include "web/middleware.h"

namespace talvane::web {
namespace {

using Labels = std::map<std::string, std::string>;

miners::MinerData row(std::string status, bool hasKey) {
  miners::MinerData r;
  r.Status = std::move(status);
  r.HasAgentKey = hasKey;
  return r;
}

MetricsSources sampleSources() {
  MetricsSources s;
  s.miners = [] {
    return std::vector<miners::MinerData>{row("online", true), row("online", false), row("discovered", true),
                                          row("online", true), row("discovered", false)};
  };
  s.managed = [] { return std::size_t{2}; };
  s.scanStatus = [] { return miners::ScanStatus{.running = true, .scanID = 9}; };
  s.scanTotals = [] { return miners::ScanTotals{.ended = 8, .lastDuration = std::chrono::milliseconds(2500)}; };
  s.telemetry = [] {
    telemetry::TelemetryStats t;
    t.cycles = 12;
    t.lastCollected = 40;
    t.lastFailed = 3;
    t.lastCycleSeconds = 4.75;
    t.lastCycleTimestamp = 1797579000;
    t.managed = {.bytes = 123456, .failures = 1};
    t.viewOnly = {.bytes = 789, .failures = 2};
    return t;
  };
  s.streams = [] {
    return std::vector<cloud::StreamPoolState>{{.pool = "control", .healthy = 1},
                                               {.pool = "dynamic", .healthy = 2, .unhealthy = 1, .connecting = 1}};
  };
  s.tunnel = [] {
    cloud::TunnelCounts c;
    c.answers = {50, 1, 7, 2, 4};
    return c;
  };
  return s;
}

struct Expected {
  std::string sample;
  Labels labels;
  double value;
};

void expectValues(const talvane::testing::ParsedPage& page, const std::vector<Expected>& expected) {
  for (const auto& e : expected) {
    SCOPED_TRACE(e.sample + ::testing::PrintToString(e.labels));
    const auto got = page.value(e.sample, e.labels);
    ASSERT_TRUE(got.has_value()) << "missing sample";
    EXPECT_DOUBLE_EQ(*got, e.value);
  }
}

TEST(MetricsPage, EachSourceAppearsUnderItsNameAndLabels) {
  const auto page = talvane::testing::parsePrometheusPage(renderMetrics(sampleSources()));
  ASSERT_TRUE(page.ok) << page.error;
  expectValues(page, {
                         {"talvane_miners_discovered", {{"status", "online"}}, 3},
                         {"talvane_miners_discovered", {{"status", "discovered"}}, 2},
                         {"talvane_miners_managed", {}, 2},
                         {"talvane_miners_has_key", {}, 3},
                         {"talvane_scans_total", {}, 8},
                         {"talvane_scan_running", {}, 1},
                         {"talvane_last_scan_duration_seconds", {}, 2.5},
                         {"talvane_telemetry_cycles_total", {}, 12},
                         {"talvane_telemetry_last_cycle_miners_collected", {}, 40},
                         {"talvane_telemetry_last_cycle_miners_failed", {}, 3},
                         {"talvane_telemetry_last_cycle_duration_seconds", {}, 4.75},
                         {"talvane_telemetry_last_cycle_timestamp_seconds", {}, 1797579000},
                         {"talvane_telemetry_upload_bytes_total", {{"list", "managed"}}, 123456},
                         {"talvane_telemetry_upload_bytes_total", {{"list", "view_only"}}, 789},
                         {"talvane_telemetry_upload_failures_total", {{"list", "managed"}}, 1},
                         {"talvane_telemetry_upload_failures_total", {{"list", "view_only"}}, 2},
                         {"talvane_cloud_streams", {{"pool", "control"}, {"state", "healthy"}}, 1},
                         {"talvane_cloud_streams", {{"pool", "control"}, {"state", "unhealthy"}}, 0},
                         {"talvane_cloud_streams", {{"pool", "dynamic"}, {"state", "healthy"}}, 2},
                         {"talvane_cloud_streams", {{"pool", "dynamic"}, {"state", "unhealthy"}}, 1},
                         {"talvane_cloud_streams", {{"pool", "dynamic"}, {"state", "connecting"}}, 1},
                         {"talvane_tunnel_requests_total", {{"class", "2xx"}}, 50},
                         {"talvane_tunnel_requests_total", {{"class", "3xx"}}, 1},
                         {"talvane_tunnel_requests_total", {{"class", "4xx"}}, 7},
                         {"talvane_tunnel_requests_total", {{"class", "5xx"}}, 2},
                         {"talvane_tunnel_requests_total", {{"class", "error"}}, 4},
                     });
  // Families whose names say they count are counters, the others gauges.
  for (const auto& family : page.families) {
    SCOPED_TRACE(family.name);
    EXPECT_FALSE(family.help.empty());
    bool counts = false;
    for (const auto& s : family.samples) counts = counts || s.name.ends_with("_total");
    EXPECT_EQ(family.type, counts ? "counter" : "gauge");
  }
}

// Before the streams exist and before telemetry is wired, the page still parses, with every
// series present at zero: a scraper's queries do not see series appear from nothing.
TEST(MetricsPage, MissingSourcesReadAsZeros) {
  const auto page = talvane::testing::parsePrometheusPage(renderMetrics(MetricsSources{}));
  ASSERT_TRUE(page.ok) << page.error;
  std::vector<Expected> zeros;
  for (const char* pool : {"control", "dynamic"}) {
    for (const char* state : {"healthy", "unhealthy", "connecting"}) {
      zeros.push_back({"talvane_cloud_streams", {{"pool", pool}, {"state", state}}, 0});
    }
  }
  for (const char* cls : {"2xx", "3xx", "4xx", "5xx", "error"}) {
    zeros.push_back({"talvane_tunnel_requests_total", {{"class", cls}}, 0});
  }
  zeros.push_back({"talvane_telemetry_cycles_total", {}, 0});
  zeros.push_back({"talvane_scans_total", {}, 0});
  zeros.push_back({"talvane_miners_discovered", {{"status", "online"}}, 0});
  expectValues(page, zeros);
}

// What the scraper gets through the agent's router: the middleware, the browser application's
// fallback and the cross-origin rules as they are for every other page.
TEST(MetricsPage, ScrapersAreServedAtTheRootBehindTheUsualRules) {
  Router router;
  router.use(recovery());
  router.use(crossOriginGuard({.ownNames = {"farm-pc"}}));
  mountMetrics(router, sampleSources());
  mountFrontend(router, embeddedAssets());

  struct Case {
    const char* method;
    const char* path;
    const char* host;
    const char* origin;
    int status;
    bool metrics;  // the answer is the metrics page
  } cases[] = {
      // a scraper sends no Origin; by address, by the computer's name, or without Host at all
      {"GET", "/metrics", "192.168.1.20:8082", nullptr, 200, true},
      {"GET", "/metrics", "farm-pc:8082", nullptr, 200, true},
      {"GET", "/metrics", nullptr, nullptr, 200, true},
      // the agent's own page may read it too
      {"GET", "/metrics", "127.0.0.1:8082", "http://127.0.0.1:8082", 200, true},
      // a page of another site gets no permission to read it (no Allow-Origin below)
      {"GET", "/metrics", "127.0.0.1:8082", "https://evil.example", 200, true},
      // nor may it post to it, nor reach it under a name of its own
      {"POST", "/metrics", "127.0.0.1:8082", "https://evil.example", 403, false},
      {"GET", "/metrics", "evil.example:8082", nullptr, 403, false},
      // only the root path is the metrics page
      {"GET", "/api/v1/metrics", "127.0.0.1:8082", nullptr, 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " host=" + (c.host ? c.host : "-") +
                 " origin=" + (c.origin ? c.origin : "-"));
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.target = c.path;
    if (c.host) req.headers.emplace_back("Host", c.host);
    if (c.origin) req.headers.emplace_back("Origin", c.origin);
    Response res;
    router.serve(req, res);
    EXPECT_EQ(res.status, c.status) << res.bodyView();
    const bool isMetrics = res.header("Content-Type") == metrics::kContentType;
    EXPECT_EQ(isMetrics, c.metrics) << res.bodyView().substr(0, 200);
    if (isMetrics) {
      EXPECT_THAT(std::string(res.bodyView()), ::testing::HasSubstr("\ntalvane_scans_total 8\n"));
      const auto allowOrigin = res.header("Access-Control-Allow-Origin");
      if (c.origin && std::string_view(c.origin) == "https://evil.example") {
        EXPECT_FALSE(allowOrigin.has_value());
      }
    }
  }
}

}  // namespace
}  // namespace talvane::web
