/*
 * Turns miner records and listing rows into JSON, and holds the address ordering and firmware
 * filter that work on the same data. serializeMinersResponse passes one output string through a
 * JsonWriter, and writeRow appends the rows to it one after another. The toJson overloads build an
 * ordered tree instead; the one for rows uses the same keys, order and omissions as writeRow, so a
 * change to one belongs in the other. The functions keep no state between calls.
 */
#include "miners/miner_types.h"

#include <cstring>

#include "core/strings.h"
#include "net/address_ranges.h"

namespace talvane::miners {
namespace {

// An empty value leaves the key out instead of writing an empty string.
void putIfNotEmpty(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Writes a JSON string literal. Miners choose their own host names and versions, so the
// text may hold anything: quotes, control characters, invalid UTF-8 (replaced by U+FFFD,
// the same way the JSON library's replace mode does).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // Appends without escaping, so it is meant for ready-made JSON fragments; text from a miner goes
  // through string().
  void raw(std::string_view text) { out_.append(text); }

  void integer(long long value) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the buffer has room
    // to spare. It is filled from the end backwards.
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the smallest value, whose positive
    // counterpart does not fit in a long long. For -42 it yields 42.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    // The body runs at least once, so 0 is written as "0".
    do {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    out_.append(p, static_cast<std::size_t>(end - p));
  }

  void string(std::string_view s) {
    out_.push_back('"');
    // Start of the run not yet copied. Plain characters merely extend the run, which is appended
    // in one piece when something needs replacing. For a"b, "a" is flushed at the quote, the
    // escape follows, and "b" goes out after the loop.
    std::size_t plainFrom = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
        ++i;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t length = validUtf8Length(s.substr(i));
        if (length > 0) {
          i += length;
          continue;
        }
      }
      out_.append(s.data() + plainFrom, i - plainFrom);
      if (c >= 0x80) {
        out_.append("\xEF\xBF\xBD");
      } else {
        escape(static_cast<char>(c));
      }
      // Just one byte is consumed, so the next is examined afresh: 0xC3 0x28 gives U+FFFD and then
      // a normal "(".
      ++i;
      plainFrom = i;
    }
    out_.append(s.data() + plainFrom, s.size() - plainFrom);
    out_.push_back('"');
  }

 private:
  void escape(char c) {
    switch (c) {
      case '"': out_.append("\\\""); return;
      case '\\': out_.append("\\\\"); return;
      case '\b': out_.append("\\b"); return;
      case '\f': out_.append("\\f"); return;
      case '\n': out_.append("\\n"); return;
      case '\r': out_.append("\\r"); return;
      case '\t': out_.append("\\t"); return;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto u = static_cast<unsigned char>(c);
        const char text[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
        out_.append(text, sizeof text);
      }
    }
  }

  // Length of the well-formed UTF-8 sequence at the start of s (shortest form, no
  // surrogates, at most U+10FFFF), or 0.
  static std::size_t validUtf8Length(std::string_view s) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The lead byte fixes the length and the range allowed for the second byte, which is where
    // overlong forms and surrogates are ruled out. The size test must precede the reads that
    // follow, or a sequence cut off at the end would be read past its last byte.
    const auto [length, low, high] = text::utf8Lead(byte(0));
    if (length == 0) return 0;
    if (s.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return length;
  }

  std::string& out_;
};

void writeRow(JsonWriter& w, const MinerData& row) {
  w.raw("{\"id\":");
  w.integer(row.ID);
  w.raw(",\"ip\":");
  w.string(row.IP);
  w.raw(",\"hostname\":");
  w.string(row.Hostname);
  w.raw(",\"model\":");
  w.string(row.Model);
  w.raw(",\"platform\":");
  w.string(row.Platform);
  w.raw(",\"install_type\":");
  w.string(row.InstallType);
  w.raw(",\"build_name\":");
  w.string(row.BuildName);
  w.raw(",\"version\":");
  w.string(row.Version);
  w.raw(",\"selected_version\":");
  w.string(row.SelectedVersion);
  // The comma is part of the fragment, so an omitted field leaves no stray one. This works because
  // "id" is written first without a condition.
  const auto optional = [&](std::string_view keyAndColon, const std::string& value) {
    if (value.empty()) return;
    w.raw(keyAndColon);
    w.string(value);
  };
  optional(",\"mac\":", row.MAC);
  optional(",\"fw_name\":", row.FwName);
  optional(",\"fw_version\":", row.FwVersion);
  optional(",\"status\":", row.Status);
  optional(",\"asic_status\":", row.AsicStatus);
  if (row.HasAgentKey) w.raw(",\"has_agent_key\":true");
  optional(",\"telemetry_delivered_at\":", row.TelemetryDeliveredAt);
  optional(",\"telemetry_error\":", row.TelemetryError);
  w.raw("}");
}

}  // namespace

