// The miner inventory without any network: records enter through a merge that finds every
// known miner, so nothing is probed.
#include <algorithm>
#include <atomic>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "miners/asic_service.h"
#include "support/captured_log.h"
#include "support/miner_record.h"

namespace talvane::miners {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Fields not passed here take the defaults of `minerRecord`, which is where the "rig" hostname and
// "S19" model expected below come from.
DiscoveredASIC record(std::string ip, std::string mac, std::string build = "zelmar") {
  return testsupport::minerRecord(std::move(ip), std::move(mac), {.build = std::move(build)});
}

// The default set names the same build that `record()` gives its records, so a test that passes
// neither gets miners of a supported build. Every call builds a separate registry, so nothing
// carries over between tests or table cases.
std::unique_ptr<ASICService> makeService(std::vector<std::string> supported = {"zelmar"}) {
  return std::make_unique<ASICService>(ASICServiceOptions{.supportedBuildNames = std::move(supported)});
}

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged, or
// null when no row matches. The comparison is exact, so `mac` must be spelled as the listing
// spells it.
const MinerData* rowFor(const std::vector<MinerData>& rows, std::string_view mac) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const MinerData& r) { return r.MAC == mac; });
  return it == rows.end() ? nullptr : &*it;
}

TEST(SupportedBuildNames, AliasesAndNormalisation) {
  struct Case {
    std::vector<std::string> set;
    std::string name;
    bool supported;
  };
  // The long and the short name stand for each other whichever of them is configured. Only whole
  // names count: "tarko2" extends the alias and "tarkofirmware" cuts the long name short, so both
  // fail. An empty name stays unsupported even when the set holds an empty entry.
  const Case cases[] = {
      {{"tarkofirmwarecom"}, "tarkofirmwarecom", true},
      {{"tarkofirmwarecom"}, "tarko", true},
      {{"tarkofirmwarecom"}, "TARKO", true},
      {{"tarkofirmwarecom"}, "  tarko  ", true},
      {{"tarkofirmwarecom"}, "tarko2", false},
      {{"tarkofirmwarecom"}, "tarkofirmware", false},
      {{"tarko"}, "TarkoFirmwareCom", true},
      {{" Zelmar "}, "zelmar", true},
      {{"zelmar"}, "tarko", false},
      {{"", "zelmar"}, "", false},
      {{}, "zelmar", false},
  };
  for (const auto& c : cases) {
    auto service = makeService(c.set);
    EXPECT_EQ(service->isSupportedBuildName(c.name), c.supported) << "name '" << c.name << "'";
  }
}

TEST(SupportedBuildNames, ReplacedWhole) {
  auto service = makeService({"zelmar"});
  // The new set replaces the old one instead of joining it, so "zelmar" is lost. Case is folded
  // for this setter too, as "Other" answers to "other".
  service->SetSupportedBuildNames({"Other", "  "});
  EXPECT_FALSE(service->isSupportedBuildName("zelmar"));
  EXPECT_TRUE(service->isSupportedBuildName("other"));
}

