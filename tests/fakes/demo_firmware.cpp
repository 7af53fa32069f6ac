/*
 * Fills the mock firmware API and its file source with reproducible demo releases. addDemoFirmware
 * generates each file, stores it in the source under a release path, then lists it in the API with
 * the URL the source gives for that path. loopbackGitHubHost picks the loopback entry out of the
 * build's comma-separated host list.
 */
#include "fakes/demo_firmware.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "core/build_settings.h"
#include "fakes/firmware_source.h"
#include "fakes/miner_farm.h"
#include "fakes/mock_firmware_api.h"

namespace talvane::fakes {

std::optional<std::string> loopbackGitHubHost() {
  std::string_view hosts = build::kGitHubHosts;
  while (!hosts.empty()) {
    const auto comma = hosts.find(',');
    std::string_view host = hosts.substr(0, comma);
    hosts = comma == std::string_view::npos ? std::string_view{} : hosts.substr(comma + 1);
    while (!host.empty() && host.front() == ' ') host.remove_prefix(1);
    while (!host.empty() && host.back() == ' ') host.remove_suffix(1);
    if (host.starts_with("127.")) return std::string(host);
  }
  return std::nullopt;
}

void addDemoFirmware(MockFirmwareApi& firmware, FirmwareSource& source) {
  constexpr std::int64_t kSize = 6 * 1024 * 1024;
  // One seed runs on through all twelve files, so each continues the sequence where the previous
  // one stopped.
  std::uint32_t seed = 1;
  for (const char* version : {"1.2.5", "1.2.6-rc5", "1.2.6"}) {
    for (const char* asic : {"s19jpro", "official"}) {
      for (const char* packaging : {"update", "install"}) {
        const std::string name = fmt::format("talvane-{}-{}-aml-nand-{}.tar.gz", asic, version, packaging);
        const std::string path = fmt::format("/tarko-firmware/releases/download/v{}/{}", version, name);
        std::string content(static_cast<std::size_t>(kSize), '\0');
        for (auto& byte : content) {
          seed = seed * 1664525u + 1013904223u;  // any bytes will do, as long as they are the same each run
          // The high byte is taken because the low bits of such a generator repeat in short
          // cycles.
          byte = static_cast<char>(seed >> 24);
        }
        // A simulated miner that installs the file comes back running the version it names.
        const std::string manifest = firmwareManifest(version);
        // Overwrites bytes in place (31 of them for 1.2.6), so the file keeps the kSize announced
        // below.
        content.replace(0, manifest.size(), manifest);
        source.addFile(path, std::move(content));
        firmware.addFirmware({.version = version,
                              .asic = asic,
                              .board = "aml",
                              .memory = "nand",
                              .label = name,
                              .url = source.url(path),
                              .size = kSize,
                              .kind = packaging});
      }
    }
  }
  firmware.setLastVersion("1.2.6");
}

}  // namespace talvane::fakes
