// Runs telemetry cycles of the agent's collector over miners on consecutive loopback addresses
// and prints what each cost:
//   telemetry_driver <first address> <miners> <agent key> <https base> [miners in flight]
//                    [--view-only-first IP --view-only N] [--cycles N] [--silent-every K] [--step]
//                    [--upload-batch-mb N] [--in-flight-mb N]
//
// <miners> managed miners from <first address> (they must carry the agent key: minersim --mix
// managed-key=1 --agent-key KEY), and N view-only ones (a build the agent does not manage:
// minersim --mix unsupported=1) from --view-only-first, registered as a scan would have found
// them. With --silent-every K every K-th miner of each list (the K-th, 2K-th, ...) is taken to
// be switched off: it still counts as part of the farm, but is not expected to be reported.
// The uploads go to <https base>/api/stat_exec_batch, trusted through SSL_CERT_FILE.
//
// After each cycle one JSON line:
//   {"cycle":1, "wall_s", "collect_s", "cpu_s", "collected", "failed", "live", "delivered_live",
//    "missing_live", "missing_sample":[...], "upload_bytes", "upload_failures", "peak_rss_kib", "rss_kib"}
// where delivered_live counts the live miners whose telemetry the agent marks as delivered in
// this very cycle, and peak_rss_kib is the highest resident memory during the cycle. With
// --step the driver then waits for a line on stdin before the next cycle (so a caller can read
// the service's side in between). The last line sums up:
//   {"miners", "view_only", "live", "idle_rss_kib", "peak_rss_kib", "cycles":[...]}
// collect_s is the collection alone, as the cycle's own log lines give it (the rest is uploads).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/clock.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/task_group.h"
#include "miners/asic_service.h"
#include "net/http_client.h"
#include "platform/allocator.h"
#include "telemetry/stats_collector.h"

