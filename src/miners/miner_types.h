// Records of the miner inventory: a miner's identity document, a discovered miner, and one
// row of the miner listing served to the browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace talvane::miners {

// A miner's identity document (GET /api/v1/info). Only the MAC is mandatory; absent or
// non-string fields stay empty.
struct MinerInfo {
  std::string Miner;
  std::string Model;
  std::string FwName;
  std::string FwVersion;
  std::string Algorithm;
  std::string Platform;
  std::string InstallType;
  std::string BuildName;
  std::string Uptime;    // system.uptime
  std::string IP;        // system.network_status.ip (not used: the queried address counts)
  std::string Hostname;  // system.network_status.hostname
  std::string MAC;       // system.network_status.mac
};

// One miner as last seen by a sweep.
struct DiscoveredASIC {
  std::string IP;
  std::string MAC;  // upper-case
  std::string FwName;
  std::string FwVersion;
  std::string Model;
  std::string Platform;
  std::string InstallType;
  std::string BuildName;
  std::string Hostname;

  bool operator==(const DiscoveredASIC&) const = default;
};
nlohmann::ordered_json toJson(const DiscoveredASIC& record);

// One row of the miner listing.
struct MinerData {
  int ID = 0;
  std::string IP;
  std::string Hostname;
  std::string Model;
  std::string Platform;
  std::string InstallType;
  std::string BuildName;
  std::string Version;
  std::string SelectedVersion;
  std::string MAC;         // omitted when empty
  std::string FwName;      // omitted when empty
  std::string FwVersion;   // omitted when empty
  std::string Status;      // omitted when empty: "online" or "discovered"
  std::string AsicStatus;  // omitted when empty: "managed", "supported" or "unsupported"
  bool HasAgentKey = false;  // omitted when false
  std::string TelemetryDeliveredAt;  // omitted when empty: when its telemetry last reached the service (RFC 3339)
  std::string TelemetryError;        // omitted when empty: why the last telemetry cycle got nothing from it
};
nlohmann::ordered_json toJson(const MinerData& row);

// {"miners": [...]}, with null for an empty listing: the body of the miner list endpoint
// and of every push of the table to browsers.
std::string serializeMinersResponse(const std::vector<MinerData>& rows);

// Address order of the listing: numeric for IPv4 (10.0.0.9 before 10.0.0.10); unparsable
// addresses sort last.
bool lessIP(std::string_view a, std::string_view b);

// Firmware filter test: alternatives separated by "|"; a record matches when
// "<fw_name> <fw_version>", lower-cased, contains one of them (trimmed, lower-cased).
// An empty filter matches everything.
bool matchesFirmwareFilter(std::string_view fwName, std::string_view fwVersion, std::string_view filter);
std::vector<DiscoveredASIC> FilterByFirmware(const std::vector<DiscoveredASIC>& records, std::string_view filter);

}  // namespace talvane::miners