TEST(MinerListing, CategoriesOfRows) {
  struct Case {
    const char* name;
    std::vector<std::string> supported;
    std::string build;
    bool managed;
    bool hasKey;
    std::string status;
    std::string buildName;
  };
  // An unsupported build outranks being managed, while a managed miner with no build name at all
  // still shows as "managed" with a blank name. Without management the same blank build is
  // "unsupported". Holding a key changes only `HasAgentKey`, never the status, and a supported
  // build keeps the spelling the miner reported, here "Tarko".
  const Case cases[] = {
      {"supported build", {"zelmar"}, "zelmar", false, false, "supported", "zelmar"},
      {"supported build with key", {"zelmar"}, "zelmar", false, true, "supported", "zelmar"},
      {"managed supported build", {"zelmar"}, "zelmar", true, false, "managed", "zelmar"},
      {"managed without build name", {}, "", true, false, "managed", ""},
      {"managed with unsupported build", {}, "zelmar", true, true, "unsupported", "unsupported"},
      {"unknown build, empty set", {}, "zelmar", false, false, "unsupported", "unsupported"},
      {"no build name, not managed", {"zelmar"}, "", false, false, "unsupported", "unsupported"},
      {"alias of a supported build", {"tarkofirmwarecom"}, "Tarko", false, false, "supported", "Tarko"},
      {"prefix of an alias", {"tarkofirmwarecom"}, "tarko-x", false, false, "unsupported", "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = makeService(c.supported);
    const std::string mac = "02:54:E6:A5:01:F1";
    service->SaveDiscoveredASICs({record("10.0.0.5", mac, c.build)}, false);
    if (c.managed) service->AddManagedMAC(mac, "10.0.0.5");
    if (c.hasKey) service->AddHasKeyMAC(mac, "10.0.0.5");
    const auto rows = service->GetDiscoveredMiners();
    // Fatal on purpose: the checks below index the first row, which would be undefined on an empty
    // listing.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].AsicStatus, c.status);
    EXPECT_EQ(rows[0].BuildName, c.buildName);
    EXPECT_EQ(rows[0].HasAgentKey, c.hasKey);
  }
}

TEST(MinerListing, RowDefaultsForSparseRecords) {
  auto service = makeService();
  // Model, platform, install type and hostname stay empty, so the row has to show the listing's
  // substitutes for them.
  DiscoveredASIC sparse;
  sparse.IP = "10.0.0.7";
  sparse.MAC = "AA:00:00:00:00:01";
  sparse.FwName = "Tarko";
  sparse.FwVersion = "1.2.6";
  DiscoveredASIC full = record("10.0.0.8", "AA:00:00:00:00:02");
  full.InstallType = "sd";
  service->SaveDiscoveredASICs({sparse, full}, false);

  const auto rows = service->GetDiscoveredMiners();
  ASSERT_EQ(rows.size(), 2u);
  const MinerData& a = rows[0];
  EXPECT_EQ(a.IP, "10.0.0.7");
  // The substitute hostname is built from the address, unlike the fixed "Unknown" and "discovered"
  // texts.
  EXPECT_EQ(a.Hostname, "asic-10.0.0.7");
  EXPECT_EQ(a.Model, "Unknown");
  EXPECT_EQ(a.Platform, "Unknown");
  EXPECT_EQ(a.InstallType, "discovered");
  EXPECT_EQ(a.Status, "discovered");
  // One firmware version feeds three row fields: the version, the selected version and the
  // firmware version itself.
  EXPECT_EQ(a.Version, "1.2.6");
  EXPECT_EQ(a.SelectedVersion, "1.2.6");
  EXPECT_EQ(a.FwVersion, "1.2.6");
  const MinerData& b = rows[1];
  EXPECT_EQ(b.Hostname, "rig");
  EXPECT_EQ(b.Model, "S19");
  EXPECT_EQ(b.InstallType, "sd");
  EXPECT_EQ(b.Status, "online");
  // The IDs are 1 and 2, but the test leaves open which row gets which, so callers should not read
  // address order into them.
  EXPECT_THAT((std::vector<int>{a.ID, b.ID}), UnorderedElementsAre(1, 2));
}

TEST(MinerListing, SortedByAddressWithUnparsableLast) {
  auto service = makeService();
  service->SaveDiscoveredASICs({record("192.168.1.10", "AA:00:00:00:00:01"), record("garbage", "AA:00:00:00:00:02"),
                                record("192.168.1.9", "AA:00:00:00:00:03"), record("10.0.0.200", "AA:00:00:00:00:04")},
                               false);
  const auto rows = service->GetDiscoveredMiners();
  std::vector<std::string> ips;
  for (const auto& r : rows) ips.push_back(r.IP);
  EXPECT_THAT(ips, ElementsAre("10.0.0.200", "192.168.1.9", "192.168.1.10", "garbage"));
}

TEST(MinerListing, RecordWithoutAddressUsesAddressBookOrIsLeftOut) {
  auto service = makeService();
  service->SaveDiscoveredASICs({record("", "AA:00:00:00:00:01"), record("", "AA:00:00:00:00:02")}, false);
  // The address arrives under a lower-case MAC and must still reach the record saved in upper
  // case. The second record has no address from either source, so it gets no row.
  service->AddManagedMAC("aa:00:00:00:00:01", "10.1.1.1");
  const auto rows = service->GetDiscoveredMiners();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].IP, "10.1.1.1");
  EXPECT_EQ(rows[0].MAC, "AA:00:00:00:00:01");
}

TEST(MinerListing, EmptyRegistryListsNull) {
  auto service = makeService();
  EXPECT_THAT(service->GetDiscoveredMiners(), IsEmpty());
  // Both sides are parsed, so only the content counts here: an empty listing is null, not an empty
  // array.
  EXPECT_EQ(nlohmann::json::parse(serializeMinersResponse(service->GetDiscoveredMiners())),
            nlohmann::json::parse(R"({"miners":null})"));
}

