#include "firmware/firmware_cache.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/firmware_source.h"
#include "support/eventually.h"

namespace talvane::firmwarecache {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fetch that writes `bytes` where it is told to.
FirmwareCache::Fetch writing(std::string bytes) {
  return [bytes = std::move(bytes)](const fs::path& out) -> Result<> {
    std::ofstream(out, std::ios::binary) << bytes;
    return {};
  };
}

const Wanted kWanted{.source = "https://files.example/fw.bin"};

class CacheFolder : public ::testing::Test {
 protected:
  CacheFolder() {
    root = fs::temp_directory_path() / ("talvane-fw-cache-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
  }
  ~CacheFolder() override { fs::remove_all(root); }

  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  fs::path root;
};

TEST_F(CacheFolder, AFolderThatDoesNotExistYetListsEmpty) {
  FirmwareCache cache(root / "later");
  const auto rows = cache.List();
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(cache.Has("fw.tar.gz"));
}

TEST_F(CacheFolder, InitCreatesTheFolderWithItsParentsAndMakesItAbsolute) {
  FirmwareCache cache(root / "a" / "b");
  ASSERT_TRUE(cache.Init());
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  EXPECT_TRUE(cache.dir().is_absolute());
}

TEST_F(CacheFolder, InitFailsWhenTheFolderIsAFile) {
  write(root / "taken", "x");
  FirmwareCache cache(root / "taken");
  const auto made = cache.Init();
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message, ::testing::StartsWith("create firmware cache directory " + (root / "taken").string() + ": "));
}

TEST_F(CacheFolder, OnlyCompleteNonEmptyFilesCount) {
  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  write(root / "fw.tar.gz", "firmware");
  write(root / "empty.bin", "");
  fs::create_directories(root / "folder.tar.gz");
  write(root / ".fw2.tar.gz.download-1234", "half");
  struct Case {
    const char* name;
    bool cached;
  };
  for (const Case& c : std::initializer_list<Case>{{"fw.tar.gz", true},
                                                  {"some/where/else/fw.tar.gz", true},
                                                  {"..\\fw.tar.gz", true},
                                                  {"empty.bin", false},
                                                  {"folder.tar.gz", false},
                                                  {".fw2.tar.gz.download-1234", false},
                                                  {"fw2.tar.gz", false},
                                                  {"..", false},
                                                  {"", false}}) {
    EXPECT_EQ(cache.Has(c.name), c.cached) << c.name;
  }
  const auto rows = cache.List();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().filename, "fw.tar.gz");
  EXPECT_EQ(rows->front().size, 8);
}

TEST_F(CacheFolder, NamesAreReducedToTheirLastElementSoNoneLeavesTheFolder) {
  FirmwareCache cache(root / "cache");
  ASSERT_TRUE(cache.Init());
  write(root / "outside.bin", "secret");
  EXPECT_EQ(cache.GetPath("a/b/fw.tar.gz"), cache.GetPath("fw.tar.gz"));
  EXPECT_EQ(cache.GetPath("../outside.bin").parent_path(), cache.dir());
  EXPECT_FALSE(cache.Has("../outside.bin"));
  EXPECT_FALSE(cache.Get("../outside.bin"));
}

TEST_F(CacheFolder, ListIsNewestFirstWithModificationTimes) {
  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  write(root / "old.bin", "1");
  write(root / "new.bin", "22");
  write(root / "mid.bin", "333");
  const auto base = fs::file_time_type::clock::now();
  fs::last_write_time(root / "old.bin", base - std::chrono::hours(2));
  fs::last_write_time(root / "mid.bin", base - std::chrono::hours(1));
  fs::last_write_time(root / "new.bin", base);
  const auto rows = cache.List();
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  for (const auto& row : *rows) names.push_back(row.filename);
  EXPECT_THAT(names, ElementsAre("new.bin", "mid.bin", "old.bin"));
  const auto json = toJson(rows->back());
  EXPECT_EQ(json.dump().substr(0, 47), R"({"filename":"old.bin","size":1,"downloaded_at":)");
  EXPECT_EQ(json["downloaded_at"], rfc3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                       std::chrono::file_clock::to_sys(base - std::chrono::hours(2)))));
}

