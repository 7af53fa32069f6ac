/*
 * Renders the metrics page by pulling current figures from a set of callbacks and writing them as
 * gauges and counters. Each request starts with an empty MetricsText, which four functions fill in
 * turn for miners, scans, telemetry and cloud connections. Nothing is cached between requests, so
 * each one calls the sources again. The figures come from separate calls and need not describe the
 * same instant.
 */
#include "web/metrics_handler.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "web/metrics_text.h"

namespace talvane::web {
namespace {
using metrics::MetricsText;

// A source that is not set yields a value-initialised T, so its figures appear as zeros or an
// empty list and the page still renders. An empty std::function would throw if called.
template <typename T>
T read(const std::function<T()>& source) {
  return source ? source() : T{};
}

// Dividing as double keeps fractions: 1500 ms becomes 1.5.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
// A double holds whole numbers exactly up to 2^53; larger counts are rounded.
double count(std::uint64_t n) { return static_cast<double>(n); }

void minerFamilies(MetricsText& out, const MetricsSources& sources) {
  // One copy of the list serves all counts below, so they agree with each other even if the list
  // changes meanwhile.
  const std::vector<miners::MinerData> rows = read(sources.miners);
  std::size_t online = 0;
  std::size_t hasKey = 0;
  for (const auto& row : rows) {
    if (row.Status == "online") ++online;
    if (row.HasAgentKey) ++hasKey;
  }
  // Any row whose status is not "online" counts as discovered, so the two samples add up to the
  // list: 5 rows with 3 online give 3 and 2. online cannot exceed rows.size(), so the unsigned
  // subtraction does not wrap.
  out.gauge("talvane_miners_discovered", "Miners in the miner list, by the status it shows.")
      .sample({{"status", "online"}}, count(online))
      .sample({{"status", "discovered"}}, count(rows.size() - online));
  out.gauge("talvane_miners_managed", "Miners that are members of the farm.").sample(count(read(sources.managed)));
  out.gauge("talvane_miners_has_key", "Discovered miners on which the agent's API key was found.")
      .sample(count(hasKey));
}

void scanFamilies(MetricsText& out, const MetricsSources& sources) {
  const miners::ScanTotals totals = read(sources.scanTotals);
  out.counter("talvane_scans_total", "Network scans that ended, whatever their outcome.").sample(count(totals.ended));
  // The running state comes from a different source than the totals, so a scan ending between the
  // two calls can be counted as ended or still shown as running independently of them.
  out.gauge("talvane_scan_running", "1 while a network scan runs.").sample(read(sources.scanStatus).running ? 1 : 0);
  out.gauge("talvane_last_scan_duration_seconds", "How long the last network scan ran.")
      .sample(seconds(totals.lastDuration));
}

void telemetryFamilies(MetricsText& out, const MetricsSources& sources) {
  // Taken once, so the figures of the last cycle and the upload totals come from a single call.
  const telemetry::TelemetryStats stats = read(sources.telemetry);
  out.counter("talvane_telemetry_cycles_total", "Telemetry cycles that had miners to collect from.")
      .sample(count(stats.cycles));
  out.gauge("talvane_telemetry_last_cycle_miners_collected",
            "Miners whose documents the last cycle delivered to the monitoring service.")
      .sample(count(stats.lastCollected));
  out.gauge("talvane_telemetry_last_cycle_miners_failed", "Miners the last cycle asked that delivered nothing.")
      .sample(count(stats.lastFailed));
  out.gauge("talvane_telemetry_last_cycle_duration_seconds", "Collection and uploads of the last telemetry cycle.")
      .sample(stats.lastCycleSeconds);
  out.gauge("talvane_telemetry_last_cycle_timestamp_seconds",
            "When the telemetry cycle the last_cycle gauges describe ended, in Unix seconds.")
      .sample(stats.lastCycleTimestamp);
  out.counter("talvane_telemetry_upload_bytes_total", "Bytes of telemetry upload bodies sent, by miner list.")
      .sample({{"list", "managed"}}, count(stats.managed.bytes))
      .sample({{"list", "view_only"}}, count(stats.viewOnly.bytes));
  out.counter("talvane_telemetry_upload_failures_total", "Telemetry uploads that did not succeed, by miner list.")
      .sample({{"list", "managed"}}, count(stats.managed.failures))
      .sample({{"list", "view_only"}}, count(stats.viewOnly.failures));
}

void cloudFamilies(MetricsText& out, const MetricsSources& sources) {
  // Both pools always appear, so a scraper sees zeros rather than missing series.
  std::vector<cloud::StreamPoolState> pools{{.pool = "control"}, {.pool = "dynamic"}};
  // A reported pool replaces the zero row of the same name, and one with another name is appended.
  // Reports for "control" and "extra" thus give the rows control, dynamic, extra, with dynamic
  // still at zero.
  for (auto& state : read(sources.streams)) {
    auto known = std::find_if(pools.begin(), pools.end(), [&](const auto& p) { return p.pool == state.pool; });
    if (known != pools.end()) {
      *known = std::move(state);
    } else {
      pools.push_back(std::move(state));
    }
  }
  auto& streams = out.gauge("talvane_cloud_streams", "Streams to the monitoring service, by pool and state.");
  // Each pool gives one sample per state, so the two preset pools alone produce six series.
  for (const auto& p : pools) {
    streams.sample({{"pool", p.pool}, {"state", "healthy"}}, count(p.healthy));
    streams.sample({{"pool", p.pool}, {"state", "unhealthy"}}, count(p.unhealthy));
    streams.sample({{"pool", p.pool}, {"state", "connecting"}}, count(p.connecting));
  }

  const cloud::TunnelCounts tunnel = read(sources.tunnel);
  auto& requests = out.counter("talvane_tunnel_requests_total",
                               "Requests the monitoring service relayed to miners, by class of the answer; error: "
                               "the miner could not be reached.");
  // Names and counts are paired by index: kTunnelAnswerClasses and tunnel.answers must keep the
  // same order, and answers needs an entry for each class.
  for (std::size_t i = 0; i < cloud::kTunnelAnswerClasses.size(); ++i) {
    requests.sample({{"class", std::string(cloud::kTunnelAnswerClasses[i])}}, count(tunnel.answers[i]));
  }
}
}  // namespace

// The order of these calls is the order in which the families are added to the page.
std::string renderMetrics(const MetricsSources& sources) {
  MetricsText out;
  minerFamilies(out, sources);
  scanFamilies(out, sources);
  telemetryFamilies(out, sources);
  cloudFamilies(out, sources);
  return out.text();
}

// Takes over the sources and holds them in a shared pointer, so copies of the handler share one
// constant set instead of duplicating the callbacks. Whatever those callbacks refer to must live
// as long as the route can be called.
void mountMetrics(Router& router, MetricsSources sources) {
  // Copying the miner list of a large farm takes a moment: the page is written on the pool.
  router.get("/metrics",
             [sources = std::make_shared<const MetricsSources>(std::move(sources))](Request&, Response& res) {
               res.text(200, std::string(metrics::kContentType), renderMetrics(*sources));
             });
}

}  // namespace talvane::web