// Counts notifications; the service's destructor waits for them, so counts read after it are final.
struct Notifications {
  // Atomic because the callback may run on another thread than the test's.
  std::atomic<int> count{0};
  // The callback keeps a pointer to this object, so a `Notifications` must outlive the service it
  // is attached to. The tests declare it before the block that holds the service.
  void attach(ASICService& service) {
    service.SetOnManagedChanged([this] { count.fetch_add(1); });
  }
};

TEST(ManagedList, AddingTwiceKeepsOneEntryNotifiesOnceAndUpdatesAddress) {
  Notifications notified;
  {
    auto service = makeService();
    notified.attach(*service);
    service->AddManagedMAC("02:54:e6:a5:01:f1", "10.0.0.1");
    service->AddManagedMAC("02:54:E6:A5:01:F1", "10.0.0.2");
    EXPECT_THAT(service->GetTrulyManagedMACs(), ElementsAre("02:54:E6:A5:01:F1"));
    EXPECT_EQ(service->GetIPByMAC("02:54:E6:A5:01:F1"), "10.0.0.2");
    EXPECT_TRUE(service->isManagedMAC("02:54:e6:a5:01:f1"));

    service->RemoveManagedMAC("02:54:e6:a5:01:f1");
    service->RemoveManagedMAC("02:54:e6:a5:01:f1");  // nothing left to remove: no notification
    EXPECT_FALSE(service->isManagedMAC("02:54:E6:A5:01:F1"));
    EXPECT_EQ(service->GetIPByMAC("02:54:E6:A5:01:F1"), "10.0.0.2") << "the address book entry stays";
  }
  // One for the first add and one for the first removal. The count is read after the block because
  // the service is destroyed there.
  EXPECT_EQ(notified.count.load(), 2);
}

TEST(ManagedList, CallbackMayCallBackIntoTheRegistry) {
  // Starts at -1 so that a callback that never ran differs from one that saw an empty list.
  std::atomic<int> seen{-1};
  {
    auto service = makeService();
    ASICService* raw = service.get();
    // The callback calls a getter of the same service, so it can finish only if the service is not
    // holding a lock that the getter needs. Seeing a size of 1 also shows that the entry is in the
    // list before the notification goes out.
    service->SetOnManagedChanged([raw, &seen] { seen = static_cast<int>(raw->GetTrulyManagedMACs().size()); });
    service->AddManagedMAC("AA:00:00:00:00:01", "10.0.0.1");
  }
  EXPECT_EQ(seen.load(), 1);
}

TEST(ManagedList, FarmSyncKeepsOnlyKnownMiners) {
  Notifications notified;
  talvane::testsupport::captureLog();
  {
    auto service = makeService();
    notified.attach(*service);
    service->SaveDiscoveredASICs({record("10.0.0.3", "AA:00:00:00:00:03")}, false);
    service->AddManagedMAC("AA:00:00:00:00:01", "10.0.0.1");

    // A listed MAC is kept only if the registry already knows it: the one ending in 03 through its
    // saved record, the one ending in 01 through the managed add. The one ending in 99 is unknown
    // and is dropped. The result follows the farm's order, not the order of arrival.
    service->SyncManagedFromFarm({"aa:00:00:00:00:03", "AA:00:00:00:00:01", "AA:00:00:00:00:99"});
    EXPECT_THAT(service->GetTrulyManagedMACs(), ElementsAre("AA:00:00:00:00:03", "AA:00:00:00:00:01"));
    // The same members in another order are no change.
    service->SyncManagedFromFarm({"AA:00:00:00:00:01", "AA:00:00:00:00:03"});
    EXPECT_THAT(service->GetTrulyManagedMACs(), ElementsAre("AA:00:00:00:00:01", "AA:00:00:00:00:03"));
  }
  const std::string log = talvane::testsupport::capturedLog();
  // The log line is written for each sync, even when the members stay the same, while the
  // notification needs a change of members. Hence two lines here, but no notification for the
  // second sync.
  EXPECT_THAT(log, HasSubstr("Monitoring list updated: 1 → 2 miner(s)"));
  EXPECT_THAT(log, HasSubstr("Monitoring list updated: 2 → 2 miner(s)"));
  EXPECT_EQ(notified.count.load(), 2);  // the add and the first sync
}

