/*
 * Checks how a comma-separated scan list turns into IPv4 addresses, from splitting the text and
 * parsing single addresses to expanding prefixes and dashed ranges. ParseNetworks only splits; its
 * entries go on to expansion, where bad ones are refused with a message. checkScanNetworks is run
 * beside expandNetworks on the same text so that the two cannot drift apart. Error messages are
 * compared whole, so rewording one breaks a test.
 */
#include "net/address_ranges.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvane::net {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseNetworks, SplitsTrimsAndFallsBackToDefaults) {
  struct Case {
    std::string text;
    Strings want;
  };
  // Empty text yields the two default networks, while text holding only blanks or commas yields an
  // empty list. Pieces are trimmed and empty ones dropped, but their content is not checked at
  // this stage.
  const Case cases[] = {
      {"", {"192.168.0.0/24", "192.168.1.0/24"}},
      {" , ,, ", {}},
      {"   ", {}},
      {" 10.0.0.0/24 ,192.168.1.5-10,,", {"10.0.0.0/24", "192.168.1.5-10"}},
      {"not validated here", {"not validated here"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNetworks(c.text), c.want) << "text: \"" << c.text << '"';
}

TEST(AddressText, ParsesIPv4Strictly) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"1.2.3.4", 0x01020304},      {"0.0.0.0", 0},           {"255.255.255.255", 0xFFFFFFFF},
      {"01.2.3.4", std::nullopt},   {"256.1.1.1", std::nullopt}, {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},   {"1.2.3.4.5", std::nullopt}, {"", std::nullopt},
      {" 1.2.3.4", std::nullopt},   {"1234.1.1.1", std::nullopt}, {"1..2.3", std::nullopt},
      {"1.2.3.-4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIPv4(c.text), c.want) << c.text;
  EXPECT_EQ(formatIPv4(0x0A00FF07), "10.0.255.7");
  EXPECT_EQ(formatIPv4(0xFFFFFFFF), "255.255.255.255");
}

TEST(AddressText, ParsesIPv6AndMapsIPv4) {
  // IPBytes starts zero-filled, so a short list sets the leading bytes and leaves the rest zero:
  // {0, 1} is the 16-byte form of "1::".
  const auto bytes = [](std::initializer_list<int> values) {
    IPBytes b{};
    int i = 0;
    for (int v : values) b[i++] = static_cast<std::uint8_t>(v);
    return b;
  };
  struct Case {
    std::string text;
    std::optional<IPBytes> want;
  };
  // Bare IPv4 text and its ::ffff: form give the same 16 bytes. The refused forms include a second
  // "::", a group of more than four digits, a zone suffix and a port.
  const Case cases[] = {
      {"::", IPBytes{}},
      {"::1", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"fe80::1:2", bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2})},
      {"1:2:3:4:5:6:7:8", bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
      {"1::", bytes({0, 1})},
      {"::ffff:1.2.3.4", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4})},
      {"64:ff9b::1.2.3.4", bytes({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})},
      {"1.2.3.4", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4})},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"1:2", std::nullopt},
      {":1", std::nullopt},
      {"1:", std::nullopt},
      {"1:::2", std::nullopt},
      {"1::2:3:4:5:6:7:8", std::nullopt},  // "::" standing for no group
      {"fe80::1%eth0", std::nullopt},
      {"1.2.3.4:5", std::nullopt},
      {"::1.2.3", std::nullopt},
      {"miner", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIP(c.text), c.want) << c.text;

  // Only the ::ffff: prefix marks a mapped IPv4 address; with zeros in that place the same last
  // four bytes are plain IPv6 and asIPv4 returns nothing. The dereference needs text that parseIP
  // accepts.
  EXPECT_EQ(asIPv4(*parseIP("::ffff:10.1.2.3")), 0x0A010203u);
  EXPECT_EQ(asIPv4(*parseIP("::10.1.2.3")), std::nullopt);
}

// Every produced list must be ascending and free of .0/.255 addresses.
void expectWellFormed(const Strings& list, const std::string& entry) {
  std::optional<std::uint32_t> previous;
  for (const auto& text : list) {
    const auto value = parseIPv4(text);
    // Fatal because the next lines dereference the value. In a helper, ASSERT returns from the
    // helper only, so the calling test carries on with its other checks.
    ASSERT_TRUE(value) << entry << ": " << text;
    EXPECT_NE(*value & 0xFF, 0u) << entry << ": " << text;
    EXPECT_NE(*value & 0xFF, 255u) << entry << ": " << text;
    if (previous) {
      ASSERT_LT(*previous, *value) << entry << ": " << text;
    }
    previous = value;
  }
}

