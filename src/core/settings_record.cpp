#include "core/settings_record.h"

namespace talvane {

nlohmann::ordered_json settingsToJson(const Settings& s) {
  nlohmann::ordered_json j;
  j["api_key"] = s.ApiKey;
  j["password"] = s.Password;
  j["scan_networks"] = s.ScanNetworks;
  j["scan_interval"] = s.ScanInterval;
  j["node_id"] = s.NodeID;
  j["farm_hash_id"] = s.FarmHashID;
  j["grpc_server"] = s.GrpcServer;
  j["max_parallel_updates"] = s.MaxParallelUpdates;
  j["max_parallel_discovery_ip"] = s.MaxParallelDiscoveryIP;
  j["firmware_bins_url"] = s.FirmwareBinsURL;
  j["firmware_version_list"] = s.FirmwareVersionList;
  j["build_name"] = s.BuildName;
  return j;
}

namespace {
template <typename T>
Result<> readKey(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return failf("json: cannot unmarshal {} into field {}", it->type_name(), key);
  }
  return {};
}
}  // namespace

Result<Settings> settingsFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return failf("json: cannot unmarshal {} into settings", j.type_name());
  Settings s;
  if (j.contains("scan_interval") && !j["scan_interval"].is_null() && !j["scan_interval"].is_number_integer())
    return fail("json: cannot unmarshal non-integer into field scan_interval");
  for (auto r : {readKey(j, "api_key", s.ApiKey), readKey(j, "password", s.Password),
                 readKey(j, "scan_networks", s.ScanNetworks), readKey(j, "scan_interval", s.ScanInterval),
                 readKey(j, "node_id", s.NodeID), readKey(j, "farm_hash_id", s.FarmHashID),
                 readKey(j, "grpc_server", s.GrpcServer), readKey(j, "max_parallel_updates", s.MaxParallelUpdates),
                 readKey(j, "max_parallel_discovery_ip", s.MaxParallelDiscoveryIP),
                 readKey(j, "firmware_bins_url", s.FirmwareBinsURL),
                 readKey(j, "firmware_version_list", s.FirmwareVersionList), readKey(j, "build_name", s.BuildName)}) {
    if (!r) return tl::unexpected(r.error());
  }
  return s;
}

}  // namespace talvane