TEST(HasKeyList, LookupsAcceptUnderscoresAndSyncDropsAddressesOfLostKeys) {
  Notifications notified;
  {
    auto service = makeService();
    notified.attach(*service);
    // Adding a has-key MAC does not notify, which is why the three notifications counted at the
    // end include neither of these two adds.
    service->AddHasKeyMAC("02_54_e6_a5_01_f1", "10.0.0.1");
    service->AddHasKeyMAC("AA:00:00:00:00:02", "10.0.0.2");
    service->AddManagedMAC("AA:00:00:00:00:02", "10.0.0.2");
    EXPECT_EQ(service->GetIPByMAC("02_54_e6_a5_01_f1"), "10.0.0.1");
    EXPECT_EQ(service->GetIPByMAC("02:54:E6:A5:01:F1"), "10.0.0.1");
    // Managed MACs come first, then those that only hold a key. The MAC that is in both lists
    // appears once.
    EXPECT_THAT(service->GetManagedMACs(), ElementsAre("AA:00:00:00:00:02", "02:54:E6:A5:01:F1"));

    // Neither MAC was verified this time: the managed one keeps its address.
    service->SyncHasKeyFromScan({});
    // A MAC without a known address gives an empty string. This one lost its address with its key,
    // as nothing else held it.
    EXPECT_EQ(service->GetIPByMAC("02:54:E6:A5:01:F1"), "");
    EXPECT_EQ(service->GetIPByMAC("AA:00:00:00:00:02"), "10.0.0.2");
    EXPECT_THAT(service->GetManagedMACs(), ElementsAre("AA:00:00:00:00:02"));

    // Two spellings of one MAC in a single scan result make one entry.
    service->SyncHasKeyFromScan({"aa_00_00_00_00_02", "AA:00:00:00:00:02"});
    EXPECT_THAT(service->GetManagedMACs(), ElementsAre("AA:00:00:00:00:02"));
    service->SyncHasKeyFromScan({"AA:00:00:00:00:02"});  // unchanged: no notification
  }
  // The managed add, the sync that emptied the list, the sync that refilled it.
  EXPECT_EQ(notified.count.load(), 3);
}

// Requests, the farm list and the miners spell one MAC in several ways; whatever the
// spelling, every registry call that names a miner finds the one it holds.
TEST(MacNormalisation, EverySpellingNamesTheSameMiner) {
  const std::string canonical = "02:54:E6:A5:01:F1";
  const std::string ip = "10.0.0.1";
  struct Case {
    std::string spelling;
    std::string normalised;
  };
  const Case cases[] = {
      {"02:54:E6:A5:01:F1", canonical},
      {"02:54:e6:a5:01:f1", canonical},
      {"02_54_e6_a5_01_f1", canonical},
      {"02_54_E6:a5_01:F1", canonical},
      {"  02:54:e6:a5:01:f1\t", canonical},
      {" 02_54_E6_A5_01_F1 \n", canonical},
      // Other separators and inner blanks are not guessed at: they name another miner.
      {"02-54-e6-a5-01-f1", "02-54-E6-A5-01-F1"},
      {"02:54: e6:a5:01:f1", "02:54: E6:A5:01:F1"},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.spelling + "'");
    EXPECT_EQ(normalizeMAC(c.spelling), c.normalised);
    // Decides what every check below expects: true for the first six spellings, false for the last
    // three.
    const bool same = c.normalised == canonical;

    auto service = makeService();
    // The miner is known both by record and as managed, so a spelling that fails to find it fails
    // through either route.
    service->SaveDiscoveredASICs({record(ip, canonical)}, false);
    service->AddManagedMAC(canonical, ip);
    EXPECT_EQ(service->GetIPByMAC(c.spelling), same ? ip : "");
    EXPECT_EQ(service->isManagedMAC(c.spelling), same);

    // A spelling that names another miner is unknown to the registry, so this sync empties the
    // managed list.
    service->SyncManagedFromFarm({c.spelling});
    EXPECT_EQ(service->GetTrulyManagedMACs(), same ? std::vector<std::string>{canonical} : std::vector<std::string>{});

    // Puts the miner back for the cases where the sync above removed it; in the others it is a
    // repeat without effect.
    service->AddManagedMAC(canonical, ip);
    service->AddManagedMAC(c.spelling, ip);  // the same miner again, or another one
    EXPECT_EQ(service->GetTrulyManagedMACs().size(), same ? 1u : 2u);
    service->RemoveManagedMAC(c.spelling);
    EXPECT_EQ(service->isManagedMAC(canonical), !same);

    // A record saved under any spelling is found under the canonical one.
    if (same) {
      // A new service without any managed add, so the address can come only from the saved record.
      // With neither management nor key, the miner also falls into the monitor-only set.
      auto fresh = makeService();
      fresh->SaveDiscoveredASICs({record(ip, c.spelling)}, false);
      EXPECT_EQ(fresh->GetIPByMAC(canonical), ip);
      EXPECT_THAT(fresh->GetMonitorOnlyASICs(), ElementsAre(std::pair<const std::string, std::string>{canonical, ip}));
    }
  }
}

