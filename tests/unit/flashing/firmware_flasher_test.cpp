/*
 * Runs whole install and update batches on simulated miners and compares three records of each:
 * the returned outcome, the events a recording reporter collected, and what the miners say they
 * received. Faults and miner behaviour are set before the batch starts, because runInstallBatch
 * and runUpdateBatch return only when the batch is over. Files come from a fake HTTP source;
 * updates find theirs through a mock catalog API, whose certificate must be in the environment
 * before the HTTP client is made. Small table tests cover the parallel limit, the final status and
 * the version comparison.
 */
#include "flashing/firmware_flasher.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/firmware_source.h"
#include "fakes/miner_farm.h"
#include "fakes/mock_firmware_api.h"
#include "fakes/mock_monitoring_api.h"
#include "flashing/flash_tracker.h"

namespace talvane::flashing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Fault;
using fakes::FaultSpec;
using fakes::MinerHandle;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr const char* kAgentKey = "agent-flash-key-73";
constexpr const char* kPassword = "rovan";
// Faults use this prefix so that only uploads fail while the miner's other requests are answered.
// The stop test also counts requests to it to know that an upload has begun.
constexpr const char* kUploadPath = "/api/v1/firmware/update";

// The mock API's certificate must be trusted before the client that fetches the catalog is made.
fakes::MockMonitoringApi& monitoringApi() {
  // Made on the first call and shared by all tests of the process. It is not deleted, so its
  // address and certificate file stay valid until the process ends.
  static auto* api = [] {
    // Port 0 lets the system pick a free port, so the address has to be asked for with baseUrl()
    // and cannot be written into a test.
    auto* made = new fakes::MockMonitoringApi({.host = "127.73.255.254", .port = 0});
    ::setenv("SSL_CERT_FILE", made->certFile().c_str(), 1);
    return made;
  }();
  return *api;
}

// A fixed seed repeats the same bytes on every run. The tests use different seeds, so the hash of
// an upload tells which file a miner was sent.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// Every report of a batch, in the order it was made.
class RecordingReporter final : public MinerProgressReporter {
 public:
  // One flat record serves all the callbacks. The kind tells which of the other fields mean
  // something; those that do not apply keep their empty defaults.
  struct Event {
    std::string mac;
    std::string kind;   // stage, progress, ip, error, success, versions
    std::string stage;  // stage and progress
    double fraction = 0;
    std::string code;    // error
    std::string detail;  // error: the cause; ip: the address
    std::string before;  // versions
    std::string after;   // versions
  };

  // This and the other callbacks only pass a record to add(), which does the locking, because
  // miners flashed in parallel may report at the same time.
  void OnError(const std::string& mac, const std::string& code, const std::string& detail) override {
    add({.mac = mac, .kind = "error", .code = code, .detail = detail});
  }
  void OnIP(const std::string& mac, const std::string& ip) override { add({.mac = mac, .kind = "ip", .detail = ip}); }
  void OnProgress(const std::string& mac, const std::string& stage, double fraction) override {
    add({.mac = mac, .kind = "progress", .stage = stage, .fraction = fraction});
  }
  void OnStage(const std::string& mac, const std::string& stage) override {
    add({.mac = mac, .kind = "stage", .stage = stage});
  }
  void OnSuccess(const std::string& mac) override { add({.mac = mac, .kind = "success"}); }
  void OnVersions(const std::string& mac, const std::string& before, const std::string& after) override {
    add({.mac = mac, .kind = "versions", .before = before, .after = after});
  }
  // The last non-empty versions reported for a miner: (before, after).
  std::pair<std::string, std::string> versions(const std::string& mac) const {
    std::pair<std::string, std::string> out;
    for (auto& e : of(mac)) {
      if (e.kind != "versions") continue;
      // An empty side does not wipe out an earlier value, so the two versions may arrive in
      // separate reports: ("2.4.1", "") followed by ("", "2.0.0") gives ("2.4.1", "2.0.0").
      if (!e.before.empty()) out.first = e.before;
      if (!e.after.empty()) out.second = e.after;
    }
    return out;
  }