TEST(Rfc3339, UtcWithTrimmedFraction) {
  using namespace std::chrono;
  const sys_time<nanoseconds> at = sys_days{year{2026} / 12 / 16} + hours(17) + minutes(36) + seconds(42) + milliseconds(500);
  EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(at)), "2026-12-16T17:36:42.5Z");
  EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(sys_days{year{2026} / 1 / 2})), "2026-01-02T00:00:00Z");
}

TEST_F(CacheFolder, GetReadsSmallFilesOnly) {
  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  write(root / "small.bin", "abc");
  const auto small = cache.Get("x/small.bin");
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "abc");
  {
    std::ofstream big(root / "big.bin", std::ios::binary);
    big.seekp(FirmwareCache::kGetLimit);
    big.put('x');
  }
  const auto big = cache.Get("big.bin");
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message, ::testing::StartsWith("read cached firmware big.bin: "));
  EXPECT_FALSE(cache.Get("missing.bin"));
}

TEST(CacheDir, EnvironmentOrTheDefaultFolder) {
  auto env = [](std::optional<std::string> value) {
    return [value](const std::string& name) { return name == "FIRMWARE_CACHE_DIR" ? value : std::nullopt; };
  };
  EXPECT_EQ(cacheDirFromEnvironment(env(std::string("/srv/fw"))), fs::path("/srv/fw"));
  EXPECT_EQ(cacheDirFromEnvironment(env(std::string(""))), fs::path("./firmware"));
  EXPECT_EQ(cacheDirFromEnvironment(env(std::nullopt)), fs::path("./firmware"));
}

// ---- one download per file

// A fetch the test lets finish when it wants; it writes like the downloader does (temporary
// name, then a rename).
struct HeldFetch {
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<int> calls{0};
  std::atomic<bool> started{false};
  bool succeed = true;
  ErrorKind failKind = ErrorKind::Other;
  std::string tail = "-whole";

  FirmwareCache::Fetch fn() {
    return [this](const fs::path& out) -> Result<> {
      ++calls;
      const fs::path temp = out.parent_path() / ("." + out.filename().string() + ".part");
      std::ofstream(temp, std::ios::binary) << "part";
      started = true;
      released.wait();
      if (!succeed) {
        fs::remove(temp);
        return tl::unexpected(Error{"source failed", failKind});
      }
      std::ofstream(temp, std::ios::binary | std::ios::app) << tail;
      fs::rename(temp, out);
      return {};
    };
  }
};

TEST_F(CacheFolder, TwoFetchesOfOneFileRunOnceAndBothGetIt) {
  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  HeldFetch fetch;
  bool firstFetched = false;
  bool secondFetched = true;
  auto first = std::async(std::launch::async,
                          [&] { return cache.fetchOnce(Context::background(), "fw.bin", kWanted, fetch.fn(), &firstFetched); });
  ASSERT_TRUE(testsupport::eventually([&] { return fetch.started.load(); }));
  auto second = std::async(std::launch::async, [&] {
    return cache.fetchOnce(Context::background(), "dir/fw.bin", kWanted, fetch.fn(), &secondFetched);
  });
  // While the first writes, the file is neither reported nor listed.
  EXPECT_FALSE(cache.Has("fw.bin"));
  EXPECT_TRUE(cache.List()->empty());
  ASSERT_TRUE(testsupport::eventually([&] { return cache.fetchesWaiting() == 1u; }));
  fetch.release.set_value();
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(fetch.calls.load(), 1);
  EXPECT_TRUE(firstFetched);
  EXPECT_FALSE(secondFetched);
  EXPECT_TRUE(cache.Has("fw.bin"));
  EXPECT_EQ(cache.fetchesRunning(), 0u);
  // A cached file is handed out without a fetch.
  HeldFetch never;
  EXPECT_TRUE(cache.fetchOnce(Context::background(), "fw.bin", kWanted, never.fn()));
  EXPECT_EQ(never.calls.load(), 0);
}

