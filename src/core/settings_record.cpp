/*
 * Maps the settings record to JSON and back, and repairs text so that it can be stored there.
 * Writing puts the keys in a fixed order; reading is lenient about missing keys but strict about
 * types. Both functions name each key separately, so a new field needs a line in each, or it is
 * lost on the next save and load.
 */
#include "core/settings_record.h"

#include "core/strings.h"

namespace talvane {

// The ordered JSON type keeps keys in insertion order, so the order of these assignments is the
// order in the file.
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
  if (!s.WebPassword.empty()) j["web_password"] = s.WebPassword;
  return j;
}

namespace {
// A missing or null key leaves the target at its default. The library throws on a type mismatch,
// which becomes an error naming the key.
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
  // Checked separately because the library would convert a fraction silently: 90.5 would be read
  // as 90.
  if (j.contains("scan_interval") && !j["scan_interval"].is_null() && !j["scan_interval"].is_number_integer())
    return fail("json: cannot unmarshal non-integer into field scan_interval");
  // The whole list is built before the loop starts, so all keys are read even when an early one
  // fails. The first error in this order is returned and the partly filled record is dropped.
  for (auto r : {readKey(j, "api_key", s.ApiKey), readKey(j, "password", s.Password),
                 readKey(j, "scan_networks", s.ScanNetworks), readKey(j, "scan_interval", s.ScanInterval),
                 readKey(j, "node_id", s.NodeID), readKey(j, "farm_hash_id", s.FarmHashID),
                 readKey(j, "grpc_server", s.GrpcServer), readKey(j, "max_parallel_updates", s.MaxParallelUpdates),
                 readKey(j, "max_parallel_discovery_ip", s.MaxParallelDiscoveryIP),
                 readKey(j, "firmware_bins_url", s.FirmwareBinsURL),
                 readKey(j, "firmware_version_list", s.FirmwareVersionList), readKey(j, "build_name", s.BuildName),
                 readKey(j, "web_password", s.WebPassword)}) {
    if (!r) return tl::unexpected(r.error());
  }
  return s;
}

std::string replaceInvalidUtf8(std::string_view in) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const auto [length, low, high] = text::utf8Lead(lead);
    if (length == 0) {  // not a lead byte at all
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The longest valid start of the sequence is replaced as one unit.
    std::size_t valid = 1;
    // The second byte has a range that depends on the lead; later ones take 0x80 to 0xBF. For E2
    // 82 41, 82 fits and 41 does not, so valid ends at 2: those two bytes become one replacement
    // and 41 is read next as "A". Starting at 1 guarantees that the outer loop advances.
    while (valid < length && i + valid < in.size()) {
      const unsigned char next = byte(i + valid);
      const bool fits = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!fits) break;
      ++valid;
    }
    if (valid == length) {
      out.append(in.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i += valid;
  }
  return out;
}

}  // namespace talvane