TEST(GetIPsFromCIDR, ExpandsPrefixesRangesAndSingles) {
  struct Case {
    std::string entry;
    std::size_t count;
    std::string first;  // "" when the list is empty
    std::string last;
    Strings absent;  // addresses inside the span that must be left out
  };
  const Case cases[] = {
      {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254", {"192.168.1.0", "192.168.1.255"}},
      {"10.0.0.0/23", 508, "10.0.0.1", "10.0.1.254", {"10.0.0.255", "10.0.1.0"}},
      {"10.0.0.77/24", 254, "10.0.0.1", "10.0.0.254", {}},  // host bits are masked off
      {"10.0.0.7/32", 1, "10.0.0.7", "10.0.0.7", {}},
      {"10.0.0.0/32", 0, "", "", {}},
      {"10.0.0.255/32", 0, "", "", {}},
      {"10.0.0.254/31", 1, "10.0.0.254", "10.0.0.254", {"10.0.0.255"}},
      {"10.1.0.0/16", 65024, "10.1.0.1", "10.1.255.254", {"10.1.7.0", "10.1.7.255"}},
      {"255.255.255.0/24", 254, "255.255.255.1", "255.255.255.254", {}},
      {"192.168.1.10-20", 11, "192.168.1.10", "192.168.1.20", {}},
      {"192.168.1.0-255", 254, "192.168.1.1", "192.168.1.254", {}},
      {"192.168.1.0-20", 20, "192.168.1.1", "192.168.1.20", {}},
      {"192.168.1.7-7", 1, "192.168.1.7", "192.168.1.7", {}},
      {" 192.168.1.10 - 192.168.1.12 ", 3, "192.168.1.10", "192.168.1.12", {}},
      {"192.168.1.250-192.168.2.5", 10, "192.168.1.250", "192.168.2.5", {"192.168.1.255", "192.168.2.0"}},
      {"10.0.0.1-10.1.0.0", 65024, "10.0.0.1", "10.0.255.254", {"10.1.0.0"}},
      {"10.0.0.1-10.1.2.4", 65536, "10.0.0.1", "10.1.2.4", {}},  // exactly the limit
      {"255.255.255.250-255.255.255.255", 5, "255.255.255.250", "255.255.255.254", {}},
      {"::ffff:10.0.0.1-3", 3, "10.0.0.1", "10.0.0.3", {}},  // an IPv4-mapped start is IPv4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto got = GetIPsFromCIDR(c.entry);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), c.count);
    expectWellFormed(*got, c.entry);
    if (c.count > 0) {
      EXPECT_EQ(got->front(), c.first);
      EXPECT_EQ(got->back(), c.last);
    }
    for (const auto& a : c.absent) EXPECT_EQ(std::find(got->begin(), got->end(), a), got->end()) << a;
  }
}

TEST(GetIPsFromCIDR, CrossingAnOctetBoundaryListsExactlyTheUsableAddresses) {
  const auto got = GetIPsFromCIDR("192.168.1.250-192.168.2.5");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Strings{"192.168.1.250", "192.168.1.251", "192.168.1.252", "192.168.1.253", "192.168.1.254",
                           "192.168.2.1", "192.168.2.2", "192.168.2.3", "192.168.2.4", "192.168.2.5"}));
}

TEST(GetIPsFromCIDR, PassesEntriesWithoutDashOrSlashThroughUnchanged) {
  for (const std::string entry : {"192.168.1.5", "192.168.1.0", "miner.local", "fe80::1", "anything at all"}) {
    const auto got = GetIPsFromCIDR(entry);
    ASSERT_TRUE(got) << entry;
    EXPECT_EQ(*got, Strings{entry});
  }
}