TEST(Views, StatsAndMonitorOnlySetsSplitTheMiners) {
  auto service = makeService();
  service->SaveDiscoveredASICs({record("10.0.0.1", "AA:00:00:00:00:01"), record("10.0.0.2", "AA:00:00:00:00:02"),
                                record("10.0.0.3", "AA:00:00:00:00:03"), record("", "AA:00:00:00:00:04")},
                               false);
  service->AddManagedMAC("AA:00:00:00:00:01", "10.0.0.11");
  service->AddHasKeyMAC("AA:00:00:00:00:02", "10.0.0.12");
  service->AddManagedMAC("AA:00:00:00:00:09", "");  // managed, but no address anywhere

  using Map = std::map<std::string, std::string>;
  // The addresses given with the adds, ending in 11 and 12, win over those in the records, ending
  // in 1 and 2. A managed miner or a key holder belongs here, the rest are monitor-only, and a
  // miner without an address is in neither map.
  EXPECT_EQ(service->GetASICsForStatsCollection(),
            (Map{{"AA:00:00:00:00:01", "10.0.0.11"}, {"AA:00:00:00:00:02", "10.0.0.12"}}));
  EXPECT_EQ(service->GetMonitorOnlyASICs(), (Map{{"AA:00:00:00:00:03", "10.0.0.3"}}));
}

TEST(ClearAllMiners, EmptiesEverythingAndLogsCounts) {
  Notifications notified;
  talvane::testsupport::captureLog();
  {
    auto service = makeService();
    notified.attach(*service);
    service->SaveDiscoveredASICs({record("10.0.0.1", "AA:00:00:00:00:01"), record("10.0.0.2", "AA:00:00:00:00:02")},
                                 false);
    service->AddManagedMAC("AA:00:00:00:00:01", "10.0.0.1");
    service->AddHasKeyMAC("AA:00:00:00:00:03", "10.0.0.3");
    service->ClearAllMiners();
    EXPECT_THAT(service->GetDiscoveredMiners(), IsEmpty());
    EXPECT_THAT(service->GetManagedMACs(), IsEmpty());
    EXPECT_EQ(service->GetIPByMAC("AA:00:00:00:00:01"), "");
    service->ClearAllMiners();  // nothing left: no notification
  }
  const std::string log = talvane::testsupport::capturedLog();
  // The two macToIP entries come from the two adds, for the MACs ending in 01 and 03. Saving
  // records adds none, otherwise the MAC ending in 02 would make it three.
  EXPECT_THAT(log, HasSubstr("🧹 Cleared all miners: 1 managed, 1 hasKey, 2 discovered, 2 macToIP entries"));
  EXPECT_THAT(log, HasSubstr("🧹 Cleared all miners: 0 managed, 0 hasKey, 0 discovered, 0 macToIP entries"));
  EXPECT_EQ(notified.count.load(), 2);  // the add and the first clear
}

TEST(Merge, MovedMinerIsReplacedAndLaterDuplicateWins) {
  auto service = makeService();
  service->SaveDiscoveredASICs({record("10.0.0.1", "aa:00:00:00:00:01")}, false);
  DiscoveredASIC moved = record("10.0.0.9", "AA:00:00:00:00:01");
  DiscoveredASIC movedAgain = moved;
  movedAgain.IP = "10.0.0.10";
  movedAgain.FwVersion = "2.5.0";
  service->SaveDiscoveredASICs({moved, movedAgain}, false);
  const auto rows = service->GetDiscoveredMiners();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MAC, "AA:00:00:00:00:01");
  EXPECT_EQ(rows[0].IP, "10.0.0.10");
  EXPECT_EQ(rows[0].Version, "2.5.0");
  EXPECT_EQ(service->GetIPByMAC("AA:00:00:00:00:01"), "10.0.0.10");
  EXPECT_NE(rowFor(rows, "AA:00:00:00:00:01"), nullptr);
}

}  // namespace
}  // namespace talvane::miners
