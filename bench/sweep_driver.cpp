// Runs one discovery sweep of the agent over the given ranges and prints what it cost:
//   sweep_driver <ranges> [parallelism]
// -> {"addresses":..., "found":..., "wall_s":..., "cpu_s":..., "peak_rss_kib":...}
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/settings.h"
#include "core/strings.h"
#include "miners/asic_service.h"
#include "net/address_ranges.h"
#include "net/http_client.h"
#include "platform/system.h"

namespace {
// Sums user and system time over all threads of the process, so a difference of two readings can
// exceed the wall time between them. Microseconds are added separately: 1 s + 2 s + (300000 +
// 400000) / 1e6 = 3.7.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The kernel's high-water mark covers the whole life of the process, setup included. Gives -1 when
// the line is absent.
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  // Cutting the six characters of the label leaves padding, the number and a unit; stol skips the
  // padding and stops at the unit.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace talvane;
  if (argc < 2) {
    std::fprintf(stderr, "usage: sweep_driver <ranges> [parallelism]\n");
    return 2;
  }
  std::string ranges = argv[1];
  std::string parallelism = argc > 2 ? argv[2] : "400";
  // Only SCAN_NETWORKS is answered, so this hook passes on no other variable from the caller's
  // shell. The write hook reports success without writing, so the update below leaves no file
  // behind.
  SettingsStore settings(SettingsStoreOptions{.file = "/nonexistent/config.cfg", .passphrase = "bench"},
                         SettingsEnvironment{.getenv = [&](const std::string& name) -> std::optional<std::string> {
                                               if (name == "SCAN_NETWORKS") return ranges;
                                               return std::nullopt;
                                             },
                                             .hostName = platform::hostName,
                                             .unixNow = platform::unixNow,
                                             .writeFileAtomically = [](const auto&, auto) -> Result<> { return {}; }});
  if (auto ok = settings.InitializeConfig(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    return 1;
  }
  // The configuration is edited as a copy and handed back, after initialisation so that the
  // override is applied to the loaded values.
  Settings s = settings.GetConfig();
  s.MaxParallelDiscoveryIP = parallelism;
  settings.UpdateConfig(s);

  net::HttpClient http;
  miners::ASICService service(miners::ASICServiceOptions{.http = &http, .settings = &settings});
  auto list = net::ParseNetworks(ranges);
  std::size_t addresses = 0;
  // An entry that cannot be expanded adds nothing, and overlapping ranges count twice. The
  // expansion happens before the clocks start, though its memory can still show in the peak.
  for (const auto& entry : list)
    if (auto ips = net::GetIPsFromCIDR(std::string(text::trim(entry)))) addresses += ips->size();

  // CPU time is read outside the wall-clock readings, so its interval encloses the timed sweep.
  double cpuBefore = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto found = service.DiscoverASICsWithContext(Context::background(), list, "");
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpuSeconds() - cpuBefore;
  // A failed sweep prints no JSON, so a caller finds standard output empty and exit code 1.
  if (!found) {
    std::fprintf(stderr, "sweep failed: %s\n", found.error().message.c_str());
    return 1;
  }
  std::printf("{\"addresses\":%zu,\"found\":%zu,\"wall_s\":%.3f,\"cpu_s\":%.3f,\"peak_rss_kib\":%ld}\n", addresses,
              found->size(), wall, cpu, peakRssKiB());
  return 0;
}
