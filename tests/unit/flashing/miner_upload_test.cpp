// Uploads of a firmware file to simulated miners (127.72.x.y): which credentials are tried and
// in what order, the two body forms, the repeat after dropped connections, and what the miner
// receives.
#include "flashing/miner_upload.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "fakes/miner_farm.h"
#include "fakes/multipart_reader.h"
#include "flashing/flash_tracker.h"
#include "miners/asic_service.h"
#include "net/http_client.h"
#include "support/captured_log.h"

namespace talvane::flashing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Sends firmware files to simulated miners and compares the outcome that the caller gets with the
// miner's own record of what arrived. A test writes a file of seeded random bytes, adds a miner
// with the faults it needs, runs the upload, and then reads the farm's statistics for credentials,
// body form and hash. Tables of cases add a new miner for each case, so counts start from zero.
// Lowering the buffered limit turns a small file into a streamed upload, which keeps most files
// small.
constexpr const char* kKey = "agent-upload-key-72";
// Both the password that addMiner gives its miners and the default that the upload falls back to,
// so a wrong password of its own still leaves one that works.
constexpr const char* kDefaultPassword = "rovan";
constexpr const char* kUploadPath = "/api/v1/firmware/update";

// Keeps the reports in the order they came and leaves out the MAC. Errors, addresses and successes
// are recorded as well, so a test that expects progress alone notices them.
class RecordingReporter final : public MinerProgressReporter {
 public:
  struct Event {
    std::string kind;  // stage or progress
    std::string stage;
    double fraction = 0;
  };
  void OnError(const std::string&, const std::string&, const std::string&) override { add({"error"}); }
  void OnIP(const std::string&, const std::string&) override { add({"ip"}); }
  void OnProgress(const std::string&, const std::string& stage, double fraction) override {
    add({"progress", stage, fraction});
  }
  void OnStage(const std::string&, const std::string& stage) override { add({"stage", stage}); }
  void OnSuccess(const std::string&) override { add({"success"}); }

  // Returns a copy made under the lock, so the caller can go through it while reports may still
  // come in.
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// A file of pseudo-random bytes; its SHA-256 is what a miner must end up with.
struct FirmwareFile {
  fs::path path;
  std::string sha256;
  std::uint64_t size = 0;
};

// The same size and seed give the same bytes and the same file name. The hash is taken from the
// blocks as they are written, so it needs no second read of the file.
FirmwareFile writeFirmware(const fs::path& dir, std::uint64_t size, unsigned seed) {
  FirmwareFile f{dir / fmt::format("firmware-{}-{}.tar.gz", size, seed), {}, size};
  std::mt19937_64 random(seed);
  // Closed when the function returns, so the last bytes are in the file before an upload opens it.
  std::ofstream out(f.path, std::ios::binary);
  fakes::Sha256 hash;
  std::string block(1 << 20, '\0');
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = random();
      // The last copy of a block may be shorter than 8 bytes: with 9 bytes to fill, the second
      // round copies 1 and does not run past the end.
      std::memcpy(block.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    hash.update(std::string_view(block.data(), n));
    left -= n;
  }
  f.sha256 = hash.hex();
  return f;
}

class MinerUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The random suffix keeps test processes that run at the same time out of each other's
    // directory.
    dir_ = new fs::path(fs::temp_directory_path() / fmt::format("talvane-upload-test-{:08x}", std::random_device{}()));
    fs::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    // With an error code, a file that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  // Each test has a block of addresses of its own (127.72.<its place in the suite>.x), so tests
  // run side by side never share a miner's port.
  static int placeInSuite() {
    const auto* unit = ::testing::UnitTest::GetInstance();
    const auto* suite = unit->current_test_suite();
    for (int i = 0; suite != nullptr && i < suite->total_test_count(); ++i) {
      if (suite->GetTestInfo(i) == unit->current_test_info()) return i;
    }
    return 0;
  }

  // A miner on its own address, holding the agent's key unless told otherwise.
  fakes::MinerHandle addMiner(std::function<void(fakes::MinerSpec&)> change = {}) {
    fakes::MinerSpec spec{.ip = fmt::format("127.72.{}.{}", 1 + placeInSuite(), ++next_), .password = kDefaultPassword,
                          .apiKeys = {{kKey, "ours"}}};
    // Runs after the defaults are set, so a test can change or clear any of them, the key
    // included.
    if (change) change(spec);
    return farm.add(spec);
  }