TEST(GetIPsFromCIDR, RefusesBadEntriesWithTheirMessages) {
  struct Case {
    std::string entry;
    std::string message;
  };
  const Case cases[] = {
      {"192.168.1.20-10", "start IP 192.168.1.20 is greater than end IP 192.168.1.10"},
      {"192.168.2.1-192.168.1.9", "start IP 192.168.2.1 is greater than end IP 192.168.1.9"},
      {"192.168.1.1-256", "invalid end octet: 256 (must be 0-255)"},
      {"192.168.1.1-x", "invalid end octet: x (must be 0-255)"},
      {"192.168.1.1-", "invalid end octet:  (must be 0-255)"},
      {"1.2.3.4-5-6", "invalid range format: 1.2.3.4-5-6 (expected format: 192.168.0.1-255)"},
      {"my-miner", "invalid start IP: my"},
      {"010.0.0.1-5", "invalid start IP: 010.0.0.1"},
      {"10.0.0.1-1.2.3", "invalid end IP: 1.2.3"},
      {"fe80::1-5", "only IPv4 ranges are supported: fe80::1"},
      {"10.0.0.1-::1.2.3.4", "only IPv4 ranges are supported: ::1.2.3.4"},
      {"10.0.0.0-10.2.0.0", "range too large (>65536 addresses): 10.0.0.0-10.2.0.0"},
      {"10.0.0.1-10.1.2.5", "range too large (>65536 addresses): 10.0.0.1-10.1.2.5"},
      {"0.0.0.1-255.255.255.255", "range too large (>65536 addresses): 0.0.0.1-255.255.255.255"},
      {"10.0.0.0/33", "invalid CIDR: invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0/24", "invalid CIDR: invalid CIDR address: 10.0.0/24"},
      {"10.0.0.0/x", "invalid CIDR: invalid CIDR address: 10.0.0.0/x"},
      {"10.0.0.0/", "invalid CIDR: invalid CIDR address: 10.0.0.0/"},
      {"10.0.0.0/24/8", "invalid CIDR: invalid CIDR address: 10.0.0.0/24/8"},
      {"10.0.0.0/15", "CIDR too large (>65536 addresses): 10.0.0.0/15"},
      {"0.0.0.0/0", "CIDR too large (>65536 addresses): 0.0.0.0/0"},
      {"fd00::/120", "only IPv4 ranges are supported: fd00::/120"},
      {"::ffff:10.0.0.0/120", "only IPv4 ranges are supported: ::ffff:10.0.0.0/120"},
      {"fd00::/129", "invalid CIDR: invalid CIDR address: fd00::/129"},
  };
  for (const auto& c : cases) {
    const auto got = GetIPsFromCIDR(c.entry);
    ASSERT_FALSE(got) << c.entry << " gave " << got->size() << " addresses";
    EXPECT_EQ(got.error().message, c.message) << c.entry;
  }
}

// The settings check and the sweep read a list through the same expansion: a list is accepted
// exactly when the sweep would use every entry of it and find at least one address.
TEST(CheckScanNetworks, RefusesWhatTheSweepWouldSkipWithTheSweepsReason) {
  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1/32", ""},
      {" 127.0.0.0/24 , 127.0.1.5-9 ,127.0.2.7 ", ""},
      {"10.0.0.0/16", ""},
      {"10.0.0.0/8", "CIDR too large (>65536 addresses): 10.0.0.0/8"},
      {"127.0.0.1/32, 10.0.0.0/8", "CIDR too large (>65536 addresses): 10.0.0.0/8"},
      {"127.0.0.1/32,1.2.3.4-5-6,10.0.0.0/8", "invalid range format: 1.2.3.4-5-6 (expected format: 192.168.0.1-255)"},
      {"127.0.0.1/32, 192.168.1.20-10", "start IP 192.168.1.20 is greater than end IP 192.168.1.10"},
      {"fd00::/120", "only IPv4 ranges are supported: fd00::/120"},
      {"127.0.0.1/33", "invalid CIDR: invalid CIDR address: 127.0.0.1/33"},
      {",, ,", std::string(kNoAddressesToScan)},
      {"10.0.0.0/32", std::string(kNoAddressesToScan)},  // expands, but to nothing
  };
  for (const auto& c : cases) {
    const auto checked = checkScanNetworks(c.text);
    // what the sweep does with the same list
    std::size_t addresses = 0;
    std::vector<std::string> skipped;
    // The first callback receives the addresses of an entry that expands, the second a refused
    // entry together with its error. The checks below read what both have gathered once
    // expandNetworks returns.
    expandNetworks(
        ParseNetworks(c.text), [&](std::vector<std::string>&& list) { addresses += list.size(); },
        [&](const std::string& entry, const Error& error) { skipped.push_back(entry + ": " + error.message); });
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.text << ": " << checked.error().message;
      EXPECT_TRUE(skipped.empty()) << c.text;
      EXPECT_GT(addresses, 0u) << c.text;
    } else {
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error().message, c.refusal) << c.text;
      EXPECT_TRUE(!skipped.empty() || addresses == 0) << c.text;
    }
  }
}

TEST(RefusedEntryNotes, EachRefusedEntryOnceUntilTheListChanges) {
  RefusedEntryNotes notes;
  const std::vector<std::string> list = {"127.0.0.1/32", "10.0.0.0/8", "1-2-3"};
  // The answer is true the first time an entry is refused under a given list, so two different
  // entries each get their own true.
  EXPECT_TRUE(notes.firstRefusal(list, "10.0.0.0/8"));
  EXPECT_TRUE(notes.firstRefusal(list, "1-2-3"));
  EXPECT_FALSE(notes.firstRefusal(list, "10.0.0.0/8"));  // the next periodic sweep
  EXPECT_FALSE(notes.firstRefusal(list, "1-2-3"));
  const std::vector<std::string> changed = {"10.0.0.0/8"};
  // This entry was already noted under the old list; true here shows that passing a different list
  // clears the notes.
  EXPECT_TRUE(notes.firstRefusal(changed, "10.0.0.0/8"));
  EXPECT_FALSE(notes.firstRefusal(changed, "10.0.0.0/8"));
}

}  // namespace
}  // namespace talvane::net
