// Runs one telemetry cycle of the agent's collector over managed miners on consecutive loopback
// addresses and prints what it cost:
//   telemetry_driver <first address> <miners> <agent key> <https base> [miners in flight]
// -> {"miners":..., "collected":..., "upload_bytes":..., "wall_s":..., "collect_s":..., "cpu_s":...,
//     "idle_rss_kib":..., "peak_rss_kib":...}
// collect_s is the collection alone, as the cycle's own log line gives it (the rest is the upload).
// The miners must carry the agent key (minersim --mix managed-key=1 --agent-key KEY); the
// upload goes to <https base>/api/stat_exec_batch, trusted through SSL_CERT_FILE.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/clock.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/task_group.h"
#include "miners/asic_service.h"
#include "net/http_client.h"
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

std::optional<std::uint32_t> parseIpv4(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return std::nullopt;
  return (a << 24) | (b << 16) | (c << 8) | d;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace talvane;
  if (argc < 5) {
    std::fprintf(stderr, "usage: telemetry_driver <first address> <miners> <agent key> <https base>\n");
    return 2;
  }
  const auto first = parseIpv4(argv[1]);
  const std::size_t count = std::stoul(argv[2]);
  const std::string key = argv[3];
  const std::string base = argv[4];
  const std::size_t inFlight = argc > 5 ? std::stoul(argv[5]) : telemetry::StatsCollectorOptions{}.minersInFlight;
  if (!first || (*first >> 24) != 127) {
    std::fprintf(stderr, "the first address must be in 127.0.0.0/8\n");
    return 2;
  }

  SettingsStore settings(
      SettingsStoreOptions{.file = "/nonexistent/config.cfg", .passphrase = "bench"},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  Settings s = settings.GetConfig();
  s.ApiKey = key;
  settings.UpdateConfig(s);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  TaskGroup pool{{.name = "pool"}};
  {
    net::HttpClient http;
    miners::ASICService service(
        miners::ASICServiceOptions{.http = &http, .settings = &settings, .supportedBuildNames = {"zelmar"}});
    // Managed miners on consecutive addresses, skipping .0 and .255 as the simulated farm does.
    std::uint32_t ip = *first;
    for (std::size_t added = 0; added < count; ++ip) {
      if ((ip & 0xFF) == 0 || (ip & 0xFF) == 255) continue;
      const std::string address = fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
      const std::string mac =
          fmt::format("02:54:{:02X}:{:02X}:{:02X}:{:02X}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
      service.AddManagedMAC(mac, address);
      ++added;
    }
    telemetry::StatsCollector collector(
        service, http,
        telemetry::StatsCollectorOptions{.clock = steadyClockOn(io),
                                         .runOn = [&pool](std::function<void()> run) { pool.spawn(std::move(run)); },
                                         .httpsBase = [base] { return base; },
                                         .minersInFlight = inFlight});

    // "Managed telemetry sent: N miner(s) in 12.345s": the time the collection took.
    std::mutex logMu;
    double collectSeconds = -1;
    auto sink = log::setSink([&](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      const auto at = line.find("Managed telemetry sent: ");
      const auto in = line.rfind(" in ");
      if (at == std::string_view::npos || in == std::string_view::npos) return;
      if (const auto d = parseDuration(line.substr(in + 4))) {
        std::lock_guard lock(logMu);
        collectSeconds = std::chrono::duration<double>(*d).count();
      }
    });
    const long idleRss = statusKiB("VmRSS");
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    collector.collectAndSendData(Context::background());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    const auto stats = collector.stats();
    std::printf(
        "{\"miners\":%zu,\"collected\":%llu,\"upload_bytes\":%llu,\"upload_failures\":%llu,\"wall_s\":%.3f,"
        "\"collect_s\":%.3f,\"cpu_s\":%.3f,\"idle_rss_kib\":%ld,\"peak_rss_kib\":%ld}\n",
        count, static_cast<unsigned long long>(stats.lastCollected),
        static_cast<unsigned long long>(stats.managed.bytes), static_cast<unsigned long long>(stats.managed.failures),
        wall, collectSeconds, cpu, idleRss, statusKiB("VmHWM"));
  }
  work.reset();
  io.stop();
  ioThread.join();
  return 0;
}