namespace {
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Starts the peak of resident memory (VmHWM) afresh from the current size; false when the
// kernel does not allow it.
bool resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::optional<std::uint32_t> parseIpv4(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return std::nullopt;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

struct Miner {
  std::string ip;
  std::string mac;
  bool silent = false;
};

// `count` miners on consecutive addresses from `first`, skipping .0 and .255 as the simulated
// farm does; every `silentEvery`-th is switched off.
std::vector<Miner> minersFrom(std::uint32_t first, std::size_t count, std::size_t silentEvery) {
  std::vector<Miner> out;
  for (std::uint32_t ip = first; out.size() < count; ++ip) {
    if ((ip & 0xFF) == 0 || (ip & 0xFF) == 255) continue;
    Miner m;
    m.ip = fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    m.mac = fmt::format("02:54:{:02X}:{:02X}:{:02X}:{:02X}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    m.silent = silentEvery > 0 && (out.size() + 1) % silentEvery == 0;
    out.push_back(std::move(m));
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: telemetry_driver <first address> <miners> <agent key> <https base> [miners in flight]\n"
               "                        [--view-only-first IP --view-only N] [--cycles N] [--silent-every K] [--step]\n"
               "                        [--upload-batch-mb N] [--in-flight-mb N]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace talvane;
  // The collector's memory as the agent has it: the same allocator settings, and the free pages
  // handed back after each cycle.
  platform::tuneAllocator();
  std::vector<std::string> positional;
  std::string viewOnlyFirstText;
  std::size_t viewOnlyCount = 0;
  std::size_t cycles = 1;
  std::size_t silentEvery = 0;
  bool step = false;
  telemetry::StatsCollectorOptions defaults;
  std::size_t batchBytes = defaults.uploadBatchBytes;
  std::size_t inFlightBytes = defaults.inFlightBytes;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--view-only-first") {
        viewOnlyFirstText = value();
      } else if (arg == "--view-only") {
        viewOnlyCount = std::stoul(value());
      } else if (arg == "--cycles") {
        cycles = std::max<std::size_t>(1, std::stoul(value()));
      } else if (arg == "--silent-every") {
        silentEvery = std::stoul(value());
      } else if (arg == "--upload-batch-mb") {
        batchBytes = std::stoul(value()) << 20;
      } else if (arg == "--in-flight-mb") {
        inFlightBytes = std::stoul(value()) << 20;
      } else if (arg == "--step") {
        step = true;
      } else {
        positional.push_back(arg);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telemetry_driver: %s\n", e.what());
    return usage();
  }
  if (positional.size() < 4) return usage();
  const auto first = parseIpv4(positional[0]);
  const std::size_t count = std::stoul(positional[1]);
  const std::string key = positional[2];
  const std::string base = positional[3];
  const std::size_t inFlight =
      positional.size() > 4 ? std::stoul(positional[4]) : telemetry::StatsCollectorOptions{}.minersInFlight;
  const auto viewOnlyFirst = viewOnlyFirstText.empty() ? first : parseIpv4(viewOnlyFirstText);
  if (!first || (*first >> 24) != 127 || !viewOnlyFirst || (*viewOnlyFirst >> 24) != 127) {
    std::fprintf(stderr, "the miners' addresses must be in 127.0.0.0/8\n");
    return 2;
  }

  SettingsStore settings(
      SettingsStoreOptions{.file = "/nonexistent/config.cfg", .passphrase = "bench"},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  Settings s = settings.GetConfig();
  s.ApiKey = key;
  settings.UpdateConfig(s);

  const auto managed = minersFrom(*first, count, silentEvery);
  const auto viewOnly = minersFrom(*viewOnlyFirst, viewOnlyCount, silentEvery);
  std::size_t live = 0;
  for (const auto* list : {&managed, &viewOnly})
    for (const auto& m : *list) live += m.silent ? 0 : 1;

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  TaskGroup pool{{.name = "pool"}};
  {
    net::HttpClient http;
    miners::ASICService service(
        miners::ASICServiceOptions{.http = &http, .settings = &settings, .supportedBuildNames = {"zelmar"}});
    // As a scan leaves them: every miner discovered with its build, the managed ones also on
    // the managed list.
    std::vector<miners::DiscoveredASIC> found;
    for (const auto& m : managed) {
      found.push_back({.IP = m.ip, .MAC = m.mac, .FwName = "Tarko", .BuildName = "zelmar"});
      service.AddManagedMAC(m.mac, m.ip);
    }
    for (const auto& m : viewOnly) found.push_back({.IP = m.ip, .MAC = m.mac, .FwName = "Stock", .BuildName = "stock"});
    service.SaveDiscoveredASICs(found, false);
    found.clear();
    found.shrink_to_fit();

    // Each cycle is stamped with a wall-clock second of its own, so a delivery time in the
    // miner table tells which cycle delivered the miner.
    std::mutex stampMu;
    std::chrono::system_clock::time_point stamp{std::chrono::seconds(1'900'000'000)};
    telemetry::StatsCollector collector(
        service, http,
        telemetry::StatsCollectorOptions{.clock = steadyClockOn(io),
                                         .runOn = [&pool](std::function<void()> run) { pool.spawn(std::move(run)); },
                                         .wallClock =
                                             [&] {
                                               std::lock_guard lock(stampMu);
                                               return stamp;
                                             },
                                         .httpsBase = [base] { return base; },
                                         .minersInFlight = inFlight,
                                         .inFlightBytes = inFlightBytes,
                                         .uploadBatchBytes = batchBytes});

    // "Managed telemetry sent: N miner(s) in 12.345s": each batch's line carries the time the
    // collection had taken when it was sent; the latest one is the collection's length.
    std::mutex logMu;
    double collectSeconds = -1;
    auto sink = log::setSink([&](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      if (line.find("telemetry sent: ") == std::string_view::npos) return;
      const auto in = line.rfind(" in ");
      if (in == std::string_view::npos) return;
      if (const auto d = parseDuration(line.substr(in + 4))) {
        std::lock_guard lock(logMu);
        collectSeconds = std::max(collectSeconds, std::chrono::duration<double>(*d).count());
      }
    });

    const long idleRss = statusKiB("VmRSS");
    long peakRss = 0;
    std::vector<std::string> cycleLines;
    for (std::size_t cycle = 1; cycle <= cycles; ++cycle) {
      std::string stampText;
      {
        std::lock_guard lock(stampMu);
        stamp += std::chrono::seconds(60);
        stampText = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(stamp)));
      }
      {
        std::lock_guard lock(logMu);
        collectSeconds = -1;
      }
      const auto before = collector.stats();
      const bool peakReset = resetPeakRss();
      const long rssBefore = statusKiB("VmRSS");
      const double cpuBefore = cpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      collector.collectAndSendData(Context::background());
      platform::releaseFreeMemory();
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu = cpuSeconds() - cpuBefore;
      const long cyclePeak = peakReset ? statusKiB("VmHWM") : std::max(rssBefore, statusKiB("VmHWM"));
      peakRss = std::max(peakRss, cyclePeak);
      const auto after = collector.stats();

      std::unordered_set<std::string> deliveredNow;
      for (const auto& row : service.GetDiscoveredMiners())
        if (row.TelemetryDeliveredAt == stampText) deliveredNow.insert(row.MAC);
      std::size_t deliveredLive = 0;
      std::vector<std::string> missing;
      for (const auto* list : {&managed, &viewOnly}) {
        for (const auto& m : *list) {
          if (m.silent) continue;
          if (deliveredNow.contains(m.mac)) {
            ++deliveredLive;
          } else if (missing.size() < 5) {
            missing.push_back(m.ip);
          }
        }
      }
      double collect = 0;
      {
        std::lock_guard lock(logMu);
        collect = collectSeconds;
      }
      const auto bytes = (after.managed.bytes + after.viewOnly.bytes) - (before.managed.bytes + before.viewOnly.bytes);
      const auto failures =
          (after.managed.failures + after.viewOnly.failures) - (before.managed.failures + before.viewOnly.failures);
      std::string missingJson;
      for (const auto& ip : missing) missingJson += fmt::format("{}\"{}\"", missingJson.empty() ? "" : ",", ip);
      cycleLines.push_back(fmt::format(
          "{{\"cycle\":{},\"wall_s\":{:.3f},\"collect_s\":{:.3f},\"cpu_s\":{:.3f},\"collected\":{},\"failed\":{},"
          "\"live\":{},\"delivered_live\":{},\"missing_live\":{},\"missing_sample\":[{}],\"upload_bytes\":{},"
          "\"upload_failures\":{},\"peak_rss_kib\":{},\"rss_kib\":{}}}",
          cycle, wall, collect, cpu, after.lastCollected, after.lastFailed, live, deliveredLive, live - deliveredLive,
          missingJson, bytes, failures, cyclePeak, statusKiB("VmRSS")));
      std::printf("%s\n", cycleLines.back().c_str());
      std::fflush(stdout);
      if (step && cycle < cycles) {
        std::string next;
        if (!std::getline(std::cin, next)) break;
      }
    }
    std::printf("{\"miners\":%zu,\"view_only\":%zu,\"live\":%zu,\"idle_rss_kib\":%ld,\"peak_rss_kib\":%ld,\"cycles\":[%s]}\n",
                count, viewOnlyCount, live, idleRss, peakRss, fmt::format("{}", fmt::join(cycleLines, ",")).c_str());
  }
  work.reset();
  io.stop();
  ioThread.join();
  return 0;
}
