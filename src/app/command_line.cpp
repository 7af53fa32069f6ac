/*
 * Decides from the arguments alone whether the agent runs or only prints an answer. The returned
 * optional carries that choice: empty means run, a number is the status to exit with. Text goes to
 * the streams the caller passes in, and the help answer and the error path share one usage text.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include "core/settings.h"

namespace talvane::app {
namespace {
// An empty version reads "dev", in the usage text as well as in the --version line.
std::string shownVersion(std::string_view version) { return version.empty() ? "dev" : std::string(version); }
}  // namespace

std::string usageText(std::string_view version) {
  // A raw string, so line breaks and spacing print as typed, but fmt still reads the braces: {0}
  // is the shown version, {1} the scan ranges, and a literal brace would have to be doubled. The
  // ranges are looked up with the version as passed in, not with "dev".
  return fmt::format(
      R"(Usage: talvane-agent [--help | -h | --version]

Talvane Agent {0} finds the ASIC miners on the farm's network, links them to the monitoring
service and serves a web interface. It runs without arguments; it reads:

Web interface
  http://localhost:<port>/ on the first free port from 8082 to 8182, on every interface.

Files, in the working directory
  config.cfg              the settings (encrypted); written when they change
  firmware/               downloaded firmware (FIRMWARE_CACHE_DIR names another folder)

Environment variables (each one counts only when it is not empty)
  API_KEY                 the agent's API key for the monitoring service
  OVRA_AGENT_API_KEY      the same, read when API_KEY is not set
  AUTO_INSTALL_APIKEY     true or 1: install the key from the environment on found miners
  ASIC_PASSWORD           the miners' web password
  SCAN_NETWORKS           comma-separated ranges to scan (built in: {1})
  SCAN_INTERVAL           seconds between scans, at least 60 (also 90s, 5m, 1h30m)
  NODE_ID                 this agent's name towards the service (default: the host name)
  FARM_HASH_ID            the farm whose miners the agent manages
  FIRMWARE_CACHE_DIR      the firmware folder (default: ./firmware)
  SSL_CERT_FILE           more trusted certificates (PEM) for TLS connections
  TELEMETRY_BATCH_MB      telemetry upload batch size in megabytes, 1 to 1024
  WEB_PASSWORD            when set, the web interface and its API ask for this password
  WEB_SESSION_IDLE        how long a signed-in browser session may stay idle
  ALLOWED_ORIGINS         comma-separated web origins, besides its own, that may use the API
  ALLOWED_HOSTS           comma-separated host names, besides its own, the agent answers to

Options
  -h, --help              print this text and exit
  --version               print the version and exit
)",
      shownVersion(version), defaultScanNetworks(version));
}

std::optional<int> handleCommandLine(std::span<const std::string_view> args, std::string_view version,
                                     std::ostream& out, std::ostream& err) {
  if (args.empty()) return std::nullopt;
  // A flag counts only when it stands alone: "--help --version" is two arguments, so it matches
  // neither test and ends with status 2.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << usageText(version);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    out << "talvane-agent " << shownVersion(version) << "\n";
    return 0;
  }
  // Joins all arguments with single spaces, recognised flags included, so "--help" followed by "x"
  // is reported as "--help x".
  std::string given;
  for (const auto arg : args) given += (given.empty() ? "" : " ") + std::string(arg);
  err << "talvane-agent: unknown arguments: " << given << "\n\n" << usageText(version);
  return 2;
}

}  // namespace talvane::app
