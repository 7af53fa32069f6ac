// GET /metrics: the agent's own metrics for a Prometheus scraper, served at the root of the web
// server next to the browser application. The numbers are pulled from the components at each
// scrape; every source hands back a copy, so no component lock is held while the text is
// written, and nothing is asked of the network.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cloud/stream_link.h"
#include "cloud/tunnel.h"
#include "miners/miner_types.h"
#include "miners/scan_manager.h"
#include "telemetry/telemetry_stats.h"
#include "web/router.h"

namespace talvane::web {

// Where the metrics come from. An empty source reads as zeros; the two stream pools are always
// shown, with zeros while there is no stream manager.
struct MetricsSources {
  std::function<std::vector<miners::MinerData>()> miners;  // the miner list's rows
  std::function<std::size_t()> managed;                    // the managed list (farm members)
  std::function<miners::ScanStatus()> scanStatus;
  std::function<miners::ScanTotals()> scanTotals;
  std::function<telemetry::TelemetryStats()> telemetry;
  std::function<std::vector<cloud::StreamPoolState>()> streams;
  std::function<cloud::TunnelCounts()> tunnel;
};

// The metrics page in the text exposition format 0.0.4.
std::string renderMetrics(const MetricsSources& sources);

// Registers GET /metrics.
void mountMetrics(Router& router, MetricsSources sources);

}  // namespace talvane::web