TEST_F(CacheFolder, AWaiterSharesTheLeadersFailureButRetriesAfterItsCancellation) {
  for (const ErrorKind kind : {ErrorKind::Other, ErrorKind::Cancelled}) {
    FirmwareCache cache(root);
    ASSERT_TRUE(cache.Init());
    HeldFetch leader;
    leader.succeed = false;
    leader.failKind = kind;
    auto first = std::async(std::launch::async, [&] { return cache.fetchOnce(Context::background(), "fw.bin", kWanted, leader.fn()); });
    ASSERT_TRUE(testsupport::eventually([&] { return leader.started.load(); }));
    HeldFetch waiter;
    waiter.release.set_value();
    auto second = std::async(std::launch::async, [&] { return cache.fetchOnce(Context::background(), "fw.bin", kWanted, waiter.fn()); });
    ASSERT_TRUE(testsupport::eventually([&] { return cache.fetchesWaiting() == 1u; }));
    leader.release.set_value();
    EXPECT_FALSE(first.get());
    const auto b = second.get();
    if (kind == ErrorKind::Cancelled) {
      EXPECT_TRUE(b);
      EXPECT_EQ(waiter.calls.load(), 1);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message, "source failed");
      EXPECT_EQ(waiter.calls.load(), 0);
    }
    EXPECT_TRUE(cache.List()->size() == (kind == ErrorKind::Cancelled ? 1u : 0u));
    fs::remove_all(root);
  }
}

TEST_F(CacheFolder, AWaiterWhoseContextEndsStopsWaiting) {
  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  HeldFetch leader;
  auto first = std::async(std::launch::async, [&] { return cache.fetchOnce(Context::background(), "fw.bin", kWanted, leader.fn()); });
  ASSERT_TRUE(testsupport::eventually([&] { return leader.started.load(); }));
  const Context waiterContext = Context::background().withCancel();
  HeldFetch unused;
  auto second = std::async(std::launch::async, [&] { return cache.fetchOnce(waiterContext, "fw.bin", kWanted, unused.fn()); });
  waiterContext.cancel();
  const auto b = second.get();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ErrorKind::Cancelled);
  leader.release.set_value();
  EXPECT_TRUE(first.get());
}

// ---- names, records and what is reused