  // Fills in the default password when the settings have none, so tests can pass just the limits
  // they care about. An upload without any default password therefore cannot be made through this
  // helper.
  UploadOutcome upload(const fakes::MinerHandle& m, const FirmwareFile& f, const std::string& apiKey,
                       const std::string& password, bool keepSettings = true, UploadSettings settings = {}) {
    if (settings.defaultMinerPassword.empty()) settings.defaultMinerPassword = kDefaultPassword;
    return uploadFirmwareTracked(Context::background(), service, m.mac, m.ip, f.path, apiKey, password, keepSettings,
                                 reporter, settings);
  }

  static fs::path* dir_;
  int next_ = 0;
  // The environment lookup finds nothing, so variables set on the machine that runs the tests
  // cannot change the settings.
  std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = "unused.cfg", .defaultMinerPassword = kDefaultPassword},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  fakes::MinerFarm farm;
  net::HttpClient http;
  // Holds pointers to http and the settings store. Both are declared above it, so they are built
  // before it and destroyed after it.
  miners::ASICService service{miners::ASICServiceOptions{.http = &http, .settings = store.get()}};
  RecordingReporter reporter;
};

fs::path* MinerUploadTest::dir_ = nullptr;

// The label depends on the default password as well as on the attempt: a password equal to the
// default is shown as "default password".
std::vector<std::string> labelsOf(const std::vector<FirmwareUploadAuth>& attempts, std::string_view defaultPassword) {
  std::vector<std::string> labels;
  for (const auto& a : attempts) labels.push_back(a.label(defaultPassword));
  return labels;
}

// The key is in the list only if the miner accepts it on the identity endpoint. A password equal
// to the default appears once, and with no credentials at all there is still one attempt, sent
// without any.
TEST_F(MinerUploadTest, CredentialsAreTriedInOrderWithoutRepeats) {
  const struct {
    const char* name;
    bool minerHoldsKey;
    std::string apiKey;
    std::string password;
    std::string defaultPassword;
    std::vector<std::string> labels;
  } cases[] = {
      {"key, own password, default", true, kKey, "s3cret", kDefaultPassword, {"API key", "password", "default password"}},
      {"key refused by the miner", false, kKey, "s3cret", kDefaultPassword, {"password", "default password"}},
      {"password is the default", true, kKey, kDefaultPassword, kDefaultPassword, {"API key", "default password"}},
      {"no key, no password", true, "", "", kDefaultPassword, {"default password"}},
      {"nothing at all", true, "", "", "", {"no auth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = addMiner([&](fakes::MinerSpec& s) {
      if (!c.minerHoldsKey) s.apiKeys.clear();
    });
    const auto attempts = firmwareUploadAuthAttempts(service, m.ip, c.apiKey, c.password, c.defaultPassword);
    EXPECT_THAT(labelsOf(attempts, c.defaultPassword), ElementsAreArray(c.labels));
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      // An attempt carries a key or a password, not both; the "no auth" attempt has neither.
      EXPECT_TRUE(attempts[i].apiKey.empty() || attempts[i].password.empty());
      for (std::size_t j = i + 1; j < attempts.size(); ++j) EXPECT_FALSE(attempts[i] == attempts[j]) << i << " " << j;
    }
    // The key is checked on the identity endpoint once, and only when there is one.
    EXPECT_EQ(farm.stats(m.ip).count("/api/v1/info"), c.apiKey.empty() ? 0u : 1u);
  }
}