  // Hands out a copy made under the lock. The helpers below work on such copies, so they can loop
  // without holding up the reporting threads.
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Keeps the order in which the events were recorded. It leaves the locking to events() and must
  // not hold mu_ itself, as a std::mutex cannot be locked twice by one thread.
  std::vector<Event> of(const std::string& mac) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.mac == mac) out.push_back(e);
    }
    return out;
  }
  // The stage changes of one miner, with "done"/"error" for its outcome.
  std::vector<std::string> stages(const std::string& mac) const {
    // Progress, IP and version events are left out. Repeated stages are kept, so a stage reported
    // twice in a row shows up twice in the expected lists.
    std::vector<std::string> out;
    for (auto& e : of(mac)) {
      if (e.kind == "stage") out.push_back(e.stage);
      if (e.kind == "success") out.push_back("done");
      if (e.kind == "error") out.push_back("error");
    }
    return out;
  }
  // The most miners that were past "queued" and not yet finished at one time.
  int mostAtOnce() const {
    // Replays the log with the set of miners at work. A miner enters with its first event other
    // than "queued" and leaves with its outcome. With A starting, B starting, A done and C
    // starting, the set grows to 1, 2, 1 and 2, so the result is 2. A set is used because one
    // miner sends many events.
    std::set<std::string> active;
    std::size_t most = 0;
    for (auto& e : events()) {
      if (e.kind == "success" || e.kind == "error") {
        // A skipped miner gets an error without having been active; erasing a MAC that is not in
        // the set changes nothing.
        active.erase(e.mac);
      } else if (!(e.kind == "stage" && e.stage == "queued")) {
        active.insert(e.mac);
      }
      most = std::max(most, active.size());
    }
    return static_cast<int>(most);
  }
  // Gives the first ending event, or nothing if the miner was left without one. That lets a test
  // tell a missing result from a failed one.
  std::optional<Event> outcome(const std::string& mac) const {
    for (auto& e : of(mac)) {
      if (e.kind == "success" || e.kind == "error") return e;
    }
    return std::nullopt;
  }

 private:
  void add(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// The flasher is not a member. Each test makes its own from options(), so it can first change a
// setting such as the cache or the deadline. Members that point to others are declared after them,
// which also has them destroyed first.
class FirmwareFlasherTest : public ::testing::Test {
 protected:
  FirmwareFlasherTest() {
    monitoringApi();
    // Leftovers of an interrupted run go first, and only then are the folders made. The temporary
    // folder thus starts empty, which the test without a cache relies on when it checks that it is
    // empty again.
    fs::remove_all(root);
    fs::create_directories(root / "tmp");
    EXPECT_TRUE(cache.Init());
    Settings settings = store.GetConfig();
    settings.ApiKey = kAgentKey;
    settings.Password = kPassword;
    // The same name is listed as supported by the service below. One update test clears it to see
    // the batch refused.
    settings.BuildName = "zelmar";
    store.UpdateConfig(settings);
  }
  // No stop is needed before the deletion: the flashers are locals of the test bodies and are gone
  // by now.
  ~FirmwareFlasherTest() override { fs::remove_all(root); }

  // A miner the agent knows, holding the agent's key.
  MinerHandle miner(const std::string& ip, std::function<void(fakes::MinerSpec&)> change = nullptr) {
    fakes::MinerSpec spec{.ip = ip, .apiKeys = {{kAgentKey, "added_by_tarko_monitoring_tool"}}};
    // The changes are made before the farm takes the spec, so the miner starts out with them.
    if (change) change(spec);
    auto m = farm.add(std::move(spec));
    // Makes the MAC known to the service. A MAC without this step ends in "error:asic_not_found",
    // as the test with an unknown one shows.
    service.AddManagedMAC(m.mac, m.ip);
    return m;
  }

  // Returns a new value on each call, so a change made by one test touches nothing shared. No
  // tracker is set, since most tests hand their reporter straight to the batch call.
  FirmwareFlasherOptions options() {
    return FirmwareFlasherOptions{.miners = &service,
                                  .settings = &store,
                                  .cache = &cache,
                                  .catalog = &catalog,
                                  .http = &http,
                                  .uploadSettings = {.defaultMinerPassword = kPassword},
                                  .verifyPollEvery = 20ms,
                                  .tempDir = root / "tmp"};
  }

  // A file that cannot be opened gives an empty string, which then differs from the expected
  // bytes. Binary mode keeps the content as it is on every platform.
  std::string readCached(const std::string& name) {
    std::ifstream in(cache.GetPath(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Static because it runs while the members are still being initialised and needs none of them.
  // The test's name keeps the folders of different tests apart.
  static fs::path freshFolder() {
    return fs::temp_directory_path() /
           ("talvane-flash-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }

  fs::path root = freshFolder();
  // The lookup returns nothing for any variable, so the environment of the machine cannot leak
  // into the settings.
  SettingsStore store{SettingsStoreOptions{.file = "unused.cfg", .defaultMinerPassword = kPassword},
                      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> {
                        return std::nullopt;
                      }}};
  fakes::MinerFarm farm;
  fakes::FirmwareSource source{{.address = "127.73.255.253"}};
  // Must stay above http. Its initialiser calls monitoringApi(), which sets SSL_CERT_FILE, and the
  // client declared next has to be made after that.
  fakes::MockFirmwareApi firmwareApi{monitoringApi()};
  net::HttpClient http;
  miners::ASICService service{
      miners::ASICServiceOptions{.http = &http, .settings = &store, .supportedBuildNames = {"zelmar"}}};
  firmwarecache::FirmwareCache cache{root / "cache"};
  // The base URL is given as a function, as the port is known only once the mock server runs.
  firmware::FirmwareCatalog catalog{
      {.http = &http, .apiBaseProvider = [] { return monitoringApi().baseUrl(); }}};
};

// Text that is not entirely a positive number falls back to 3 and is not cut or clamped: "2x" does
// not become 2, and "99999999999", too large for a 32-bit int, does not become the largest one. A
// leading "+" is accepted, a leading blank is not.
TEST(ParseMaxParallel, ReadsAPositiveDecimalAndOtherwiseFlashesThreeAtOnce) {
  const std::vector<std::pair<std::string, int>> cases{
      {"2", 2},  {"10", 10}, {"+4", 4},  {"", 3},    {"0", 3},   {"-1", 3},
      {"abc", 3}, {"2x", 3}, {" 2", 3}, {"1.5", 3}, {"99999999999", 3}};
  // The quotes in the failure text make the empty and the blank inputs visible.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseMaxParallel(text), expected) << '"' << text << '"';
}

// The list of MACs decides what is expected and the results are held against it. A miner without a
// result counts as not successful, so one success out of two is "partial". With no success at all
// the status is "failed", whether the miners failed, were skipped or have no entry.
TEST(FinalTaskStatus, IsCompletedOnlyWhenEveryMinerSucceeded) {
  const std::vector<std::string> macs{"A", "B"};
  EXPECT_EQ(finalTaskStatus(macs, {{"A", "success"}, {"B", "success"}}), "completed");
  EXPECT_EQ(finalTaskStatus(macs, {{"A", "success"}, {"B", "error:firmware_upload_failed"}}), "partial");
  EXPECT_EQ(finalTaskStatus(macs, {{"A", "success"}}), "partial");  // B never got a result
  EXPECT_EQ(finalTaskStatus(macs, {}), "failed");
  EXPECT_EQ(finalTaskStatus(macs, {{"A", "error:asic_not_found"}, {"B", "skipped:batch_stopped"}}), "failed");
}

TEST_F(FirmwareFlasherTest, AnInstallOfFiveMinersTwoAtATimeGivesEachTheWholeFileKeepingSettings) {
  const std::string firmware = randomBytes(300'000, 1);
  source.addFile("/acme/fw-5.tar.gz", firmware);
  std::vector<MinerHandle> miners;
  for (int i = 1; i <= 5; ++i) {
    // Each miner takes a moment to answer, so that a third miner let through would overlap.
    miners.push_back(miner("127.73.1." + std::to_string(i), [](auto& s) { s.installDelay = 150ms; }));
  }
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;
  std::vector<std::string> macs;
  for (const auto& m : miners) macs.push_back(m.mac);

  // The call blocks until each miner has its result, so the checks below need no waiting.
  const auto outcome = flasher.runInstallBatch(
      {.macs = macs, .maxParallel = "2", .firmwareUrl = source.url("/acme/fw-5.tar.gz")}, reporter);

  EXPECT_EQ(outcome.status, "completed");
  EXPECT_EQ(outcome.results.size(), 5u);
  // An upper bound and not an equality, because how far two miners really overlap depends on
  // timing. The limit of 2 is the rule that must hold.
  EXPECT_LE(reporter.mostAtOnce(), 2);
  for (const auto& m : miners) {
    // The whole sequence is fixed, repeats included, so a report that goes missing or is added in
    // the flasher fails this check.
    EXPECT_THAT(reporter.stages(m.mac), ElementsAre("queued", "downloading", "downloading", "uploading",
                                                    "installing", "installing", "done"))
        << m.mac;
    const auto uploads = farm.stats(m.ip).uploads;
    ASSERT_EQ(uploads.size(), 1u) << m.mac;
    EXPECT_EQ(uploads[0].status, 200);
    EXPECT_EQ(uploads[0].fileSize, firmware.size());
    EXPECT_EQ(uploads[0].fileSha256, fakes::sha256Hex(firmware));
    // The request does not mention the settings, and a direct batch then keeps them. The agent's
    // install route differs: without its key it has the miners told "false".
    EXPECT_EQ(uploads[0].keepSettings, "true");
  }
  // The file stays in the cache for later batches.
  EXPECT_EQ(readCached("fw-5.tar.gz"), firmware);
}

TEST_F(FirmwareFlasherTest, AMACListedTwiceIsFlashedOnceAndAnUnknownOneFailsWithoutStoppingTheOthers) {
  const std::string firmware = randomBytes(50'000, 2);
  source.addFile("/fw-dup.tar.gz", firmware);
  const auto a = miner("127.73.2.1");
  const auto b = miner("127.73.2.2");
  // This MAC is not added to the farm or the service, so the lookup has nothing to find.
  const std::string unknown = "02:54:7F:49:09:09";
  std::string lowerA = a.mac;
  std::transform(lowerA.begin(), lowerA.end(), lowerA.begin(), [](unsigned char c) { return std::tolower(c); });
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;

  // Five entries make three results. The lower-case MAC with blanks around it is the first miner
  // again, and the empty entry is dropped without a result of its own.
  const auto outcome = flasher.runInstallBatch(
      {.macs = {a.mac, unknown, " " + lowerA + " ", b.mac, ""}, .firmwareUrl = source.url("/fw-dup.tar.gz")},
      reporter);

  EXPECT_THAT(outcome.results, UnorderedElementsAre(Pair(a.mac, "success"), Pair(b.mac, "success"),
                                                    Pair(unknown, "error:asic_not_found")));
  // Two of three succeeded. The unknown MAC counts as a failure and is not quietly left out.
  EXPECT_EQ(outcome.status, "partial");
  EXPECT_EQ(farm.stats(a.ip).uploads.size(), 1u);
  EXPECT_EQ(farm.stats(b.ip).uploads.size(), 1u);
  const auto failed = reporter.outcome(unknown);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code, "error:asic_not_found");
}

TEST_F(FirmwareFlasherTest, ACachedFileIsUploadedWithoutADownload) {
  const std::string firmware = randomBytes(40'000, 3);
  // Downloaded earlier from the same URL: the cache recorded where it came from.
  std::ofstream(root / "earlier.tar.gz", std::ios::binary) << firmware;
  // The stored name is the last part of the URL path without its query, while the recorded source
  // is the full URL with "?raw=1". The batch below asks for the same full URL.
  ASSERT_TRUE(cache.store("cached.tar.gz", root / "earlier.tar.gz", {.source = source.url("/releases/cached.tar.gz?raw=1")}));
  const auto m = miner("127.73.3.1");
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;

  const auto outcome =
      flasher.runInstallBatch({.macs = {m.mac}, .firmwareUrl = source.url("/releases/cached.tar.gz?raw=1")}, reporter);

  EXPECT_EQ(outcome.status, "completed");
  // The source was given no such file, so an attempted download would appear here and would also
  // fail the miner.
  EXPECT_TRUE(source.requests().empty());
  // downloading (5 %), at once complete (44 %), then uploading.
  std::vector<std::string> seen;
  // Puts stages and progress into one list, because the order between the two kinds is what is
  // tested; stages() would lose the progress entries.
  for (const auto& e : reporter.of(m.mac)) {
    if (e.kind == "stage") seen.push_back("stage " + e.stage);
    if (e.kind == "progress") seen.push_back(fmt::format("progress {} {}", e.stage, e.fraction));
  }
  // The range below reaches five entries in, so a shorter list has to end the test here.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(seen.begin(), seen.begin() + 5),
              ElementsAre("stage queued", "stage downloading", "stage downloading", "progress downloading 1",
                          "stage uploading"));
  const auto uploads = farm.stats(m.ip).uploads;
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].fileSha256, fakes::sha256Hex(firmware));
}

TEST_F(FirmwareFlasherTest, MinersNeedingTheSameUncachedFileShareOneDownloadAndEachGetsAllOfIt) {
  // At the 800,000 bytes per second set below, 400,000 bytes take about half a second, which is
  // long compared with the start of the second miner.
  const std::string firmware = randomBytes(400'000, 4);
  // One stream (no ranges) that trickles, so the second miner asks while the first download runs.
  source.addFile("/shared.tar.gz", firmware,
                 {.serving = fakes::Serving::NoRanges, .faults = {.bytesPerSecond = 800'000}});
  const auto a = miner("127.73.4.1");
  const auto b = miner("127.73.4.2");
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;

  const auto outcome =
      flasher.runInstallBatch({.macs = {a.mac, b.mac}, .firmwareUrl = source.url("/shared.tar.gz")}, reporter);

  EXPECT_EQ(outcome.status, "completed");
  EXPECT_EQ(source.count("GET", "/shared.tar.gz"), 1);
  for (const auto& m : {a, b}) {
    // The miner that did not start the download must wait for its end. If it read the file while
    // it was being written, the size or the hash here would be wrong.
    const auto uploads = farm.stats(m.ip).uploads;
    ASSERT_EQ(uploads.size(), 1u) << m.mac;
    EXPECT_EQ(uploads[0].fileSize, firmware.size());
    EXPECT_EQ(uploads[0].fileSha256, fakes::sha256Hex(firmware));
  }
}

TEST_F(FirmwareFlasherTest, WithoutACacheTheFileGoesToAnUnguessableTemporaryFileThatIsRemovedAfterTheUpload) {
  const std::string firmware = randomBytes(30'000, 5);
  source.addFile("/tmp-fw.tar.gz", firmware);
  const auto ok = miner("127.73.5.1");
  const auto rejecting = miner("127.73.5.2");
  farm.setFault(rejecting.ip, FaultSpec{.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = kUploadPath});
  auto o = options();
  // Without a cache there is nowhere to share the file, so each miner goes through its own
  // temporary copy under tempDir.
  o.cache = nullptr;
  FirmwareFlasher flasher(std::move(o));

  RecordingReporter reporter;
  const auto outcome =
      flasher.runInstallBatch({.macs = {ok.mac, rejecting.mac}, .firmwareUrl = source.url("/tmp-fw.tar.gz")}, reporter);

  EXPECT_THAT(outcome.results, UnorderedElementsAre(Pair(ok.mac, "success"),
                                                    Pair(rejecting.mac, "error:firmware_upload_failed")));
  ASSERT_EQ(farm.stats(ok.ip).uploads.size(), 1u);
  EXPECT_EQ(farm.stats(ok.ip).uploads[0].fileSha256, fakes::sha256Hex(firmware));
  EXPECT_EQ(source.count("GET", "/tmp-fw.tar.gz"), 2);  // no cache: one download per miner
  EXPECT_TRUE(fs::is_empty(root / "tmp"));              // removed after success and after failure
  // Looked up by its full path, since a file there would lie outside tempDir and the check above
  // would not see it.
  EXPECT_FALSE(fs::exists(fs::path("/tmp/firmware_" + ok.mac + ".tar.gz")));
}

// The source has no file under this path and answers 404. The status has to reach the detail text,
// so that a reader of the report learns why the download failed.
TEST_F(FirmwareFlasherTest, AFailedDownloadFailsTheMinerWithoutAnUpload) {
  const auto m = miner("127.73.6.1");
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;

  const auto outcome = flasher.runInstallBatch({.macs = {m.mac}, .firmwareUrl = source.url("/missing.tar.gz")}, reporter);

  EXPECT_EQ(outcome.status, "failed");
  const auto failed = reporter.outcome(m.mac);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code, "error:firmware_download_failed");
  EXPECT_THAT(failed->detail, HasSubstr("404"));
  EXPECT_TRUE(farm.stats(m.ip).uploads.empty());
  // A failed download must leave no entry, as a later batch could otherwise take the cached file
  // for the firmware and upload it.
  EXPECT_FALSE(cache.Has("missing.tar.gz"));
}

// The catalog of version 2.0.0: one file for the S19j Pro and one official file, same board
// and storage.
class FirmwareUpdateTest : public FirmwareFlasherTest {
 protected:
  // Runs after the two strings below are filled. The sizes in the catalog are taken from the same
  // strings that the source serves, so the two cannot drift apart.
  FirmwareUpdateTest() {
    source.addFile("/acme/s19.tar.gz", s19);
    source.addFile("/acme/official.tar.gz", official);
    firmwareApi.addFirmware({.version = "2.0.0", .asic = "antminer s19j pro", .board = "aml", .memory = "nand",
                             .url = source.url("/acme/s19.tar.gz"), .size = static_cast<std::int64_t>(s19.size())});
    firmwareApi.addFirmware({.version = "2.0.0", .asic = "official", .board = "aml", .memory = "nand",
                             .url = source.url("/acme/official.tar.gz"),
                             .size = static_cast<std::int64_t>(official.size())});
  }
  // Different seeds and lengths make the hash of an upload show which of the two files was chosen.
  const std::string s19 = randomBytes(60'000, 6);
  const std::string official = randomBytes(70'000, 7);
};

TEST_F(FirmwareUpdateTest, EachMinerGetsTheFileOfItsModelOrTheOfficialOneAndARejectedUploadMakesThePartial) {
  // An update succeeds only if the miner afterwards reports the target version, so the miners
  // meant to succeed are told to come up with 2.0.0.
  const auto known = miner("127.73.7.1", [](auto& s) { s.nextVersion = "2.0.0"; });
  // The catalog has no file for this model, so the choice falls to the "official" entry with the
  // same board and storage.
  const auto otherModel = miner("127.73.7.2", [](auto& s) {
    s.model = "Antminer X99";
    s.nextVersion = "2.0.0";
  });
  const auto rejecting = miner("127.73.7.3");
  farm.setFault(rejecting.ip, FaultSpec{.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = kUploadPath});
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;

  const auto outcome =
      flasher.runUpdateBatch({.macs = {known.mac, otherModel.mac, rejecting.mac}, .version = "2.0.0"}, reporter);

  EXPECT_EQ(outcome.status, "partial");
  EXPECT_THAT(outcome.results,
              UnorderedElementsAre(Pair(known.mac, "success"), Pair(otherModel.mac, "success"),
                                   Pair(rejecting.mac, "error:firmware_upload_failed")));
  ASSERT_EQ(farm.stats(known.ip).uploads.size(), 1u);
  EXPECT_EQ(farm.stats(known.ip).uploads[0].fileSha256, fakes::sha256Hex(s19));
  EXPECT_EQ(farm.stats(known.ip).uploads[0].keepSettings, "true");
  ASSERT_EQ(farm.stats(otherModel.ip).uploads.size(), 1u);
  EXPECT_EQ(farm.stats(otherModel.ip).uploads[0].fileSha256, fakes::sha256Hex(official));
  // "installing" before the body goes out, and again while the miner is awaited.
  EXPECT_THAT(reporter.stages(known.mac), ElementsAre("queued", "resolving", "downloading", "uploading",
                                                      "installing", "installing", "done"));
  const auto rejected = reporter.outcome(rejecting.mac);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_THAT(rejected->detail, HasSubstr("HTTP 500"));
  // The file was resolved with the matched catalog name and the miner's board and storage.
  const auto requests = monitoringApi().requests();
  // Searches for one matching request, since the log also holds others, such as the lookup for the
  // miner whose model is in the catalog.
  const bool resolvedOfficial = std::any_of(requests.begin(), requests.end(), [](const auto& r) {
    return r.path() == "/api/v1/partner/firmware/resolve" && r.query("asic") == "official" &&
           r.query("board") == "aml" && r.query("memory") == "nand" && r.query("version") == "2.0.0";
  });
  EXPECT_TRUE(resolvedOfficial);
}

TEST_F(FirmwareUpdateTest, FailuresBeforeAnyMinerFailEveryMinerAlike) {
  const auto a = miner("127.73.8.1");
  const auto b = miner("127.73.8.2");
  struct Case {
    std::string name;
    std::string version;
    std::function<void()> arrange;
    std::string code;
    std::string detail;
  };
  // The arrangements add up, as nothing puts the catalog answer or the settings back between
  // cases. The build name cleared by the last one would still be missing in a case placed after
  // it, so mind the order when adding cases.
  const std::vector<Case> cases{
      {"version not in the catalog", "9.9.9", [] {}, "error:firmware_file_not_found", ""},
      {"blank version", "  ", [] {}, "error:firmware_file_not_found", "version is required"},
      {"catalog refused", "2.0.0",
       [this] { firmwareApi.setCatalogAnswer(std::make_pair(503, std::string("maintenance"))); },
       "error:firmware_download_failed", "status 503, maintenance"},
      {"no build name", "2.0.0",
       [this] {
         Settings s = store.GetConfig();
         s.BuildName.clear();
         store.UpdateConfig(s);
       },
       "error:firmware_download_failed", "build_name not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A new reporter per case keeps outcomes apart: outcome() returns the first one it finds and
    // would otherwise give that of an earlier case.
    FirmwareFlasher flasher(options());
    RecordingReporter reporter;
    const auto outcome = flasher.runUpdateBatch({.macs = {a.mac, b.mac}, .version = c.version}, reporter);
    EXPECT_EQ(outcome.status, "failed");
    for (const auto& m : {a, b}) {
      const auto failed = reporter.outcome(m.mac);
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->code, c.code);
      // An empty detail means that the text is not checked for this case, not that it must be
      // empty.
      if (!c.detail.empty()) {
        EXPECT_EQ(failed->detail, c.detail);
      }
      EXPECT_TRUE(farm.stats(m.ip).uploads.empty());
    }
  }
}

TEST_F(FirmwareFlasherTest, AFailingPilotStopsTheBatchBeforeAnyOtherUpload) {
  source.addFile("/pilot.tar.gz", randomBytes(20'000, 8));
  const auto pilot = miner("127.73.9.1");
  const auto second = miner("127.73.9.2");
  const auto third = miner("127.73.9.3");
  farm.setFault(pilot.ip, FaultSpec{.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = kUploadPath});
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;

  // Three at once would let all the miners start together, so only the pilot rule holds the other
  // two back. The pilot is the first MAC of the list.
  const auto outcome = flasher.runInstallBatch({.macs = {pilot.mac, second.mac, third.mac},
                                                .maxParallel = "3",
                                                .firmwareUrl = source.url("/pilot.tar.gz"),
                                                .safety = {.pilot = true}},
                                               reporter);

  // Not "partial": the pilot failed and the other two were skipped, so there is no success in the
  // results.
  EXPECT_EQ(outcome.status, "failed");
  EXPECT_FALSE(farm.stats(pilot.ip).uploads.empty());
  for (const auto& m : {second, third}) {
    EXPECT_TRUE(farm.stats(m.ip).uploads.empty()) << m.mac;
    // Miners that were not started still get an outcome with its reason, so none of them stays
    // "queued" after the batch has ended.
    const auto stopped = reporter.outcome(m.mac);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->code, "skipped:batch_stopped");
    EXPECT_EQ(stopped->detail, "the pilot miner " + pilot.mac + " failed");
    EXPECT_THAT(reporter.stages(m.mac), ElementsAre("queued", "error"));
  }
}

TEST_F(FirmwareFlasherTest, ASucceedingPilotIsFlashedAloneBeforeTheOthers) {
  source.addFile("/pilot-ok.tar.gz", randomBytes(20'000, 9));
  const auto pilot = miner("127.73.10.1");
  const auto second = miner("127.73.10.2");
  const auto third = miner("127.73.10.3");
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;

  const auto outcome = flasher.runInstallBatch({.macs = {pilot.mac, second.mac, third.mac},
                                                .maxParallel = "3",
                                                .firmwareUrl = source.url("/pilot-ok.tar.gz"),
                                                .safety = {.pilot = true}},
                                               reporter);

  EXPECT_EQ(outcome.status, "completed");
  // Nothing of the others happens past "queued" before the pilot's outcome.
  const auto events = reporter.events();
  const auto pilotDone = std::find_if(events.begin(), events.end(),
                                      [&](const auto& e) { return e.mac == pilot.mac && e.kind == "success"; });
  // If the pilot had no success event, the loop below would run over the whole log and blame the
  // other miners.
  ASSERT_NE(pilotDone, events.end());
  // Walks through everything recorded before the pilot's success. A download or an IP report of
  // another miner in that stretch would mean it was started too early.
  for (auto it = events.begin(); it != pilotDone; ++it) {
    if (it->mac != pilot.mac) {
      EXPECT_TRUE(it->kind == "stage" && it->stage == "queued") << it->mac << " " << it->kind;
    }
  }
  EXPECT_EQ(farm.stats(second.ip).uploads.size(), 1u);
  EXPECT_EQ(farm.stats(third.ip).uploads.size(), 1u);
}

TEST_F(FirmwareFlasherTest, OnceTheFailureLimitIsReachedTheMinersNotYetStartedAreNotFlashed) {
  source.addFile("/limit.tar.gz", randomBytes(20'000, 10));
  const auto first = miner("127.73.11.1");
  const auto second = miner("127.73.11.2");
  const auto third = miner("127.73.11.3");
  const auto fourth = miner("127.73.11.4");
  // The first two miners fail, which reaches the limit of 2. The third and fourth have no fault
  // and would succeed if they were started, so their missing uploads are due to the limit alone.
  for (const auto& m : {first, second}) {
    farm.setFault(m.ip, FaultSpec{.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = kUploadPath});
  }
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;

  // One at a time, so the order is the request's.
  const auto outcome = flasher.runInstallBatch({.macs = {first.mac, second.mac, third.mac, fourth.mac},
                                                .maxParallel = "1",
                                                .firmwareUrl = source.url("/limit.tar.gz"),
                                                .safety = {.stopAfterFailures = 2}},
                                               reporter);

  EXPECT_EQ(outcome.status, "failed");
  // ElementsAre follows the order in which the results are stored, unlike the unordered matcher
  // used elsewhere. It therefore relies on the MACs of the four miners coming out in the order
  // they were added.
  EXPECT_THAT(outcome.results, ElementsAre(Pair(first.mac, "error:firmware_upload_failed"),
                                           Pair(second.mac, "error:firmware_upload_failed"),
                                           Pair(third.mac, "skipped:batch_stopped"),
                                           Pair(fourth.mac, "skipped:batch_stopped")));
  for (const auto& m : {third, fourth}) {
    EXPECT_TRUE(farm.stats(m.ip).uploads.empty()) << m.mac;
    // The detail names both the failures counted so far and the limit that was set.
    EXPECT_EQ(reporter.outcome(m.mac)->detail, "2 miners of the batch failed (limit 2)");
  }
}

// The counterpart of the limit test: again one miner at a time with the first one failing, but no
// safety field is set, so the second miner is flashed as usual.
TEST_F(FirmwareFlasherTest, WithoutTheOptInFieldsAFailureStopsNothing) {
  source.addFile("/plain.tar.gz", randomBytes(20'000, 11));
  const auto first = miner("127.73.12.1");
  const auto second = miner("127.73.12.2");
  farm.setFault(first.ip, FaultSpec{.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = kUploadPath});
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;

  const auto outcome = flasher.runInstallBatch(
      {.macs = {first.mac, second.mac}, .maxParallel = "1", .firmwareUrl = source.url("/plain.tar.gz")}, reporter);

  EXPECT_THAT(outcome.results, ElementsAre(Pair(first.mac, "error:firmware_upload_failed"), Pair(second.mac, "success")));
  EXPECT_EQ(outcome.status, "partial");
}

TEST_F(FirmwareFlasherTest, StopCancelsAnUploadInFlightAndTheBatchEnds) {
  source.addFile("/hang.tar.gz", randomBytes(20'000, 12));
  const auto m = miner("127.73.13.1");
  // The miner takes the upload request and does not answer it, which keeps the batch busy until it
  // is cancelled.
  farm.setFault(m.ip, FaultSpec{.mode = Fault::Hang, .pathPrefix = kUploadPath});
  FirmwareFlasher flasher(options());

  // Unlike runInstallBatch this returns while the batch goes on in the background, which leaves
  // the test free to call Stop.
  flasher.startInstall({.taskId = "t-hang", .macs = {m.mac}, .firmwareUrl = source.url("/hang.tar.gz")});
  // Waits until the upload has reached the miner. Stopping earlier could end the batch during the
  // download and would not test an upload in flight.
  ASSERT_TRUE(farm.waitFor(m.ip, [](const auto& s) { return s.count(kUploadPath) > 0; }));
  EXPECT_EQ(flasher.running(), 1);

  // The result tells whether everything ended within the given time, so a cancellation that does
  // not get through fails here.
  EXPECT_TRUE(flasher.Stop(testsupport::kWaitLimit));
  EXPECT_EQ(flasher.running(), 0);
}

// A miner that took the file is awaited: only what it reports once back decides its result,
// and it is never sent the file twice.
TEST_F(FirmwareUpdateTest, AnUpdatedMinerSucceedsOnlyWhenItComesBackRunningTheTargetVersion) {
  using fakes::AfterInstall;
  // The code is "success" or the expected error code. The version is the text as the miner reports
  // it, and it is empty for a miner that does not come back.
  struct Case {
    std::string name;
    std::function<void(fakes::MinerSpec&)> behave;
    std::string code;
    std::string detail;
    std::string versionAfter;
  };
  const std::vector<Case> cases{
      {"drops the connection after the whole body, reboots, back with the new version",
       [](auto& s) {
         // The connection breaks after the file has arrived, so the sender gets no answer. That
         // must not count as a failed upload or lead to a second one; the version seen after the
         // reboot decides.
         s.uploadDropAfterBody = true;
         s.afterInstall = AfterInstall::Reboot;
         s.rebootFor = 200ms;
         // The blank and the "v" are ignored when versions are compared, yet the recorded text
         // keeps them, as the expected value of this case shows.
         s.nextVersion = " v2.0.0";
       },
       "success", "", " v2.0.0"},
      {"answers, reboots for a while, back with the new version",
       [](auto& s) {
         s.afterInstall = AfterInstall::Reboot;
         s.rebootFor = 400ms;
         s.nextVersion = "2.0.0";
       },
       "success", "", "2.0.0"},
      {"back with the old version",
       [](auto& s) {
         // The miner is reachable again but still runs 2.4.1. An answer alone is not enough for an
         // update, which has a version to reach.
         s.afterInstall = AfterInstall::RebootOldVersion;
         s.rebootFor = 100ms;
       },
       "error:firmware_version_mismatch", "runs 2.4.1, expected 2.0.0", "2.4.1"},
      {"never back",
       [](auto& s) {
         s.afterInstall = AfterInstall::NeverBack;
         s.nextVersion = "2.0.0";
       },
       "error:miner_not_back", "did not come back within 2s", ""},
      {"never back, connections taken and never answered",
       [](auto& s) {
         s.uploadDropAfterBody = true;
         s.afterInstall = AfterInstall::NeverBack;
         // Connections to this miner are accepted but get no reply, so the deadline has to bound a
         // request that hangs as well as one that is refused.
         s.rebootSilent = true;
       },
       "error:miner_not_back", "did not come back within 2s", ""},
  };
  std::vector<MinerHandle> miners;
  std::vector<std::string> macs;
  // The cases share one batch, with one miner each. The index ties them together: case 0 gets the
  // address ending in 1, and miners[i] is checked against cases[i].
  for (std::size_t i = 0; i < cases.size(); ++i) {
    miners.push_back(miner("127.73.14." + std::to_string(i + 1), cases[i].behave));
    macs.push_back(miners.back().mac);
  }
  auto opts = options();
  // Leaves ample room for the longest reboot of 400 milliseconds. The expected text "within 2s"
  // comes from this value, so both have to be changed together.
  opts.minerDeadline = 2s;
  FirmwareFlasher flasher(std::move(opts));
  RecordingReporter reporter;

  // As many at once as there are cases, so the two miners that stay away use up their two seconds
  // side by side and not in turn.
  const auto outcome = flasher.runUpdateBatch(
      {.macs = macs, .maxParallel = std::to_string(cases.size()), .version = "2.0.0"}, reporter);

  // The first two cases succeed and the other three fail.
  EXPECT_EQ(outcome.status, "partial");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& m = miners[i];
    const auto stats = farm.stats(m.ip);
    EXPECT_EQ(stats.uploadsReceived, 1u) << "the file is sent once";
    EXPECT_FALSE(stats.uploadsOverlapped);
    const auto result = reporter.outcome(m.mac);
    ASSERT_TRUE(result.has_value());
    // A success event has no code, so it is written as "success" to fit the same column of the
    // table.
    EXPECT_EQ(result->kind == "success" ? "success" : result->code, cases[i].code);
    EXPECT_EQ(result->detail, cases[i].detail);
    // All five miners ran 2.4.1 before the update. That earlier version must be recorded even for
    // those that do not return.
    EXPECT_EQ(reporter.versions(m.mac), std::make_pair(std::string("2.4.1"), cases[i].versionAfter));
    // The last entry is the outcome, "done" or "error", so the one before it is the last stage
    // shown while waiting.
    EXPECT_EQ(reporter.stages(m.mac).end()[-2], "installing") << "the row shows installing while it is awaited";
  }
}

TEST_F(FirmwareFlasherTest, AnInstalledMinerSucceedsOnceItAnswersAgainAndItsVersionIsRecorded) {
  using fakes::AfterInstall;
  // The manifest at the head of the file carries version 7.7.7. Neither miner is given a next
  // version, yet both report 7.7.7 afterwards, so it comes from the file. An install has no target
  // to compare with, and the version is only recorded.
  source.addFile("/manifest.tar.gz", fakes::firmwareManifest("7.7.7") + randomBytes(30'000, 15));
  const auto rebooting = miner("127.73.15.1", [](auto& s) {
    s.afterInstall = AfterInstall::Reboot;
    s.rebootFor = 300ms;
  });
  // This miner does not reboot, so the wait has to accept one that answers without having gone
  // away.
  const auto staying = miner("127.73.15.2");
  FirmwareFlasher flasher(options());
  RecordingReporter reporter;

  const auto outcome = flasher.runInstallBatch(
      {.macs = {rebooting.mac, staying.mac}, .firmwareUrl = source.url("/manifest.tar.gz")}, reporter);

  EXPECT_EQ(outcome.status, "completed");
  for (const auto& m : {rebooting, staying}) {
    EXPECT_EQ(reporter.versions(m.mac), std::make_pair(std::string("2.4.1"), std::string("7.7.7"))) << m.mac;
    EXPECT_EQ(farm.stats(m.ip).uploadsReceived, 1u) << m.mac;
  }
}

TEST_F(FirmwareFlasherTest, APilotThatNeverComesBackStopsTheBatchBeforeAnyOtherUpload) {
  source.addFile("/brick.tar.gz", randomBytes(20'000, 16));
  // The pilot takes the file without complaint and fails only by staying away. The other miners
  // must therefore wait for the end of its verification, not just of its upload.
  const auto pilot = miner("127.73.16.1", [](auto& s) { s.afterInstall = fakes::AfterInstall::NeverBack; });
  const auto second = miner("127.73.16.2");
  const auto third = miner("127.73.16.3");
  auto opts = options();
  // The batch waits this long for the pilot before giving up, so a short deadline keeps the test
  // quick.
  opts.minerDeadline = 1s;
  FirmwareFlasher flasher(std::move(opts));
  RecordingReporter reporter;

  const auto outcome = flasher.runInstallBatch({.macs = {pilot.mac, second.mac, third.mac},
                                                .maxParallel = "3",
                                                .firmwareUrl = source.url("/brick.tar.gz"),
                                                .safety = {.pilot = true}},
                                               reporter);

  EXPECT_EQ(outcome.status, "failed");
  EXPECT_EQ(reporter.outcome(pilot.mac)->code, "error:miner_not_back");
  EXPECT_EQ(farm.stats(pilot.ip).uploadsReceived, 1u);
  for (const auto& m : {second, third}) {
    EXPECT_EQ(farm.stats(m.ip).uploadsReceived, 0u) << m.mac;
    EXPECT_EQ(reporter.outcome(m.mac)->code, "skipped:batch_stopped") << m.mac;
  }
}

// Blanks around the version and one leading "v" in either case are dropped from both sides; the
// rest must match in full, so "2.5.0-rc1" is not "2.5.0". Two empty versions do not count as the
// same, and "v" alone is empty too, so an unknown version cannot pass for a match.
TEST(SameFirmwareVersion, IgnoresBlanksAndALeadingV) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases{
      {"2.5.0", "2.5.0", true}, {" v2.5.0\n", "2.5.0", true}, {"V2.5.0", "v2.5.0", true},
      {"2.4.1", "2.5.0", false}, {"2.5.0-rc1", "2.5.0", false}, {"", "", false}, {"v", "", false},
  };
  for (const auto& [reported, expected, same] : cases) {
    EXPECT_EQ(sameFirmwareVersion(reported, expected), same) << reported << " / " << expected;
  }
}

}  // namespace
}  // namespace talvane::flashing
