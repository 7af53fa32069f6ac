/*
 * Exercises the settings store on a real folder with a simulated environment. Each test gets an
 * empty folder, makeStore builds a store on it, and InitializeConfig combines the sealed file,
 * environment variables and defaults into one record in memory. The helpers writeSealed and
 * readBack go through the crypto functions instead of the store, so a test can plant a record or
 * see what was really saved. After start-up the getters for the scan interval and the miner
 * password still consult the environment at each call. The last case covers the UTF-8 repair that
 * lets such text be saved as JSON.
 */
#include "core/settings.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/settings_crypto.h"
#include "platform/system.h"
#include "support/captured_log.h"

namespace talvane {
namespace {
namespace fs = std::filesystem;
// Shared by the store and by the helpers that seal and open its file. If the two differed, a
// planted file would count as unreadable and the store would start from defaults.
constexpr const char* kPassphrase = "qz7_wolf_lantern_prism";

// Gives each test its own folder and replaces the process environment, the host name and the time
// with values the test controls. File writing stays real, so permissions and leftover files can be
// checked on disk.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the folders of different tests apart. The folder is removed before it is
    // created because an aborted run may have left one behind.
    dir = fs::temp_directory_path() / ("settings-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The lambdas capture the fixture and read env and host when they are called. A test can
  // therefore change either after the store is built, and the store must not outlive the fixture.
  std::unique_ptr<SettingsStore> makeStore(std::string filter = "") {
    auto store = std::make_unique<SettingsStore>(SettingsStoreOptions{.file = dir / "config.cfg", .passphrase = kPassphrase,
                                             .defaultMinerPassword = "rovan"},
                        SettingsEnvironment{
                            .getenv = [this](const std::string& name) -> std::optional<std::string> {
                              auto it = env.find(name);
                              // An absent name gives nullopt, while a name mapped to "" gives an
                              // empty string; the store has to cope with both.
                              if (it == env.end()) return std::nullopt;
                              return it->second;
                            },
                            .hostName = [this] { return host; },
                            .unixNow = [] { return std::int64_t{1700000000}; },
                            .writeFileAtomically = platform::writeFileAtomically,
                        });
    store->setFirmwareFilterSource(std::move(filter));
    return store;
  }

  // Plants a file as an earlier run would have left it. The temporary stream is closed at the end
  // of its statement, so the bytes are on disk before a store opens the file.
  void writeSealed(const Settings& s) {
    auto sealed = crypto::EncryptSettings(s, kPassphrase);
    ASSERT_TRUE(sealed);
    std::ofstream(dir / "config.cfg", std::ios::binary) << *sealed;
  }

  Settings readBack() {
    std::ifstream in(dir / "config.cfg", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto s = crypto::DecryptSettings(bytes, kPassphrase);
    // ASSERT_TRUE would not compile in a function that returns a value, so a failed decryption is
    // recorded here and an empty record is returned.
    EXPECT_TRUE(s);
    return s.value_or(Settings{});
  }

  fs::path dir;
  std::map<std::string, std::string> env;
  std::string host = "rig-host";
};

TEST_F(SettingsStoreTest, FirstStartWithoutFileOrEnvironmentAppliesDefaultsAndWritesNothing) {
  auto store = makeStore();
  ASSERT_TRUE(store->InitializeConfig());
  Settings s = store->GetConfig();
  EXPECT_EQ(s.ScanNetworks, "192.168.0.0/24,192.168.1.0/24");
  EXPECT_EQ(s.ScanInterval, 60);
  EXPECT_EQ(s.NodeID, "rig-host");
  EXPECT_EQ(s.MaxParallelUpdates, "5");
  EXPECT_EQ(s.MaxParallelDiscoveryIP, "400");
  EXPECT_FALSE(s.FirmwareBinsURL.empty());
  EXPECT_EQ(s.FirmwareVersionList, (std::vector<std::string>{"1.2.6", "1.2.6-rc5", "1.2.6-rc4"}));
  EXPECT_TRUE(s.ApiKey.empty());
  // Defaults alone do not cause a save. The file appears at start only when a variable supplied
  // something, as in the environment override test below.
  EXPECT_FALSE(fs::exists(dir / "config.cfg"));
}

TEST_F(SettingsStoreTest, BuiltInScanRangesFollowTheBuild) {
  struct Case {
    std::string version;
    std::string ranges;
  };
  const Case cases[] = {
      {"dev", "127.0.0.1/32"},
      {"", "127.0.0.1/32"},  // a build without a version is a development build
      {"1.0.22", "192.168.0.0/24,192.168.1.0/24"},
      {"dev-1", "192.168.0.0/24,192.168.1.0/24"},  // only "dev" itself is a development build
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultScanNetworks(c.version), c.ranges) << c.version;
    // Built by hand because makeStore leaves scanNetworksDefault alone. With no variables set
    // nothing is written, so each round again starts without a file.
    auto store = std::make_unique<SettingsStore>(
        SettingsStoreOptions{.file = dir / "config.cfg",
                             .scanNetworksDefault = std::string(defaultScanNetworks(c.version)),
                             .passphrase = kPassphrase},
        SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                            .hostName = [] { return std::string("rig"); },
                            .unixNow = [] { return std::int64_t{1}; },
                            .writeFileAtomically = platform::writeFileAtomically});
    ASSERT_TRUE(store->InitializeConfig());
    EXPECT_EQ(store->GetConfig().ScanNetworks, c.ranges) << c.version;
  }
  // SCAN_NETWORKS still wins over either
  env = {{"SCAN_NETWORKS", "127.0.0.0/30"}};
  auto store = makeStore();
  ASSERT_TRUE(store->InitializeConfig());
  EXPECT_EQ(store->GetConfig().ScanNetworks, "127.0.0.0/30");
}

TEST_F(SettingsStoreTest, EnvironmentOverrideWritesTheFileAtStartWithOwnerOnlyAccess) {
  env = {{"API_KEY", "env-key"}, {"SCAN_NETWORKS", "127.0.0.1/32"}, {"FARM_HASH_ID", "farm"}, {"NODE_ID", "n1"}};
  auto store = makeStore();
  // The capture has to begin before InitializeConfig, which writes the lines examined below.
  talvane::testsupport::captureLog();
  ASSERT_TRUE(store->InitializeConfig());
  std::string logged = talvane::testsupport::capturedLog();
  EXPECT_NE(logged.find("🔑 Using API key from environment variable (API_KEY)"), std::string::npos);
  EXPECT_EQ(logged.find("env-key"), std::string::npos) << "the key itself must never be logged";
  Settings onDisk = readBack();
  EXPECT_EQ(onDisk.ApiKey, "env-key");
  EXPECT_EQ(onDisk.ScanNetworks, "127.0.0.1/32");
  EXPECT_EQ(onDisk.FarmHashID, "farm");
  EXPECT_EQ(onDisk.NodeID, "n1");
  auto perms = fs::status(dir / "config.cfg").permissions();
  // The mask keeps only the group and other bits, so this passes for any owner permissions but
  // fails if a single bit is granted to someone else.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // nothing but the settings file is left behind
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(SettingsStoreTest, LoadedFileIsNotRewrittenAtStartEvenWithOverrides) {
  Settings stored;
  stored.ScanNetworks = "127.0.0.0/30";
  stored.NodeID = "stored-node";
  stored.ScanInterval = 0;  // becomes 60 on load
  writeSealed(stored);
  // Taken after planting the file and before the store starts, so that any rewrite during start-up
  // would move it.
  auto before = fs::last_write_time(dir / "config.cfg");
  env = {{"API_KEY", "k"}};
  auto store = makeStore();
  ASSERT_TRUE(store->InitializeConfig());
  EXPECT_EQ(store->GetConfig().ScanInterval, 60);
  EXPECT_EQ(store->GetConfig().ApiKey, "k");
  EXPECT_EQ(store->GetConfig().NodeID, "stored-node");
  EXPECT_EQ(fs::last_write_time(dir / "config.cfg"), before);
  // An unchanged time could hide a rewrite within the clock's resolution, so the content is
  // checked as well: the key from the environment is in memory but not in the file.
  EXPECT_TRUE(readBack().ApiKey.empty());
}

TEST_F(SettingsStoreTest, UnreadableFileCountsAsAbsent) {
  // The empty and the five-byte content are too short to hold a nonce. The 33-byte text is long
  // enough to be decrypted but fails authentication. All three lead to a normal start with
  // defaults.
  for (std::string content : {std::string(), std::string("garbage that is not sealed at all"), std::string(5, 'x')}) {
    std::ofstream(dir / "config.cfg", std::ios::binary) << content;
    auto store = makeStore();
    ASSERT_TRUE(store->InitializeConfig());
    EXPECT_EQ(store->GetConfig().ScanNetworks, "192.168.0.0/24,192.168.1.0/24");
  }
}

TEST_F(SettingsStoreTest, InvalidStoredRecordStopsStartUp) {
  Settings stored;
  stored.ScanNetworks = "127.0.0.0/30";
  // An interval of 0 is filled in with 60, as the test of the loaded file shows, but 30 is a value
  // someone set below the minimum. Start-up refuses it instead of raising it.
  stored.ScanInterval = 30;
  writeSealed(stored);
  auto store = makeStore();
  auto result = store->InitializeConfig();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid settings: scan interval must be at least 60 seconds");
  EXPECT_EQ(store->GetConfig(), Settings{}) << "nothing is stored on failure";
}

TEST_F(SettingsStoreTest, FailedFirstSaveIsReported) {
  // The override is needed to reach the failure: without a variable the first start would not try
  // to save at all.
  env = {{"API_KEY", "k"}};
  fs::create_directories(dir / "config.cfg");  // the path is taken by a folder
  auto store = makeStore();
  auto result = store->InitializeConfig();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("failed to save initial settings: failed to write settings file: "))
      << result.error().message;
  // The record is stored in memory before the file is written, so a caller that sees this error
  // still has a store with usable settings.
  EXPECT_EQ(store->GetConfig().ApiKey, "k") << "the in-memory record stays stored";
}

TEST_F(SettingsStoreTest, ScanIntervalFromEnvironment) {
  // A bare number counts as seconds here, although parseDuration refuses one: "120" and "2m" both
  // give 120. Values below the minimum and text that cannot be parsed end at 60, so "30", "-120"
  // and "abc" look the same.
  struct Case {
    const char* value;
    std::int64_t expected;
  } cases[] = {{"120", 120}, {"30", 60}, {"2m", 120}, {"90s", 90}, {"59.9s", 60},
               {"1h", 3600}, {"abc", 60}, {"60", 60}, {"1h30m", 5400}, {"-120", 60}};
  for (const auto& c : cases) {
    env = {{"SCAN_INTERVAL", c.value}, {"SCAN_NETWORKS", "127.0.0.1/32"}};
    // The previous round saved a file because its variables were set. Removing it makes every
    // round a first start.
    fs::remove(dir / "config.cfg");
    auto store = makeStore();
    ASSERT_TRUE(store->InitializeConfig()) << c.value;
    EXPECT_EQ(store->GetConfig().ScanInterval, c.expected) << c.value;
    EXPECT_EQ(store->GetScanInterval(), c.expected) << c.value;
  }
}

TEST_F(SettingsStoreTest, EnvironmentIntervalKeepsOverridingLaterChanges) {
  env = {{"SCAN_INTERVAL", "5m"}};
  auto store = makeStore();
  ASSERT_TRUE(store->InitializeConfig());
  Settings s = store->GetConfig();
  s.ScanInterval = 600;
  store->UpdateConfig(s);
  // The variable is read again on this call, so 5m = 300 s wins over the 600 just stored. Once the
  // environment is cleared, the stored value shows through.
  EXPECT_EQ(store->GetScanInterval(), 300);
  env.clear();
  EXPECT_EQ(store->GetScanInterval(), 600);
  s.ScanInterval = 10;  // written around validation
  store->UpdateConfig(s);
  // UpdateConfig took the 10 as it was; the getter itself raises it to the minimum of 60.
  EXPECT_EQ(store->GetScanInterval(), 60);
}

TEST_F(SettingsStoreTest, NodeIdFallsBackToUnixTimeWithoutHostName) {
  // An empty host name counts as none. The fixed time from makeStore makes the generated name
  // predictable.
  host = "";
  auto store = makeStore();
  ASSERT_TRUE(store->InitializeConfig());
  EXPECT_EQ(store->GetConfig().NodeID, "node-1700000000");
}

// Walks up the order of precedence: the default from the options, then the stored password, then
// the variable. The getter looks at the variable on each call, so no restart is needed between the
// steps.
TEST_F(SettingsStoreTest, MinerPasswordPrecedence) {
  auto store = makeStore();
  ASSERT_TRUE(store->InitializeConfig());
  EXPECT_EQ(store->GetASICPassword(), "rovan");
  Settings s = store->GetConfig();
  s.Password = "stored";
  store->UpdateConfig(s);
  EXPECT_EQ(store->GetASICPassword(), "stored");
  env["ASIC_PASSWORD"] = "from-env";
  EXPECT_EQ(store->GetASICPassword(), "from-env");
  env["ASIC_PASSWORD"] = "";  // empty counts as unset
  EXPECT_EQ(store->GetASICPassword(), "stored");
}

TEST_F(SettingsStoreTest, FirmwareFilterKeywords) {
  // The source is trimmed and keywords match in any letter case. Words for "everything" and words
  // for "off" both give an empty filter, "default" and "legacy" give the built-in one, and other
  // text is kept as a filter with its inner spaces and case intact.
  struct Case {
    const char* source;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"  ALL  ", ""},
      {"*", ""},
      {"Off", ""},
      {"none", ""},
      {"disable", ""},
      {"DISABLED", ""},
      {"Default", std::string(kDefaultFirmwareFilter)},
      {" legacy ", std::string(kDefaultFirmwareFilter)},
      {"Tarko 1.2.7", "Tarko 1.2.7"},
      {"  Tarko 1.2.7|Pello 1.2.6 ", "Tarko 1.2.7|Pello 1.2.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(makeStore(c.source)->GetFirmwareFilter(), c.expected) << c.source;
}

TEST_F(SettingsStoreTest, SaveReplacesTheFileWhole) {
  auto store = makeStore();
  ASSERT_TRUE(store->InitializeConfig());
  Settings s = store->GetConfig();
  // The long record comes first on purpose: if the short one were written over it without cutting
  // the file, the old tail would remain and readBack could not open the result.
  s.ApiKey = std::string(10000, 'a');
  ASSERT_TRUE(store->SaveSettings(s));
  s.ApiKey = "short";
  ASSERT_TRUE(store->SaveSettings(s));
  EXPECT_EQ(readBack().ApiKey, "short");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Values that reach the record from outside: a key or password pasted with white space around
// it, and text in another encoding than UTF-8 (the record is saved as JSON, which holds UTF-8
// only). The first start must save them, in a form every later save accepts too.
TEST_F(SettingsStoreTest, EnvironmentTextIsStoredTrimmedAndAsUtf8) {
  struct Case {
    const char* variable;
    std::string value;
    std::string stored;    // what the record holds afterwards
    const char* logLine;   // what the log says about it
  } cases[] = {
      {"API_KEY", "key-1\n", "key-1", "White space around the value of environment variable API_KEY was removed"},
      {"API_KEY", " \tkey-2 \r\n", "key-2", "White space around the value of environment variable API_KEY was removed"},
      {"ASIC_PASSWORD", "pw-1\n", "pw-1", "White space around the value of environment variable ASIC_PASSWORD was removed"},
      {"ASIC_PASSWORD", "p\xe4ss", "p\uFFFDss", "Environment variable ASIC_PASSWORD is not valid UTF-8"},
      {"API_KEY", "k\xff\xfe", "k\uFFFD\uFFFD", "Environment variable API_KEY is not valid UTF-8"},
      {"NODE_ID", "rig-\xe4", "rig-\uFFFD", "Environment variable NODE_ID is not valid UTF-8"},
      {"FARM_HASH_ID", "farm\xc3", "farm\uFFFD", "Environment variable FARM_HASH_ID is not valid UTF-8"},
      {"SCAN_NETWORKS", "127.0.0.1/32,127.0.0.\xe4/32", "127.0.0.1/32,127.0.0.\uFFFD/32",
       "Environment variable SCAN_NETWORKS is not valid UTF-8"},
  };
  // Maps a variable to the record field it fills, so that memory and file can be checked by the
  // same code. Any other name falls through to the scan networks.
  const auto field = [](const Settings& s, std::string_view variable) {
    if (variable == "API_KEY") return s.ApiKey;
    if (variable == "ASIC_PASSWORD") return s.Password;
    if (variable == "NODE_ID") return s.NodeID;
    if (variable == "FARM_HASH_ID") return s.FarmHashID;
    return s.ScanNetworks;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + (" = " + ::testing::PrintToString(c.value)));
    // Without a file and with a variable set, each round goes through the first save, which is the
    // step that text in another encoding would break.
    fs::remove(dir / "config.cfg");
    env = {{c.variable, c.value}};
    if (std::string_view(c.variable) != "SCAN_NETWORKS") env["SCAN_NETWORKS"] = "127.0.0.1/32";
    auto store = makeStore();
    talvane::testsupport::captureLog();
    auto started = store->InitializeConfig();
    const std::string logged = talvane::testsupport::capturedLog();
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(field(store->GetConfig(), c.variable), c.stored);
    // The file must hold the repaired text too, not just the record in memory.
    EXPECT_EQ(field(readBack(), c.variable), c.stored);
    EXPECT_NE(logged.find(c.logLine), std::string::npos) << logged;
    // Both the raw and the cleaned form are searched for, since a log line could reveal either
    // one.
    EXPECT_EQ(logged.find(c.value), std::string::npos) << "the value itself is never logged";
    EXPECT_EQ(logged.find(c.stored), std::string::npos) << "the value itself is never logged";
    // and the next save, as the settings endpoint makes it, works as well
    EXPECT_TRUE(store->SaveSettings(store->GetConfig()));
  }
}

TEST_F(SettingsStoreTest, MinerPasswordFromEnvironmentIsReadTheSameWayAtEveryCall) {
  auto store = makeStore();
  ASSERT_TRUE(store->InitializeConfig());
  // Set only after InitializeConfig, so the trimming and the UTF-8 repair have to happen in the
  // getter and not just at start.
  env["ASIC_PASSWORD"] = "from-env\r\n";
  EXPECT_EQ(store->GetASICPassword(), "from-env");
  env["ASIC_PASSWORD"] = "p\xe4ss";
  EXPECT_EQ(store->GetASICPassword(), "p\uFFFDss");
  // Trimming leaves an empty text, no password is stored, and so the default from makeStore is
  // returned.
  env["ASIC_PASSWORD"] = " \n";  // nothing left: as if unset
  EXPECT_EQ(store->GetASICPassword(), "rovan");
}

// A key saved with a trailing line break (as earlier versions accepted from the settings page)
// is used without it from the next start on.
TEST_F(SettingsStoreTest, StoredKeyAndPasswordLoseSurroundingWhiteSpaceAtLoad) {
  // The record is otherwise complete and valid, and no variable is set, so the two trimmed fields
  // are the only thing start-up has to change.
  Settings stored;
  stored.ScanNetworks = "127.0.0.1/32";
  stored.NodeID = "n";
  stored.ScanInterval = 60;
  stored.ApiKey = "stored-key\n";
  stored.Password = "\tstored-pw ";
  writeSealed(stored);
  auto store = makeStore();
  talvane::testsupport::captureLog();
  ASSERT_TRUE(store->InitializeConfig());
  const std::string logged = talvane::testsupport::capturedLog();
  EXPECT_EQ(store->GetConfig().ApiKey, "stored-key");
  EXPECT_EQ(store->GetConfig().Password, "stored-pw");
  EXPECT_EQ(store->GetASICPassword(), "stored-pw");
  EXPECT_NE(logged.find("White space around the stored API key was removed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("White space around the stored miner password was removed"), std::string::npos) << logged;
  // The message speaks of the "stored API key", which does not contain "stored-key", so a match
  // here could only come from the value.
  EXPECT_EQ(logged.find("stored-key"), std::string::npos);
  EXPECT_EQ(logged.find("stored-pw"), std::string::npos);
}

// One U+FFFD stands for the longest start of a valid character, or for a single byte that cannot
// start one. In e2 82 the second byte fits the first, so the pair is one piece. In e0 80 af the 80
// may not follow e0, so e0 is a piece alone and the two stray continuation bytes make it three.
TEST(ReplaceInvalidUtf8, KeepsValidTextAndReplacesEachIllFormedPieceOnce) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain ascii ~", "plain ascii ~"},
      {"caf\u00e9 \u20ac \U0001F600", "caf\u00e9 \u20ac \U0001F600"},  // 2, 3 and 4 byte characters
      {"p\xe4ss", "p\uFFFDss"},                                          // Latin-1
      {"\x80\xbf", "\uFFFD\uFFFD"},                                      // stray continuation bytes
      {"\xc0\xaf", "\uFFFD\uFFFD"},                                      // overlong "/"
      {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},                            // overlong three-byte form
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},                            // surrogate U+D800
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},                  // above U+10FFFF
      {"\xe2\x82", "\uFFFD"},                                            // truncated at the end
      {"\xe2\x82x", "\uFFFDx"},                                          // truncated before ASCII
      {"\xf0\x9f\x98", "\uFFFD"},                                        // truncated four-byte form
      {"\xff\xfe", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    const std::string got = replaceInvalidUtf8(c.in);
    EXPECT_EQ(got, c.out) << ::testing::PrintToString(c.in);
    // what counts: the JSON writer of the settings file takes the result
    EXPECT_NO_THROW((void)nlohmann::json(got).dump()) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace talvane