TEST_F(MinerUploadTest, KeyTheMinerRefusesIsNeverSentAndAFailedUnlockSendsNoFile) {
  const auto f = writeFirmware(*dir_, 300'000, 1);
  // The miner does not hold the key, and the configured password is wrong: the key is dropped
  // after the identity check, the password's unlock fails, the default password works.
  const auto m = addMiner([](fakes::MinerSpec& s) { s.apiKeys.clear(); });
  testsupport::LogCapture log;
  const auto outcome = upload(m, f, kKey, "not-the-password");
  EXPECT_EQ(outcome.code, "success") << outcome.message;

  const auto stats = farm.stats(m.ip);
  // One refusal for the configured password, one grant for the default. With a single upload
  // recorded, the refused unlock sent no file.
  EXPECT_EQ(stats.unlocksRefused, 1u);
  EXPECT_EQ(stats.unlocksGranted, 1u);
  ASSERT_EQ(stats.uploads.size(), 1u);
  EXPECT_EQ(stats.uploads[0].apiKey, "");
  // After an unlock the upload carries a bearer token, while the key field stays empty.
  EXPECT_THAT(stats.uploads[0].authorization, HasSubstr("Bearer "));
  for (const auto& r : stats.recent) {
    if (r.target == kUploadPath) {
      EXPECT_FALSE(r.hasHeader("X-API-KEY"));
    }
  }
  EXPECT_THAT(log.text(), HasSubstr(fmt::format("Could not unlock miner {} ({}): unlock failed with status 403", m.mac, m.ip)));
  EXPECT_THAT(log.text(),
              HasSubstr(fmt::format("🔁 Retrying firmware upload for ASIC {} (IP: {}) using default password", m.mac, m.ip)));
  // The log names the kind of credential that is tried, but must not contain the password.
  EXPECT_THAT(log.text(), Not(HasSubstr("not-the-password")));
}

TEST_F(MinerUploadTest, FilesUpToTheLimitGoWithALengthLargerOnesChunkedAndArriveWhole) {
  // The two sizes lie on either side of the limit: a file of exactly the limit goes with a length,
  // and one more byte makes it chunked.
  const struct {
    std::uint64_t size;
    bool keepSettings;
    bool chunked;
  } cases[] = {
      {kBufferedUploadLimit, true, false},
      {kBufferedUploadLimit + 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto f = writeFirmware(*dir_, c.size, 2);
    const auto m = addMiner();
    const auto outcome = upload(m, f, kKey, kDefaultPassword, c.keepSettings);
    EXPECT_EQ(outcome.code, "success") << outcome.message;
    const auto uploads = farm.stats(m.ip).uploads;
    ASSERT_EQ(uploads.size(), 1u);
    const auto& u = uploads[0];
    EXPECT_EQ(u.status, 200);
    EXPECT_EQ(u.chunked, c.chunked);
    EXPECT_EQ(u.contentLength.has_value(), !c.chunked);
    if (u.contentLength) {
      // The length covers the whole multipart body, with its boundaries and the keep_settings
      // part, so it is compared with the body's bytes and not with the file's size.
      EXPECT_EQ(*u.contentLength, u.bodyBytes);
    }
    EXPECT_EQ(u.apiKey, kKey);
    EXPECT_THAT(u.contentType, HasSubstr("multipart/form-data; boundary="));
    EXPECT_TRUE(u.complete);
    EXPECT_THAT(u.partNames, ElementsAreArray({"file", "keep_settings"}));
    // The miner sees this fixed name although the file on disk has its size and seed in its name.
    EXPECT_EQ(u.fileName, "firmware.tar.gz");
    EXPECT_EQ(u.fileContentType, "application/octet-stream");
    EXPECT_EQ(u.fileSize, f.size);
    EXPECT_EQ(u.fileSha256, f.sha256);
    EXPECT_EQ(u.keepSettings, c.keepSettings ? "true" : "false");
  }
}

// The stage "installing" is reported just before each attempt is sent; the progress that
// follows is the upload's, rising to the whole file.
TEST_F(MinerUploadTest, InstallingIsReportedBeforeSendingAndProgressRisesToTheEnd) {
  // Both cases send the same number of bytes; the limit alone decides which of the two body forms
  // is used.
  const struct {
    const char* name;
    std::uint64_t size;
    std::uint64_t bufferedLimit;
  } cases[] = {
      {"buffered", 3'000'000, kBufferedUploadLimit},
      {"streamed", 3'000'000, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reporter for each case, so that the first event really is the first of this upload.
    RecordingReporter fresh;
    const auto f = writeFirmware(*dir_, c.size, 3);
    const auto m = addMiner();
    const auto outcome =
        uploadFirmwareTracked(Context::background(), service, m.mac, m.ip, f.path, kKey, kDefaultPassword, true, fresh,
                              UploadSettings{.defaultMinerPassword = kDefaultPassword, .bufferedLimit = c.bufferedLimit});
    ASSERT_EQ(outcome.code, "success") << outcome.message;
    const auto events = fresh.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, "stage");
    EXPECT_EQ(events.front().stage, "installing");
    double last = 0;
    std::size_t reports = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
      ASSERT_EQ(events[i].kind, "progress") << i;
      EXPECT_EQ(events[i].stage, "uploading");
      // Starting from 0 and strictly rising, this rules out a report of zero and a repeated value
      // as well as a step back. It also shows that no second stage, error or success comes from
      // the upload itself.
      EXPECT_GT(events[i].fraction, last) << i;
      EXPECT_GE(stageProgress("uploading", events[i].fraction), 45);
      EXPECT_LE(stageProgress("uploading", events[i].fraction), 89);
      last = events[i].fraction;
      ++reports;
    }
    EXPECT_DOUBLE_EQ(last, 1.0);
    // At most once per 1 % of the body, or once per 64 KiB piece of the file.
    EXPECT_LE(reports, std::string_view(c.name) == "buffered" ? 101u : (c.size + 65535) / 65536);
    EXPECT_GE(reports, 2u);
  }
}

TEST_F(MinerUploadTest, StreamedUploadsThatLoseTheirConnectionAreRepeatedWithALength) {
  // Large enough that the connection breaks long before the whole body is handed over (socket
  // buffers on loopback hold a few MiB).
  const auto f = writeFirmware(*dir_, 24'000'000, 4);
  const UploadSettings small{.defaultMinerPassword = kDefaultPassword, .bufferedLimit = 1'000'000};
  const struct {
    const char* name;
    bool resetChunkedOnly;
    const char* code;
  } cases[] = {
      {"only chunked uploads are reset", true, "success"},
      {"every upload is reset", false, "error:firmware_upload_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The miner drops the connection after 300,000 of the 24,000,000 bytes, either for chunked
    // bodies alone or for both forms.
    const auto m = addMiner([&](fakes::MinerSpec& s) {
      s.uploadResetAfterBytes = 300'000;
      s.uploadResetChunkedOnly = c.resetChunkedOnly;
    });
    testsupport::LogCapture log;
    const auto outcome = upload(m, f, kKey, "own-password", true, small);
    EXPECT_EQ(outcome.code, c.code) << outcome.message;
    const auto uploads = farm.stats(m.ip).uploads;
    // Streamed: key, then the two passwords (the first unlock fails and sends nothing); then
    // the buffered form from the first credentials again.
    ASSERT_GE(uploads.size(), 3u);
    EXPECT_TRUE(uploads[0].chunked && uploads[0].reset);
    EXPECT_TRUE(uploads[1].chunked && uploads[1].reset);
    EXPECT_EQ(uploads[0].apiKey, kKey);
    // The bearer token comes from the default password: "own-password" is not the miner's, so its
    // unlock is refused and leaves no upload in the record.
    EXPECT_THAT(uploads[1].authorization, HasSubstr("Bearer "));
    EXPECT_TRUE(uploads[2].contentLength.has_value());
    EXPECT_EQ(uploads[2].apiKey, kKey);
    if (c.resetChunkedOnly) {
      // Two streamed attempts were reset and the first one with a length succeeded: 2 + 1 = 3.
      ASSERT_EQ(uploads.size(), 3u);
      EXPECT_EQ(uploads[2].fileSha256, f.sha256);
    } else {
      // Two streamed and two with a length, each pair being the key and the default password.
      // After that there is no further round, and the last error still reads as a dropped
      // connection.
      EXPECT_EQ(uploads.size(), 4u);
      EXPECT_TRUE(isConnectionResetError(outcome.message)) << outcome.message;
    }
    EXPECT_THAT(log.text(), HasSubstr(fmt::format(
                                "🔁 Retrying streaming firmware upload for ASIC {} (IP: {}) using password", m.mac, m.ip)));
    // When chunked uploads alone are reset, the first attempt with a length succeeds, so this line
    // is expected just in the other case.
    if (!c.resetChunkedOnly) {
      EXPECT_THAT(log.text(), HasSubstr(fmt::format(
                                  "🔁 Retrying firmware upload for ASIC {} (IP: {}) using password", m.mac, m.ip)));
    }
  }
}

// Once the whole body went out, silence or a dropped connection means the miner may be
// installing: no second attempt, whatever the form, and the caller learns the file was delivered.
TEST_F(MinerUploadTest, AMinerThatGoesQuietAfterTheWholeBodyIsNeverSentTheFileAgain) {
  const auto f = writeFirmware(*dir_, 300'000, 7);
  const struct {
    const char* name;
    std::uint64_t bufferedLimit;
    bool hang;
  } cases[] = {
      {"buffered, connection dropped", kBufferedUploadLimit, false},
      {"streamed, connection dropped", 100'000, false},
      {"buffered, no answer before the attempt's limit", kBufferedUploadLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = addMiner([&](fakes::MinerSpec& s) {
      // Either the miner closes the connection once it has the body, or it holds its answer back.
      // The hold is not released here, so the 700 ms limit on the attempt is what ends the wait.
      s.uploadDropAfterBody = !c.hang;
      s.installHold = c.hang ? fakes::makeHold() : fakes::Hold{};
    });
    const auto outcome = upload(m, f, kKey, "own-password", true,
                                {.defaultMinerPassword = kDefaultPassword,
                                 .bufferedLimit = c.bufferedLimit,
                                 .attemptLimit = std::chrono::milliseconds(700)});
    EXPECT_EQ(outcome.code, "error:firmware_upload_failed");
    // The code says failed because no answer came, and this flag tells the caller that the file
    // may be installing all the same. The miner's record below shows that it was.
    EXPECT_TRUE(outcome.delivered) << outcome.message;
    const auto stats = farm.stats(m.ip);
    EXPECT_EQ(stats.uploadsReceived, 1u);
    ASSERT_EQ(stats.uploads.size(), 1u);
    EXPECT_EQ(stats.uploads[0].fileSha256, f.sha256);
    EXPECT_TRUE(stats.uploads[0].installed);
  }
}

// The simulated miners' own record of uploads is what benchmarks check the agent against: two
// uploads in progress at once must show, one after the other must not.
TEST_F(MinerUploadTest, TheMinerRecordsEveryUploadAndWhetherTwoOverlapped) {
  const auto f = writeFirmware(*dir_, 100'000, 8);
  // Has its own reporter, because two of these runs go on at the same time further down.
  const auto run = [&](const fakes::MinerHandle& m) {
    RecordingReporter own;
    return uploadFirmwareTracked(Context::background(), service, m.mac, m.ip, f.path, kKey, kDefaultPassword, true,
                                 own, UploadSettings{.defaultMinerPassword = kDefaultPassword});
  };

  const auto sequential = addMiner();
  EXPECT_EQ(run(sequential).code, "success");
  EXPECT_EQ(run(sequential).code, "success");
  EXPECT_EQ(farm.stats(sequential.ip).uploadsReceived, 2u);
  EXPECT_EQ(farm.stats(sequential.ip).installs, 2u);
  EXPECT_FALSE(farm.stats(sequential.ip).uploadsOverlapped);

  // The first upload's answer waits until the second one has arrived.
  const auto release = fakes::makeHold();
  const auto overlapping = addMiner([&](fakes::MinerSpec& s) { s.installHold = release; });
  std::thread first([&] { EXPECT_EQ(run(overlapping).code, "success"); });
  // Makes sure the first upload has arrived and is being held before the second one starts.
  ASSERT_TRUE(farm.waitFor(overlapping.ip, [](const auto& st) { return st.uploadsReceived == 1; }));
  std::thread second([&] { EXPECT_EQ(run(overlapping).code, "success"); });
  // The hold must last until both have arrived. Released earlier, the first upload could finish
  // before the second began, and there would be no overlap to record.
  ASSERT_TRUE(farm.waitFor(overlapping.ip, [](const auto& st) { return st.uploadsReceived == 2; }));
  *release = true;
  first.join();
  second.join();
  EXPECT_TRUE(farm.stats(overlapping.ip).uploadsOverlapped);
}

// A miner that refuses the file is asked once per credential set, and a refusal is not a dropped
// connection: no buffered repeat.
TEST_F(MinerUploadTest, RefusedUploadsAreTriedOncePerCredentialSet) {
  const auto f = writeFirmware(*dir_, 200'000, 5);
  const struct {
    const char* name;
    int status;
    std::uint64_t bufferedLimit;
  } cases[] = {
      {"buffered, 500", 500, kBufferedUploadLimit},
      {"streamed, 401", 401, 100'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = addMiner();
    // The fault covers the firmware paths alone, so the identity check and the unlock still work
    // and the refusal comes from the upload itself.
    farm.setFault(m.ip, fakes::FaultSpec{.mode = fakes::Fault::ErrorStatus, .status = c.status,
                                         .pathPrefix = "/api/v1/firmware"});
    const auto outcome = upload(m, f, kKey, "own-password", true,
                                {.defaultMinerPassword = kDefaultPassword, .bufferedLimit = c.bufferedLimit});
    EXPECT_EQ(outcome.code, "error:firmware_upload_failed");
    EXPECT_THAT(outcome.message, HasSubstr(fmt::format("HTTP {}: ", c.status)));
    // The text of the miner's answer follows the status in the message, so the caller sees the
    // miner's own reason.
    EXPECT_THAT(outcome.message, HasSubstr("internal error"));  // the miner's answer body
    // Key, own password (refused unlock: nothing sent), default password.
    EXPECT_EQ(farm.stats(m.ip).uploads.size(), 2u);
    EXPECT_FALSE(outcome.delivered) << "an answer says the miner did not take the file";
  }
}

TEST_F(MinerUploadTest, AMinerThatTakesNoKeyForUpdatesGetsThePassword) {
  const auto f = writeFirmware(*dir_, 100'000, 6);
  // The miner accepts the key on the identity check but answers 401 when it comes with a file. The
  // key therefore stays in the list, and the password is tried after that answer.
  const auto m = addMiner([](fakes::MinerSpec& s) { s.uploadRejectsKey = true; });
  const auto outcome = upload(m, f, kKey, kDefaultPassword);
  EXPECT_EQ(outcome.code, "success") << outcome.message;
  const auto uploads = farm.stats(m.ip).uploads;
  // The password given is the default one, so there are two sets of credentials and two uploads,
  // not three.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].status, 401);
  EXPECT_EQ(uploads[1].status, 200);
  EXPECT_EQ(uploads[1].fileSha256, f.sha256);
}

TEST_F(MinerUploadTest, AMissingFileFailsWithoutContactingTheMiner) {
  const auto m = addMiner();
  // The size and hash stay empty, since the upload is given just the path and stops when the file
  // cannot be read.
  const FirmwareFile missing{*dir_ / "absent.tar.gz", {}, 0};
  const auto outcome = upload(m, missing, kKey, kDefaultPassword);
  EXPECT_EQ(outcome.code, "error:firmware_upload_failed");
  EXPECT_THAT(outcome.message, HasSubstr("absent.tar.gz"));
  EXPECT_TRUE(farm.stats(m.ip).uploads.empty());
}

TEST(ConnectionResetTest, DroppedConnectionsAreToldFromOtherFailures) {
  const struct {
    const char* text;
    bool dropped;
  } cases[] = {
      {"Post \"http://127.72.1.1:80/api/v1/firmware/update\": Send failure: Connection reset by peer", true},
      {"Recv failure: connection reset by peer", true},
      {"write: broken pipe", true},
      {"io: read/write on closed pipe", true},
      {"An existing connection was forcibly closed by the remote host", true},
      {"wsasend: an established connection was aborted", true},
      {"unexpected EOF", true},
      {"dial tcp: Connection refused", true},
      {"HTTP 401: unauthorized", false},
      {"operation timed out after 300000 milliseconds", false},
      {"unlock failed with status 403 (incorrect password or ASIC is locked)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isConnectionResetError(c.text), c.dropped) << c.text;
}

}  // namespace
}  // namespace talvane::flashing