// Address, MAC and the two firmware fields are present even when empty; the rest appear only with
// a value.
nlohmann::ordered_json toJson(const DiscoveredASIC& record) {
  nlohmann::ordered_json j;
  j["ip"] = record.IP;
  j["mac"] = record.MAC;
  j["fw_name"] = record.FwName;
  j["fw_version"] = record.FwVersion;
  putIfNotEmpty(j, "model", record.Model);
  putIfNotEmpty(j, "platform", record.Platform);
  putIfNotEmpty(j, "install_type", record.InstallType);
  putIfNotEmpty(j, "build_name", record.BuildName);
  putIfNotEmpty(j, "hostname", record.Hostname);
  return j;
}

// Strings are stored as they came. Invalid UTF-8 is not replaced here as JsonWriter does, so that
// is left to the code that dumps the tree.
nlohmann::ordered_json toJson(const MinerData& row) {
  nlohmann::ordered_json j;
  j["id"] = row.ID;
  j["ip"] = row.IP;
  j["hostname"] = row.Hostname;
  j["model"] = row.Model;
  j["platform"] = row.Platform;
  j["install_type"] = row.InstallType;
  j["build_name"] = row.BuildName;
  j["version"] = row.Version;
  j["selected_version"] = row.SelectedVersion;
  putIfNotEmpty(j, "mac", row.MAC);
  putIfNotEmpty(j, "fw_name", row.FwName);
  putIfNotEmpty(j, "fw_version", row.FwVersion);
  putIfNotEmpty(j, "status", row.Status);
  putIfNotEmpty(j, "asic_status", row.AsicStatus);
  if (row.HasAgentKey) j["has_agent_key"] = true;
  putIfNotEmpty(j, "telemetry_delivered_at", row.TelemetryDeliveredAt);
  putIfNotEmpty(j, "telemetry_error", row.TelemetryError);
  return j;
}

// Written by hand rather than through a JSON tree: the listing is served on every poll and
// pushed to every browser after each scan, and a tree costs an allocation per key.
std::string serializeMinersResponse(const std::vector<MinerData>& rows) {
  // An empty listing is null, not [], and clients have to accept both forms.
  if (rows.empty()) return R"({"miners":null})";
  std::string out;
  // Merely sizes the buffer up front. Too low a figure costs a reallocation, not correctness, so
  // escapes need not be counted.
  std::size_t estimate = 16;
  for (const auto& row : rows) {
    estimate += 230 + row.IP.size() + row.Hostname.size() + row.Model.size() + row.Platform.size() +
                row.InstallType.size() + row.BuildName.size() + 2 * row.Version.size() + row.MAC.size() +
                row.FwName.size() + row.FwVersion.size() + row.TelemetryDeliveredAt.size() +
                row.TelemetryError.size();
  }
  out.reserve(estimate);
  JsonWriter w(out);
  w.raw(R"({"miners":[)");
  bool first = true;
  for (const auto& row : rows) {
    if (!first) w.raw(",");
    first = false;
    writeRow(w, row);
  }
  w.raw("]}");
  return out;
}

bool lessIP(std::string_view a, std::string_view b) {
  const auto left = net::parseIP(a);
  if (!left) return false;
  const auto right = net::parseIP(b);
  if (!right) return true;
  return std::memcmp(left->data(), right->data(), left->size()) < 0;
}

// The filter is a list of alternatives split at '|', each trimmed, lower-cased and searched for in
// "name version". For "Foo" and "1.2" the filter "bar | foo 1" misses with "bar" and matches with
// "foo 1". The joining space lets one alternative span both parts.
bool matchesFirmwareFilter(std::string_view fwName, std::string_view fwVersion, std::string_view filter) {
  if (filter.empty()) return true;
  std::string tested;
  tested.reserve(fwName.size() + 1 + fwVersion.size());
  tested.append(fwName).push_back(' ');
  tested.append(fwVersion);
  tested = text::toLower(tested);
  for (;;) {
    // For the last alternative this is npos, and substr(0, npos) then takes all that is left.
    const auto bar = filter.find('|');
    // An empty alternative (as in "a|") matches everything, like any empty substring.
    if (tested.find(text::toLower(text::trim(filter.substr(0, bar)))) != std::string::npos) return true;
    if (bar == std::string_view::npos) return false;
    filter.remove_prefix(bar + 1);
  }
}

// Returns copies in their original order; an empty filter keeps every record.
std::vector<DiscoveredASIC> FilterByFirmware(const std::vector<DiscoveredASIC>& records, std::string_view filter) {
  if (filter.empty()) return records;
  std::vector<DiscoveredASIC> out;
  for (const auto& record : records) {
    if (matchesFirmwareFilter(record.FwName, record.FwVersion, filter)) out.push_back(record);
  }
  return out;
}

}  // namespace talvane::miners
