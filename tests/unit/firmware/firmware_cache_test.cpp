#include "firmware/firmware_cache.h"

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"

namespace talvane::firmwarecache {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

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
      std::ofstream(temp, std::ios::binary | std::ios::app) << "-whole";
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
  auto first = std::async(std::launch::async, [&] { return cache.fetchOnce(Context::background(), "fw.bin", fetch.fn(), &firstFetched); });
  ASSERT_TRUE(testsupport::eventually([&] { return fetch.started.load(); }));
  auto second = std::async(std::launch::async, [&] {
    return cache.fetchOnce(Context::background(), "dir/fw.bin", fetch.fn(), &secondFetched);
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
  EXPECT_TRUE(cache.fetchOnce(Context::background(), "fw.bin", never.fn()));
  EXPECT_EQ(never.calls.load(), 0);
}

TEST_F(CacheFolder, AWaiterSharesTheLeadersFailureButRetriesAfterItsCancellation) {
  for (const ErrorKind kind : {ErrorKind::Other, ErrorKind::Cancelled}) {
    FirmwareCache cache(root);
    ASSERT_TRUE(cache.Init());
    HeldFetch leader;
    leader.succeed = false;
    leader.failKind = kind;
    auto first = std::async(std::launch::async, [&] { return cache.fetchOnce(Context::background(), "fw.bin", leader.fn()); });
    ASSERT_TRUE(testsupport::eventually([&] { return leader.started.load(); }));
    HeldFetch waiter;
    waiter.release.set_value();
    auto second = std::async(std::launch::async, [&] { return cache.fetchOnce(Context::background(), "fw.bin", waiter.fn()); });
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
  auto first = std::async(std::launch::async, [&] { return cache.fetchOnce(Context::background(), "fw.bin", leader.fn()); });
  ASSERT_TRUE(testsupport::eventually([&] { return leader.started.load(); }));
  const Context waiterContext = Context::background().withCancel();
  HeldFetch unused;
  auto second = std::async(std::launch::async, [&] { return cache.fetchOnce(waiterContext, "fw.bin", unused.fn()); });
  waiterContext.cancel();
  const auto b = second.get();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ErrorKind::Cancelled);
  leader.release.set_value();
  EXPECT_TRUE(first.get());
}

}  // namespace
}  // namespace talvane::firmwarecache
