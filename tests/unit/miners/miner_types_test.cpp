// JSON forms of the inventory records, the listing body, address order and the firmware filter.
#include "miners/miner_types.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace talvane::miners {
namespace {

// Sets a value for every key that the listing row can write in these tests, so no optional key is
// left out; tests clear single fields from here.
MinerData fullRow() {
  MinerData row;
  row.ID = 7;
  row.IP = "10.0.0.5";
  row.Hostname = "rig-5";
  row.Model = "S19j Pro";
  row.Platform = "aml";
  row.InstallType = "nand";
  row.BuildName = "zelmar";
  row.Version = "2.4.1";
  row.SelectedVersion = "2.4.1";
  row.MAC = "02:54:E6:A5:01:F1";
  row.FwName = "Tarko";
  row.FwVersion = "2.4.1";
  row.Status = "online";
  row.AsicStatus = "managed";
  row.HasAgentKey = true;
  row.TelemetryDeliveredAt = "2026-12-18T07:30:00Z";
  row.TelemetryError = "failed to get summary data: endpoint returned status 503";
  return row;
}

TEST(MinerJson, DiscoveredRecordKeepsKeyOrderAndOmitsEmptyOptionals) {
  // Filled by position, so the order of the struct's members matters: swapping two of them would
  // still compile and put the strings under the wrong keys.
  const DiscoveredASIC full{"10.0.0.5", "02:54:E6:A5:01:F1", "Tarko", "2.4.1", "S19", "aml", "nand", "zelmar", "rig-5"};
  // Compares the dumped text, because comparing parsed objects would not notice a changed key
  // order.
  EXPECT_EQ(toJson(full).dump(),
            R"({"ip":"10.0.0.5","mac":"02:54:E6:A5:01:F1","fw_name":"Tarko","fw_version":"2.4.1",)"
            R"("model":"S19","platform":"aml","install_type":"nand","build_name":"zelmar","hostname":"rig-5"})");
  // The first four keys are always written, even when empty.
  EXPECT_EQ(toJson(DiscoveredASIC{.IP = "10.0.0.6"}).dump(), R"({"ip":"10.0.0.6","mac":"","fw_name":"","fw_version":""})");
}

TEST(MinerJson, ListingRowKeepsKeyOrderAndOmitsEmptyOptionals) {
  EXPECT_EQ(toJson(fullRow()).dump(),
            R"({"id":7,"ip":"10.0.0.5","hostname":"rig-5","model":"S19j Pro","platform":"aml",)"
            R"("install_type":"nand","build_name":"zelmar","version":"2.4.1","selected_version":"2.4.1",)"
            R"("mac":"02:54:E6:A5:01:F1","fw_name":"Tarko","fw_version":"2.4.1","status":"online",)"
            R"("asic_status":"managed","has_agent_key":true,"telemetry_delivered_at":"2026-12-18T07:30:00Z",)"
            R"("telemetry_error":"failed to get summary data: endpoint returned status 503"})");
  MinerData bare;
  bare.ID = 1;
  // Nine keys, from id to selected_version, are written even when empty. The later ones disappear
  // when their text is empty, and has_agent_key when it is false.
  EXPECT_EQ(toJson(bare).dump(),
            R"({"id":1,"ip":"","hostname":"","model":"","platform":"","install_type":"","build_name":"",)"
            R"("version":"","selected_version":""})");
}

TEST(MinersResponse, EmptyListingIsNull) { EXPECT_EQ(serializeMinersResponse({}), R"({"miners":null})"); }

TEST(MinersResponse, MatchesTheRowsJsonForm) {
  std::vector<MinerData> rows{fullRow()};
  MinerData odd = fullRow();
  odd.ID = 12345678;
  // Covers the escapes with a short form, control characters without one, and DEL, which JSON does
  // not require to be escaped. The blank after \x1f matters: without it the letters "de" would be
  // read as further hex digits.
  odd.Hostname = "quote\" back\\slash \b\f\n\r\t ctrl\x01\x1f del\x7f";
  odd.Model = "Ünïcødé ✓ 𝄞";
  // The slash must come out unescaped, as the library's own dump writes it.
  odd.Platform = "</script>";
  // Emptied so that the serializer's omission of optional keys is compared as well, and not only
  // its escaping.
  odd.MAC.clear();
  odd.Status.clear();
  odd.AsicStatus.clear();
  odd.HasAgentKey = false;
  rows.push_back(odd);
  rows.push_back(MinerData{});

  // The ordered type keeps the keys as inserted; the plain one would sort them and the byte
  // comparison would fail. The first `push_back` turns the null member into an array.
  nlohmann::ordered_json want;
  for (const auto& row : rows) want["miners"].push_back(toJson(row));
  EXPECT_EQ(serializeMinersResponse(rows), want.dump());
}

TEST(MinersResponse, InvalidUtf8FromAMinerStillGivesValidJson) {
  MinerData row = fullRow();
  // Holds, in turn, a lead byte followed by a plain character, a cut-off three-byte sequence, a
  // valid four-byte one, a surrogate, an overlong form and a stray 0xFF. "end" is a separate
  // literal because its "e" would otherwise extend the hex escape before it.
  row.Hostname = std::string("ok\xC3(x\xE2\x82") + "\xF0\x9F\x98\x80" + "\xED\xA0\x80" + "\xC0\xAF" + "end\xFF";
  const std::string body = serializeMinersResponse({row});
  // With exceptions turned off, a parse error yields a discarded value, which lets the assertion
  // print the body.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << body;
  const std::string hostname = doc["miners"][0]["hostname"].get<std::string>();
  const std::string bad = "\xEF\xBF\xBD";
  // The lone lead byte becomes one replacement character of three bytes, and the "(x" after it
  // survives, so the checked prefix is 2 + 3 + 2 = 7 bytes long.
  EXPECT_EQ(hostname.substr(0, 2 + bad.size() + 2), "ok" + bad + "(x");
  EXPECT_NE(hostname.find("\xF0\x9F\x98\x80"), std::string::npos) << "a valid 4-byte sequence survives";
  EXPECT_EQ(hostname.substr(hostname.size() - 3 - bad.size()), "end" + bad);
  EXPECT_EQ(hostname.find("\xED\xA0\x80"), std::string::npos) << "surrogates are not passed through";
  EXPECT_EQ(hostname.find("\xC0\xAF"), std::string::npos) << "overlong forms are not passed through";
  EXPECT_EQ(doc["miners"][0]["mac"], "02:54:E6:A5:01:F1");
}

TEST(AddressOrder, ComparesNumericallyWithUnparsableLast) {
  struct Case {
    std::string a;
    std::string b;
    bool less;
  };
  const Case cases[] = {
      {"10.0.0.9", "10.0.0.10", true},
      {"10.0.0.10", "10.0.0.9", false},
      {"9.255.255.255", "10.0.0.0", true},
      {"192.168.1.9", "192.168.1.9", false},
      {"192.168.1.9", "not-an-ip", true},
      {"not-an-ip", "192.168.1.9", false},
      {"not-an-ip", "also-not", false},
      {"", "10.0.0.1", false},
      {"::1", "0.0.0.1", true},  // IPv4 compares in its IPv4-mapped form
      {"255.255.255.255", "fe80::1", true},
      {"::ffff:10.0.0.1", "10.0.0.2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lessIP(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(AddressOrder, SortsListingRowsWithUnparsableAddressesLast) {
  std::vector<std::string> ips{"192.168.1.10", "bogus", "192.168.1.9", "10.0.0.100", "192.168.1.200"};
  // `std::sort` does not keep the order of equivalent elements, so the list holds just one
  // unparsable address to make the result certain.
  std::sort(ips.begin(), ips.end(), [](const std::string& a, const std::string& b) { return lessIP(a, b); });
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.100", "192.168.1.9", "192.168.1.10", "192.168.1.200", "bogus"}));
}

TEST(FirmwareFilter, MatchesLowerCasedSubstringsOfAnyAlternative) {
  struct Case {
    std::string fwName;
    std::string fwVersion;
    std::string filter;
    bool matches;
  };
  // The filter is split at "|", and an alternative matches anywhere in "name version". Blanks
  // around an alternative are dropped: " tarko 1.2.7 " matches a text that has none at its ends.
  // "o 1" shows that a match may span the joining blank.
  const Case cases[] = {
      {"Tarko", "1.2.6", "", true},
      {"Tarko", "1.2.6", "Tarko 1.2.6", true},
      {"Tarko", "1.2.6-rc5", "Tarko 1.2.6", true},  // substring, not equality
      {"TARKO", "1.2.7", "pello 1.2.6| tarko 1.2.7 ", true},
      {"Pello", "1.2.6", "Tarko 1.2.6|Tarko 1.2.7", false},
      {"Tarko", "1.2.6", "tarko1.2.6", false},  // name and version are joined by one blank
      {"Tarko", "1.2.6", "o 1", true},
      {"Other", "9.9", "Tarko|", true},  // an empty alternative matches everything
      {"Other", "9.9", "|Tarko", true},
      {"", "", "Tarko", false},
      {"", "", " ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesFirmwareFilter(c.fwName, c.fwVersion, c.filter), c.matches)
        << '"' << c.fwName << ' ' << c.fwVersion << "\" against \"" << c.filter << '"';
  }
}

TEST(FirmwareFilter, FiltersRecordsKeepingTheirOrder) {
  const std::vector<DiscoveredASIC> records{
      {.IP = "10.0.0.1", .FwName = "Tarko", .FwVersion = "1.2.7"},
      {.IP = "10.0.0.2", .FwName = "Pello", .FwVersion = "1.2.6"},
      {.IP = "10.0.0.3", .FwName = "Tarko", .FwVersion = "1.2.6-rc4"},
      {.IP = "10.0.0.4", .FwName = "Stock", .FwVersion = "1.0"},
  };
  EXPECT_EQ(FilterByFirmware(records, ""), records);
  const auto kept = FilterByFirmware(records, "Tarko 1.2.6|tarko 1.2.7");
  std::vector<std::string> ips;
  for (const auto& r : kept) ips.push_back(r.IP);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
  EXPECT_TRUE(FilterByFirmware(records, "nothing matches").empty());
}

}  // namespace
}  // namespace talvane::miners