TEST(CacheName, KeepsPlainNamesAndRefusesAnyThatCouldLeaveTheFolder) {
  struct Case {
    std::string given;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases{
      {"fw-1.2.6-update.tar.gz", "fw-1.2.6-update.tar.gz"},
      {"a/b/fw.tar.gz", "fw.tar.gz"},
      {"..\\..\\fw.tar.gz", "fw.tar.gz"},
      {"C:\\firmware\\fw.tar.gz", "fw.tar.gz"},
      {"fw.tar.gz/", "fw.tar.gz"},
      {"прошивка-1.2.tar.gz", "прошивка-1.2.tar.gz"},
      {"COM0", "COM0"},
      {"com10.bin", "com10.bin"},
      {"CONSOLE.bin", "CONSOLE.bin"},
      {std::string(255, 'a'), std::string(255, 'a')},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"/", std::nullopt},
      {".index.json", std::nullopt},
      {".fw.tar.gz.0123abcd.download", std::nullopt},
      {"C:x", std::nullopt},
      {"C:", std::nullopt},
      {"fw.tar.gz:stream", std::nullopt},
      {"fw\x01.bin", std::nullopt},
      {"fw\n.bin", std::nullopt},
      {"fw\x7f.bin", std::nullopt},
      {"fw.bin.", std::nullopt},
      {"fw.bin ", std::nullopt},
      {"CON", std::nullopt},
      {"con.tar.gz", std::nullopt},
      {"Nul", std::nullopt},
      {"aux.bin", std::nullopt},
      {"prn", std::nullopt},
      {"COM1", std::nullopt},
      {"com9.txt", std::nullopt},
      {"LPT5.tar.gz", std::nullopt},
      {"fw<1>.bin", std::nullopt},
      {"fw?.bin", std::nullopt},
      {"fw*.bin", std::nullopt},
      {"fw|x.bin", std::nullopt},
      {"fw\"x\".bin", std::nullopt},
      {std::string(256, 'a'), std::nullopt},
      {"fw\xff.bin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cacheName(c.given), c.name) << "given: " << c.given;
}

TEST_F(CacheFolder, AFetchedFileIsRecordedWithoutCredentialsAndTheRecordOutlivesARestart) {
  const std::string bytes = "firmware-one";
  const Wanted want{.source = "https://user:secret@files.example/v1/fw.bin?token=abc123"};
  {
    FirmwareCache cache(root);
    ASSERT_TRUE(cache.Init());
    const auto path = cache.fetchOnce(Context::background(), "fw.bin", want, writing(bytes));
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, cache.GetPath("fw.bin"));
    EXPECT_EQ(readFile(*path), bytes);
  }
  EXPECT_THAT(namesIn(root), ElementsAre(".index.json", "fw.bin"));
  const std::string index = readFile(root / ".index.json");
  EXPECT_EQ(index.find("secret"), std::string::npos) << index;
  EXPECT_EQ(index.find("abc123"), std::string::npos) << index;

  FirmwareCache reopened(root);
  ASSERT_TRUE(reopened.Init());
  const auto record = reopened.record("fw.bin");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "https://***@files.example/v1/fw.bin?token=***");
  EXPECT_EQ(record->size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(record->sha256, fakes::sha256Hex(bytes));
  EXPECT_TRUE(reopened.holds("fw.bin", want));
}

TEST_F(CacheFolder, AFileIsReusedOnlyWhenItsRecordSaysItIsTheOneWanted) {
  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  const std::string bytes = "firmware-from-a";  // 15 bytes
  const std::string a = "https://a.example/v1/fw.bin?token=1";
  const std::string b = "https://b.example/v2/fw.bin";
  ASSERT_TRUE(cache.fetchOnce(Context::background(), "fw.bin", {.source = a}, writing(bytes)));
  std::string upperDigest = fakes::sha256Hex(bytes);
  std::transform(upperDigest.begin(), upperDigest.end(), upperDigest.begin(), ::toupper);
  struct Case {
    const char* label;
    Wanted want;
    bool held;
  };
  const std::vector<Case> cases{
      {"the same URL", {.source = a}, true},
      {"the same URL with another token", {.source = "https://a.example/v1/fw.bin?token=2"}, true},
      {"the same file name on another host", {.source = b}, false},
      {"the same host, another path", {.source = "https://a.example/v2/fw.bin?token=1"}, false},
      {"another URL, the size the catalog gives", {.source = b, .size = 15}, true},
      {"another URL, another size", {.source = b, .size = 16}, false},
      {"the same URL, but another size announced", {.source = a, .size = 16}, false},
      {"another URL, the digest given", {.source = b, .sha256 = upperDigest}, true},
      {"the right size but another digest", {.source = b, .size = 15, .sha256 = fakes::sha256Hex("x")}, false},
      {"a size of 0 tells nothing", {.source = b, .size = 0}, false},
      {"nothing known", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cache.holds("fw.bin", c.want), c.held) << c.label;

  // A file that changed on disk is no longer the one recorded.
  std::ofstream(cache.GetPath("fw.bin"), std::ios::binary | std::ios::app) << "!";
  EXPECT_FALSE(cache.holds("fw.bin", {.source = a}));
  // A file placed by hand has no record: it is listed, never taken for a download.
  write(root / "hand.bin", "by hand");
  EXPECT_TRUE(cache.Has("hand.bin"));
  EXPECT_FALSE(cache.holds("hand.bin", {.source = "https://a.example/hand.bin", .size = 7}));
}

TEST_F(CacheFolder, AFetchForAnotherSourceWaitsForTheRunningOneThenFetchesItsOwn) {
  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  const Wanted a{.source = "https://a.example/v1/fw.bin"};
  const Wanted b{.source = "https://b.example/v2/fw.bin"};
  HeldFetch fromA;
  fromA.tail = "-a";
  HeldFetch fromB;
  fromB.tail = "-b";
  fromB.release.set_value();
  bool bFetched = false;
  auto first = std::async(std::launch::async, [&] { return cache.fetchOnce(Context::background(), "fw.bin", a, fromA.fn()); });
  ASSERT_TRUE(testsupport::eventually([&] { return fromA.started.load(); }));
  auto second = std::async(std::launch::async,
                           [&] { return cache.fetchOnce(Context::background(), "fw.bin", b, fromB.fn(), &bFetched); });
  ASSERT_TRUE(testsupport::eventually([&] { return cache.fetchesWaiting() == 1u; }));
  EXPECT_EQ(fromB.calls.load(), 0) << "two downloads wrote one entry at once";
  fromA.release.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(fromB.calls.load(), 1);
  EXPECT_TRUE(bFetched);
  EXPECT_EQ(readFile(cache.GetPath("fw.bin")), "part-b");
  EXPECT_EQ(cache.record("fw.bin")->source, b.source);

  // Asked for again, a's file is downloaded again rather than b's handed out.
  HeldFetch againA;
  againA.tail = "-a";
  againA.release.set_value();
  ASSERT_TRUE(cache.fetchOnce(Context::background(), "fw.bin", a, againA.fn()));
  EXPECT_EQ(againA.calls.load(), 1);
  EXPECT_EQ(readFile(cache.GetPath("fw.bin")), "part-a");
}

TEST_F(CacheFolder, AFileOfAnotherSizeThanAnnouncedIsNeverCachedAndTheOldEntryStays) {
  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  const Wanted a{.source = "https://a.example/fw.bin"};
  ASSERT_TRUE(cache.fetchOnce(Context::background(), "fw.bin", a, writing("from-a")));
  const auto replaced =
      cache.fetchOnce(Context::background(), "fw.bin", {.source = "https://b.example/fw.bin", .size = 100}, writing("short"));
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().message, HasSubstr("fw.bin has 5 bytes, 100 were announced"));
  EXPECT_EQ(readFile(cache.GetPath("fw.bin")), "from-a");
  EXPECT_TRUE(cache.holds("fw.bin", a));
  EXPECT_THAT(namesIn(root), ElementsAre(".index.json", "fw.bin")) << "the short download was left behind";
}

TEST_F(CacheFolder, OpeningTheCacheRemovesWhatACrashLeftAndForgetsFilesThatAreGone) {
  const Wanted keep{.source = "https://a.example/keep.bin"};
  {
    FirmwareCache cache(root);
    ASSERT_TRUE(cache.Init());
    ASSERT_TRUE(cache.fetchOnce(Context::background(), "keep.bin", keep, writing("kept")));
    ASSERT_TRUE(cache.fetchOnce(Context::background(), "gone.bin", {.source = "https://a.example/gone.bin"}, writing("gone")));
  }
  fs::remove(root / "gone.bin");
  write(root / ".keep.bin.0123abcd0123abcd.download", "half a download");
  write(root / "..keep.bin.01.download.02.download", "half a download inside another");
  write(root / ".keep.bin.0123abcd0123abcd.inuse", "kept");
  write(root / ".index.json.0123abcd0123abcd.tmp", "{\"files\":");

  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  EXPECT_THAT(namesIn(root), ElementsAre(".index.json", "keep.bin"));
  EXPECT_TRUE(cache.holds("keep.bin", keep));
  EXPECT_FALSE(cache.record("gone.bin"));
  EXPECT_EQ(readFile(root / ".index.json").find("gone.bin"), std::string::npos);

  // An index that cannot be read trusts nothing: the files are fetched again.
  write(root / ".index.json", "{\"files\": {\"keep.bin\"");
  FirmwareCache damaged(root);
  ASSERT_TRUE(damaged.Init());
  EXPECT_TRUE(damaged.Has("keep.bin"));
  EXPECT_FALSE(damaged.holds("keep.bin", keep));
}

TEST_F(CacheFolder, APinnedFileStaysTheSameWhenItsEntryIsReplacedOrDeleted) {
  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  const Wanted a{.source = "https://a.example/fw.bin"};
  const Wanted b{.source = "https://b.example/fw.bin"};
  ASSERT_TRUE(cache.fetchOnce(Context::background(), "fw.bin", a, writing("bytes-of-a")));
  const auto notHeld = cache.pin("fw.bin", b);
  ASSERT_TRUE(notHeld);
  EXPECT_FALSE(*notHeld);
  const auto pinned = cache.pin("fw.bin", a);
  ASSERT_TRUE(pinned && *pinned);
  const fs::path held = **pinned;
  EXPECT_EQ(held.parent_path(), cache.dir());

  ASSERT_TRUE(cache.fetchOnce(Context::background(), "fw.bin", b, writing("bytes-of-b, longer")));
  EXPECT_EQ(readFile(cache.GetPath("fw.bin")), "bytes-of-b, longer");
  EXPECT_EQ(readFile(held), "bytes-of-a");
  ASSERT_EQ(cache.remove("fw.bin").value_or(RemoveOutcome::NotFound), RemoveOutcome::Removed);
  EXPECT_EQ(readFile(held), "bytes-of-a");
  EXPECT_TRUE(cache.List()->empty());
}

TEST_F(CacheFolder, AFileWhoseBytesNoLongerMatchItsRecordIsNotHandedOutAfterARestart) {
  const Wanted want{.source = "https://a.example/fw.bin"};
  {
    FirmwareCache cache(root);
    ASSERT_TRUE(cache.Init());
    ASSERT_TRUE(cache.fetchOnce(Context::background(), "fw.bin", want, writing("good-bytes")));
  }
  // What a power cut can leave: the recorded size, other bytes.
  write(root / "fw.bin", std::string(10, '\0'));

  FirmwareCache reopened(root);
  ASSERT_TRUE(reopened.Init());
  EXPECT_TRUE(reopened.holds("fw.bin", want));  // the size alone cannot tell
  const auto pinned = reopened.pin("fw.bin", want);
  ASSERT_TRUE(pinned) << pinned.error().message;
  EXPECT_FALSE(*pinned);
  EXPECT_FALSE(reopened.record("fw.bin"));
  EXPECT_THAT(namesIn(root), ElementsAre(".index.json", "fw.bin"));  // no hold left behind

  // The next fetch brings the file again, and it is handed out.
  const auto path = reopened.fetchOnce(Context::background(), "fw.bin", want, writing("good-bytes"));
  ASSERT_TRUE(path) << path.error().message;
  const auto again = reopened.pin("fw.bin", want);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(readFile(**again), "good-bytes");
}

TEST_F(CacheFolder, RemoveDeletesAPlainNamedFileWithItsRecordUnlessItIsBeingDownloaded) {
  FirmwareCache cache(root);
  ASSERT_TRUE(cache.Init());
  ASSERT_TRUE(cache.fetchOnce(Context::background(), "fw.bin", kWanted, writing("firmware")));
  write(root / "outside.bin", "not in the cache");
  for (const char* name : {"", ".", "..", ".index.json", "a/fw.bin", "..\\fw.bin", "../outside.bin", "CON", "fw.bin."}) {
    EXPECT_EQ(cache.remove(name).value_or(RemoveOutcome::Removed), RemoveOutcome::InvalidName) << name;
  }
  EXPECT_TRUE(cache.Has("fw.bin"));
  EXPECT_EQ(cache.remove("fw.bin").value_or(RemoveOutcome::NotFound), RemoveOutcome::Removed);
  EXPECT_FALSE(cache.Has("fw.bin"));
  EXPECT_FALSE(cache.record("fw.bin"));
  EXPECT_EQ(readFile(root / ".index.json").find("fw.bin"), std::string::npos);
  EXPECT_EQ(cache.remove("fw.bin").value_or(RemoveOutcome::Removed), RemoveOutcome::NotFound);

  HeldFetch held;
  auto running = std::async(std::launch::async, [&] { return cache.fetchOnce(Context::background(), "held.bin", kWanted, held.fn()); });
  ASSERT_TRUE(testsupport::eventually([&] { return held.started.load(); }));
  EXPECT_EQ(cache.remove("held.bin").value_or(RemoveOutcome::Removed), RemoveOutcome::Downloading);
  held.release.set_value();
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(cache.Has("held.bin"));
}

}  // namespace
}  // namespace talvane::firmwarecache
