// The serialised listing is kept between changes of the registry: every kind of change must
// make the next listing show it, and an unchanged registry must hand out the same bytes.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "miners/asic_service.h"
#include "support/miner_record.h"

namespace talvane::miners {
namespace {

// Callers that leave out the version all get 2.4.1, so two calls with the same address and MAC
// describe an unchanged miner.
DiscoveredASIC record(std::string ip, std::string mac, std::string version = "2.4.1") {
  return testsupport::minerRecord(std::move(ip), std::move(mac), {.version = std::move(version)});
}

constexpr const char* kA = "02:54:00:00:00:0A";
constexpr const char* kB = "02:54:00:00:00:0B";
constexpr const char* kC = "02:54:00:00:00:0C";

// The steps build on each other: each starts from the registry the one before it left, and each
// must alter the listing. Reordering or removing one can leave a later step with nothing to
// change; removing a managed miner, for instance, needs the step that made it managed.
TEST(MinerListingCache, EveryChangeShowsInTheNextListing) {
  ASICService service(ASICServiceOptions{.supportedBuildNames = {"zelmar"}});
  service.SaveDiscoveredASICs({record("10.0.0.10", kA), record("10.0.0.9", kB)}, false);

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // Building the table changes nothing. The lambdas hold the service by reference and run one at a
  // time in the loop below.
  const Step steps[] = {
      // Each merge finds every known miner, so nothing is probed.
      {"a new miner is found",
       [&] {
         service.SaveDiscoveredASICs({record("10.0.0.10", kA), record("10.0.0.9", kB), record("10.0.0.11", kC)}, false);
       }},
      {"a miner reports a new version",
       [&] {
         // Differs from the step before only in the version of kA, 2.4.1 to 2.5.0, so that field
         // alone has to refresh the listing.
         service.SaveDiscoveredASICs({record("10.0.0.10", kA, "2.5.0"), record("10.0.0.9", kB), record("10.0.0.11", kC)},
                                     false);
       }},
      {"a miner moves",
       [&] {
         service.SaveDiscoveredASICs({record("10.0.0.10", kA, "2.5.0"), record("10.0.0.9", kB), record("10.0.0.12", kC)},
                                     false);
       }},
      {"a miner becomes managed", [&] { service.AddManagedMAC(kA, "10.0.0.10"); }},
      {"a managed miner is removed", [&] { service.RemoveManagedMAC(kA); }},
      {"the key is found on a miner", [&] { service.AddHasKeyMAC(kB, "10.0.0.9"); }},
      {"the key list is rebuilt", [&] { service.SyncHasKeyFromScan({}); }},
      {"the farm's list arrives", [&] { service.SyncManagedFromFarm({kB}); }},
      {"the supported builds change", [&] { service.SetSupportedBuildNames({}); }},
      {"a manual scan prunes", [&] { service.SaveDiscoveredASICs({record("10.0.0.9", kB)}, true); }},
      {"the ranges change", [&] { service.ClearAllMiners(); }},
  };

  auto previous = service.getMinersListing();
  // Checks the starting point against a fresh serialisation. The loop's comparisons with previous
  // mean little if this one is wrong.
  ASSERT_EQ(previous->json, serializeMinersResponse(service.GetDiscoveredMiners()));
  // Compares the two handles and not their text, so a listing built anew with equal content would
  // fail.
  EXPECT_EQ(service.getMinersListing(), previous) << "an unchanged registry shares the bytes it already made";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const auto listing = service.getMinersListing();
    const auto rows = service.GetDiscoveredMiners();
    // Both comparisons are needed. This one catches a stale listing or a step without effect, and
    // the next one catches a listing that changed to the wrong content.
    EXPECT_NE(listing->json, previous->json);
    EXPECT_EQ(listing->json, serializeMinersResponse(rows));
    EXPECT_EQ(listing->rows, rows.size());
    previous = listing;
  }
  // With no miners left the member is null and not an empty array, so readers of the listing have
  // to accept both forms.
  EXPECT_EQ(previous->json, R"({"miners":null})");
}

TEST(MinerListingCache, IdsFollowTheAddressOrder) {
  ASICService service(ASICServiceOptions{.supportedBuildNames = {"zelmar"}});
  std::vector<DiscoveredASIC> found;
  // Adds the miners from the highest address down, so insertion order cannot pass for address
  // order. The last part of the MAC runs from 50 down to 11 and therefore has two digits
  // throughout.
  for (int i = 40; i >= 1; --i)
    found.push_back(record("10.0.1." + std::to_string(i), "02:54:00:00:01:" + std::to_string(10 + i)));
  service.SaveDiscoveredASICs(found, false);
  const auto body = nlohmann::json::parse(service.getMinersListing()->json);
  ASSERT_EQ(body["miners"].size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(body["miners"][i]["id"], i + 1);
    EXPECT_EQ(body["miners"][i]["ip"], "10.0.1." + std::to_string(i + 1));
  }
}

// Readers that race a writer each get a complete listing of one state or the other, and once
// the writer is done every reader sees its last change.
TEST(MinerListingCache, ReadersRacingAWriterSeeWholeListings) {
  ASICService service(ASICServiceOptions{.supportedBuildNames = {"zelmar"}});
  constexpr int kVersions = 200;
  std::atomic<bool> done{false};
  // Readers only count what they find, and the main thread checks the total once they have been
  // joined.
  std::atomic<int> broken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto listing = service.getMinersListing();
        // The last argument turns parse exceptions off, so bad text gives a discarded value. An
        // exception leaving a thread's function would end the whole program.
        const auto body = nlohmann::json::parse(listing->json, nullptr, false);
        // A null list is valid, because a reader may run before the first save. Otherwise the
        // array in the text must have as many entries as the row count stored with it, which fails
        // if text and count come from different states.
        if (body.is_discarded() || (!body["miners"].is_null() && body["miners"].size() != listing->rows)) ++broken;
      }
    });
  }
  // Each pass changes only the version of kA, from 1.0 up to 1.199, so every save gives the
  // readers a new listing to race with.
  for (int v = 0; v < kVersions; ++v)
    service.SaveDiscoveredASICs({record("10.0.0.1", kA, "1." + std::to_string(v)), record("10.0.0.2", kB)}, true);
  // Set after the last save so that the readers keep going through all the changes. They must be
  // joined before the test ends, since they use the service and the counters by reference.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(broken.load(), 0);
  const auto last = nlohmann::json::parse(service.getMinersListing()->json);
  // The first entry is kA, which has the lower address. Its version must be 1.199, the last one
  // written.
  EXPECT_EQ(last["miners"][0]["fw_version"], "1." + std::to_string(kVersions - 1));
}

}  // namespace
}  // namespace talvane::miners
