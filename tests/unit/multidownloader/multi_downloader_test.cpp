/*
 * Tests a multi-source file downloader from two sides: its small helpers are called directly, and
 * whole downloads run against fake HTTP sources on loopback addresses. A download test registers
 * content on a source, sets the faults it should show, runs Download into its own temporary
 * folder, then compares the result, the bytes on disk, the requests the source recorded and the
 * log lines. The fixture supplies that folder and the HTTP client, while the helpers at the top
 * read files, list folders and count log lines. Failure tests also check that the output folder is
 * left empty. Many counts hold only for the chunk size, worker count and fault position a test
 * sets, so these have to change together.
 */
#include "multidownloader/multi_downloader.h"

#include <atomic>
#include <limits>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/firmware_source.h"
#include "net/http_client.h"
#include "net/url.h"
#include "core/log.h"
#include "support/captured_log.h"

namespace talvane::multidownloader {
namespace {

namespace fs = std::filesystem;
using fakes::FirmwareSource;
using fakes::Serving;
using fakes::SourceFaults;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kMiB = 1024 * 1024;

// Fills the string from a fixed seed, so the same size and seed give the same bytes on every run.
// Random bytes also make a misplaced range visible, which a constant fill would hide. Contents of
// different sizes with one seed share their beginning.
std::string makeContent(std::size_t size, unsigned seed = 7) {
  std::string s(size, '\0');
  std::mt19937 random(seed);
  for (auto& c : s) c = static_cast<char>(random() & 0xff);
  return s;
}

// A file that can't be opened gives an empty string rather than an error, so comparing it with
// non-empty content fails with 0 bytes held.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether the file holds exactly `want`; says where it differs when not.
::testing::AssertionResult sameBytes(const fs::path& path, const std::string& want) {
  const std::string got = readFile(path);
  if (got == want) return ::testing::AssertionSuccess();
  // The scan stops at the end of the shorter text, so a file that is merely cut off reports its
  // own length: 99,999 correct bytes out of 100,000 give a difference at byte 99,999.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << path << " holds " << got.size() << " bytes, expected " << want.size()
                                       << "; first difference at byte " << at;
}

// Lists hidden files and subfolders too, which is how a leftover temporary file shows up. With the
// error code given, a missing folder yields an empty list, so checks for emptiness pass whether
// the folder was never made or was emptied. Names are sorted because directory order is
// unspecified.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What was logged so far, lines held by the logger included.
std::string logged(const testsupport::LogCapture& capture) {
  log::flush();
  return capture.text();
}

// Counts matches that don't overlap, since each search resumes after the whole previous match. The
// needle has to be non-empty, because the search moves on by its length.
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// ---- pure pieces

// A multi-line text as one line: trimmed, each CR and LF a space.
std::string oneLine(std::string text) {
  // Each character is replaced separately, so a CR LF pair becomes two spaces, not one.
  for (auto& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // Only spaces are trimmed, after line ends have become spaces. Text with nothing else in it has
  // no first position, and the return below turns that into an empty string instead of calling
  // substr with npos.
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Ranges are pairs of first and last byte, both inclusive, as in an HTTP Range header. They have
// to join without gaps and end at total - 1.
TEST(RangeCuts, CoverTheFileWithoutGapsOrEmptyTail) {
  struct Case {
    std::int64_t total;
    std::int64_t chunk;
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
  };
  // For 5,000,000 bytes in 2 MiB pieces, two full ranges end at 4,194,303 and the last holds the
  // remaining 805,696 bytes. An exact multiple must not add a third, empty range, a negative chunk
  // size falls back to the default like 0, and an empty file has no ranges at all.
  const Case cases[] = {
      {5'000'000, 2 * kMiB, {{0, 2097151}, {2097152, 4194303}, {4194304, 4999999}}},
      {4 * kMiB, 2 * kMiB, {{0, 2 * kMiB - 1}, {2 * kMiB, 4 * kMiB - 1}}},  // exact multiple
      {5'000'000, 0, {{0, 2097151}, {2097152, 4194303}, {4194304, 4999999}}},  // 0 means 2 MiB
      {10, -5, {{0, 9}}},
      {1, 4, {{0, 0}}},
      {0, 4, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::cutRanges(c.total, c.chunk), c.expected) << c.total << " / " << c.chunk;
  }
}

// Tags are found in either letter case and after other text, but only near the start of the body.
// The content type is matched without regard to case or to parameters such as the charset.
TEST(HtmlDetection, RecognisesPagesAndTheirContentTypes) {
  struct Case {
    std::string bytes;
    bool html;
  };
  const Case bodies[] = {
      {"  \n<!DOCTYPE html><p>x", true},
      {"<HTML lang=en>", true},
      {"junk before <head> later", true},
      {"xx<BODY>", true},
      {"<!doctype something>", true},
      {std::string(600, 'a') + "<html>", false},  // only the first 512 bytes count
      {"PK\x03\x04 firmware", false},
      {"", false},
  };
  for (const auto& c : bodies) EXPECT_EQ(detail::looksLikeHTML(c.bytes), c.html) << c.bytes;

  EXPECT_TRUE(detail::isHTMLContentType("text/html; charset=utf-8"));
  EXPECT_TRUE(detail::isHTMLContentType("Application/XHTML+xml"));
  EXPECT_FALSE(detail::isHTMLContentType("application/octet-stream"));
}

TEST(ErrorSummary, ShortensBodiesToOneLine) {
  const std::string page = "<!DOCTYPE html><html><body>" + std::string(10'000, 'x') + "</body></html>";
  // Each line is 12 bytes, so 25 of them reach 300, safely past the 200 bytes a summary keeps.
  // Their CR LF ends also exercise the replacement of line breaks.
  std::string lines;
  while (lines.size() < 300) lines += "error line\r\n";
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {page.substr(0, 512), "<HTML response omitted, 512 bytes>"},
      {"  bad gateway\n", "bad gateway"},
      {"a\nb\rc", "a b c"},
      {lines, oneLine(lines).substr(0, 200) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::summarizeErrorBody(c.body), c.expected);
  const std::string many = detail::summarizeErrorBody(lines);
  // The length is counted in bytes, and the ellipsis takes three of them in UTF-8, so its size is
  // added instead of 1.
  EXPECT_EQ(many.size(), 200 + std::string("…").size());
  EXPECT_EQ(many.find('\n'), std::string::npos);
  EXPECT_EQ(many.find('\r'), std::string::npos);
  // Two spaces stand between the words because CR and LF are replaced one by one: 10 + 2 + 10 = 22
  // characters.
  EXPECT_EQ(many.substr(0, 22), "error line  error line");
}

// A url parameter in the query wins over the path, so a proxied address is named after the file
// behind it. A trailing slash is ignored. Where no name can be had, because there is no path or
// the percent escape is invalid, the whole URL is returned.
TEST(ShortName, NamesTheFileOfAUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.test/o/r/releases/download/v1/fw.tar.gz", "fw.tar.gz"},
      {"https://api.test/api/v1/partner/firmware/download?url=" +
           net::queryEscape("https://example.test/o/r/releases/download/v1/inner.bin"),
       "inner.bin"},
      {"http://h.test/dir/", "dir"},
      {"http://h.test", "http://h.test"},
      {"http://h.test/a%zz", "http://h.test/a%zz"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(detail::shortName(url), name) << url;
}

TEST(DownloadResultJson, UsesTheDocumentedKeys) {
  DownloadResult r{"/x/fw.bin", 10, std::chrono::milliseconds(1500), {{"proxy", 4}, {"direct", 6}}};
  const auto j = toJson(r);
  EXPECT_EQ(j.at("file_path"), "/x/fw.bin");
  EXPECT_EQ(j.at("total_size"), 10);
  // Durations are written as whole nanoseconds: 1,500 ms become 1,500,000,000.
  EXPECT_EQ(j.at("duration"), 1'500'000'000);
  EXPECT_EQ(j.at("source_stats").at("proxy"), 4);
  EXPECT_EQ(j.at("source_stats").at("direct"), 6);
}

// ---- downloads against loopback sources

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name makes a leftover folder easy to recognise, and the random number keeps
    // repeated or parallel runs of the same test apart.
    dir_ = fs::temp_directory_path() /
           ("multidownloader-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, a failed cleanup is ignored rather than thrown out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A downloader whose first variant is the proxy source's /download?url=<url>.
  MultiDownloader throughProxy(FirmwareSource& proxy) {
    MultiDownloader d(http_);
    // The proxy is captured by reference, so it has to outlive the downloader that is returned.
    // The original URL is escaped because it travels as a query value, and it comes second so that
    // it serves as the fallback. The tests expect bytes from the first entry under "proxy" and
    // from the second under "direct".
    d.URLVariants = [&proxy](const std::string& url) {
      return std::vector<std::string>{proxy.url("/download?url=" + net::queryEscape(url)), url};
    };
    return d;
  }

  net::HttpClient http_;
  fs::path dir_;
};

// Records each progress call in the order it arrives. The callback points back to this object, so
// the object must stay alive while a download runs. The lock allows calls from several threads;
// tests read the list without it, after Download has returned.
struct ProgressLog {
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ProgressCallback callback() {
    return [this](std::int64_t done, std::int64_t total) {
      std::lock_guard lock(mu);
      calls.emplace_back(done, total);
    };
  }
};

// Leaves the chunk size unset to show the default of 2 MiB at work: one HEAD learns the size, then
// three GETs fetch the ranges. The output's parent folder doesn't exist beforehand, so the
// download has to create it.
TEST_F(DownloadTest, ParallelRangesFetchTheFileInTwoMebibyteRanges) {
  FirmwareSource source({.address = "127.64.0.1"});
  const std::string content = makeContent(5'000'000);
  source.addFile("/o/r/releases/download/v1/fw.bin", content);
  MultiDownloader d(http_);
  ProgressLog progress;
  d.OnProgress = progress.callback();
  const fs::path out = dir_ / "sub" / "fw.bin";

  auto result = d.Download(Context::background(), source.url("/o/r/releases/download/v1/fw.bin"), out);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(sameBytes(out, content));
  EXPECT_EQ(result->TotalSize, 5'000'000);
  EXPECT_EQ(result->FilePath, out.string());
  EXPECT_EQ(result->SourceStats, (std::map<std::string, std::int64_t>{{"direct", 5'000'000}}));
  // Exactly one name also proves that no temporary file stayed behind.
  EXPECT_THAT(namesIn(dir_ / "sub"), ElementsAre("fw.bin"));

  std::vector<std::string> ranges;
  for (const auto& r : source.requests()) {
    if (r.method == "GET") ranges.push_back(r.range);
  }
  // Parallel workers may send their requests in any order, so the ranges are sorted before they
  // are compared.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_THAT(ranges, ElementsAre("bytes=0-2097151", "bytes=2097152-4194303", "bytes=4194304-4999999"));
  EXPECT_EQ(source.count("HEAD", "/o/r/releases/download/v1/fw.bin"), 1);

  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back(), std::make_pair(std::int64_t{5'000'000}, std::int64_t{5'000'000}));
  // Progress may repeat a value but must not go backwards, even though several ranges are fetched
  // at once.
  for (std::size_t i = 1; i < progress.calls.size(); ++i) EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
}

TEST_F(DownloadTest, ExactMultipleOfTheRangeSizeHasNoEmptyTrailingRange) {
  FirmwareSource source({.address = "127.64.0.2"});
  const std::string content = makeContent(4 * 64 * 1024);
  source.addFile("/fw.bin", content);
  MultiDownloader d(http_);
  d.ChunkSize = 64 * 1024;
  auto result = d.Download(Context::background(), source.url("/fw.bin"), dir_ / "fw.bin");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(sameBytes(dir_ / "fw.bin", content));
  std::vector<std::string> ranges;
  for (const auto& r : source.requests()) {
    if (r.method == "GET") ranges.push_back(r.range);
  }
  std::sort(ranges.begin(), ranges.end());
  // The order here is that of text, not of offsets: "65536" sorts after "196608", so the file's
  // second range comes last.
  EXPECT_THAT(ranges, ElementsAre("bytes=0-65535", "bytes=131072-196607", "bytes=196608-262143", "bytes=65536-131071"));
}

TEST_F(DownloadTest, RangesOfAFileServedFromDiskLandInPlace) {
  FirmwareSource source({.address = "127.64.0.18"});
  const std::string content = makeContent(300'000, 11);
  const fs::path served = dir_ / "served" / "image.bin";
  fs::create_directories(served.parent_path());
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the source is told to serve it.
  std::ofstream(served, std::ios::binary) << content;
  source.addFileFromDisk("/image.bin", served);
  MultiDownloader d(http_);
  d.ChunkSize = 64 * 1024;
  auto result = d.Download(Context::background(), source.url("/image.bin"), dir_ / "out" / "image.bin");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(sameBytes(dir_ / "out" / "image.bin", content));
  // 300,000 bytes in pieces of 65,536 make four full ranges and a fifth of 37,856.
  EXPECT_EQ(source.count("GET", "/image.bin"), 5);
}

// When a source doesn't support ranges or doesn't state a length, the chunk size has no effect:
// the file comes in a single GET without a Range header.
TEST_F(DownloadTest, SourcesWithoutRangesOrLengthAreFetchedWhole) {
  FirmwareSource source({.address = "127.64.0.3"});
  const std::string content = makeContent(300'000);
  source.addFile("/plain.bin", content, {.serving = Serving::NoRanges});
  source.addFile("/stream.bin", content, {.serving = Serving::NoLength});
  for (const std::string path : {"/plain.bin", "/stream.bin"}) {
    SCOPED_TRACE(path);
    MultiDownloader d(http_);
    d.ChunkSize = 64 * 1024;
    ProgressLog progress;
    d.OnProgress = progress.callback();
    const fs::path out = dir_ / path.substr(1);
    auto result = d.Download(Context::background(), source.url(path), out);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(sameBytes(out, content));
    EXPECT_EQ(result->SourceStats.at("direct"), 300'000);
    EXPECT_EQ(source.count("GET", path), 1);
    for (const auto& r : source.requests()) EXPECT_EQ(r.range, "") << r.target;
    ASSERT_FALSE(progress.calls.empty());
    // The last progress call gives the real size as the total, even for the stream whose length
    // wasn't announced.
    EXPECT_EQ(progress.calls.back(), std::make_pair(std::int64_t{300'000}, std::int64_t{300'000}));
    // Both paths share one source, so the record is emptied to keep the next round's check of
    // ranges to its own requests.
    source.clearRequests();
  }
}

// The fallback is decided anew for each request. A proxy that has failed once is still tried first
// for the next range, which the request and log counts below pin down.
TEST_F(DownloadTest, ProxyFailureFallsBackToDirectAndCountsDirect) {
  FirmwareSource direct({.address = "127.64.0.4"});
  FirmwareSource proxy({.address = "127.64.0.5"});
  // Three full chunks and 5 more bytes, 196,613 in all, so the fourth range is only 5 bytes long.
  const std::string content = makeContent(3 * 64 * 1024 + 5);
  direct.addFile("/o/r/releases/download/v2/fw.bin", content);
  proxy.addFile("/download", "unused", {.faults = {.status = 502, .statusBody = "bad gateway\n"}});
  MultiDownloader d = throughProxy(proxy);
  d.ChunkSize = 64 * 1024;
  testsupport::LogCapture log;
  auto result = d.Download(Context::background(), direct.url("/o/r/releases/download/v2/fw.bin"), dir_ / "fw.bin");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(sameBytes(dir_ / "fw.bin", content));
  // The map must hold no "proxy" entry at all, so the bodies of the proxy's error answers are not
  // counted as downloaded bytes.
  EXPECT_EQ(result->SourceStats, (std::map<std::string, std::int64_t>{{"direct", static_cast<std::int64_t>(content.size())}}));
  const int requests = proxy.count("HEAD", "/download") + proxy.count("GET", "/download");
  EXPECT_EQ(requests, 1 + 4);  // the probe and four ranges
  // Once per request: the probe (a HEAD answer has no body to summarise) and each range.
  EXPECT_EQ(occurrences(logged(log), "⚠️ [MultiDownloader] proxy failed for fw.bin (HTTP 502: ), falling back to direct GitHub"), 1)
      << logged(log);
  EXPECT_EQ(occurrences(logged(log), "⚠️ [MultiDownloader] proxy failed for fw.bin (HTTP 502: bad gateway), falling back to direct GitHub"),
            4)
      << logged(log);
  // Each of the five requests that fell back logs one success line, the probe included.
  EXPECT_EQ(occurrences(logged(log), "✅ [MultiDownloader] fw.bin fetched via direct GitHub"), requests) << logged(log);
}

// The direct source has no files and must see no request: once the proxy answers, the second
// variant isn't touched, not even for a probe.
TEST_F(DownloadTest, ProxySuccessCountsProxy) {
  FirmwareSource direct({.address = "127.64.0.6"});
  FirmwareSource proxy({.address = "127.64.0.7"});
  const std::string content = makeContent(100'000);
  proxy.addFile("/download", content);
  MultiDownloader d = throughProxy(proxy);
  d.ChunkSize = 64 * 1024;
  testsupport::LogCapture log;
  auto result = d.Download(Context::background(), direct.url("/x/fw.bin"), dir_ / "fw.bin");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(sameBytes(dir_ / "fw.bin", content));
  EXPECT_EQ(result->SourceStats, (std::map<std::string, std::int64_t>{{"proxy", 100'000}}));
  EXPECT_THAT(logged(log), HasSubstr("[MultiDownloader] fw.bin: fetched via proxy"));
  EXPECT_THAT(logged(log), HasSubstr("[MultiDownloader] fw.bin via proxy: size=100000, range=true"));
  EXPECT_TRUE(direct.requests().empty());
}

TEST_F(DownloadTest, NoVariantFunctionMeansTheUrlAloneCountedDirect) {
  FirmwareSource source({.address = "127.64.0.8"});
  source.addFile("/fw.bin", makeContent(1000));
  MultiDownloader d(http_);
  // An empty function must not be called; the given URL is then the only source.
  d.URLVariants = nullptr;
  auto result = d.Download(Context::background(), source.url("/fw.bin"), dir_ / "fw.bin");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->SourceStats, (std::map<std::string, std::int64_t>{{"direct", 1000}}));
}

// Each variant's failure has to appear in the message with its label, in the order tried. The
// proxy fails with an HTTP status and the direct address refuses the connection, so both an
// answered and an unanswered failure are covered.
TEST_F(DownloadTest, WhenEveryVariantFailsTheErrorNamesEachAndNoFileIsLeft) {
  FirmwareSource proxy({.address = "127.64.0.9"});
  const std::string page = "<!DOCTYPE html><html><body>" + std::string(10'000, 'x') + "</body></html>";
  std::string longText;
  while (longText.size() < 300) longText += "upstream says no\n";
  struct Case {
    std::string name;
    SourceFaults faults;
    std::string expected;
  };
  // The page is over 10,000 bytes long but is reported as 512, so only that much of an error body
  // is taken into account. The long text is cut after 200 characters, once its line breaks have
  // become spaces.
  const Case cases[] = {
      {"short text", {.status = 502, .statusBody = "bad gateway"}, "proxy=HTTP 502: bad gateway; direct=Get \""},
      {"html page", {.status = 404, .statusBody = page, .statusContentType = "text/html"},
       "proxy=HTTP 404: <HTML response omitted, 512 bytes>; direct=Get \""},
      {"long text", {.status = 503, .statusBody = longText},
       "proxy=HTTP 503: " + oneLine(longText).substr(0, 200) + "…; direct=Get \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same path again puts this case's faults in place of the previous ones.
    proxy.addFile("/download", "unused", {.faults = c.faults});
    // Nothing listens on the direct source's address.
    MultiDownloader d = throughProxy(proxy);
    auto result = d.Download(Context::background(), "http://127.64.0.10:9/o/r/releases/download/v1/fw.bin", dir_ / "fw.bin");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr("all sources failed, last error: all sources failed for fw.bin: " + c.expected));
    EXPECT_THAT(result.error().message, HasSubstr("connection refused"));
    EXPECT_TRUE(namesIn(dir_).empty());
  }
}

// The two files reach different checks. The first is refused by its Content-Type header; the
// second carries no HTML type, so its bytes have to give it away, and the messages differ
// accordingly.
TEST_F(DownloadTest, HtmlServedInPlaceOfTheFileFailsAndLeavesNothing) {
  FirmwareSource source({.address = "127.64.0.11"});
  source.addFile("/typed.bin", makeContent(10'000), {.serving = Serving::NoRanges, .faults = {.htmlPage = true}});
  source.addFile("/untyped.bin", makeContent(10'000), {.serving = Serving::NoRanges, .faults = {.htmlAsOctets = true}});
  const std::pair<std::string, std::string> cases[] = {
      {"/typed.bin", "source returned HTML page (Content-Type: text/html; charset=utf-8), not a firmware file"},
      {"/untyped.bin", "source returned HTML content, not a firmware file"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    MultiDownloader d(http_);
    auto result = d.Download(Context::background(), source.url(path), dir_ / "out" / "fw.bin");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "all sources failed, last error: " + message);
    EXPECT_TRUE(namesIn(dir_ / "out").empty());
  }
}

// A chunk set can be named by its folder or by its manifest, and both must lead to the same
// requests. 250,000 bytes in parts of 100,000 give three parts, the last of 50,000.
TEST_F(DownloadTest, ChunkSetFetchesTheManifestThenEachPart) {
  FirmwareSource source({.address = "127.64.0.12"});
  const std::string content = makeContent(250'000);
  const std::string manifest = source.addChunkSet("/o/r/releases/download/v3/fw.bin", content, 100'000);
  for (const std::string suffix : {".parts", ".parts/manifest.json"}) {
    SCOPED_TRACE(suffix);
    source.clearRequests();
    MultiDownloader d(http_);
    ProgressLog progress;
    d.OnProgress = progress.callback();
    auto result = d.Download(Context::background(), source.url("/o/r/releases/download/v3/fw.bin" + suffix), dir_ / "fw.bin");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(sameBytes(dir_ / "fw.bin", content));
    EXPECT_EQ(result->TotalSize, 250'000);
    // The source statistics count all bytes fetched, the manifest among them, while the total size
    // and the progress count only the file itself.
    EXPECT_EQ(result->SourceStats.at("direct"), 250'000 + static_cast<std::int64_t>(manifest.size()));
    std::vector<std::string> targets;
    for (const auto& r : source.requests()) targets.push_back(r.method + " " + r.target);
    const std::string base = "GET /o/r/releases/download/v3/fw.bin.parts/";
    // The targets are compared unsorted: the manifest comes first because it lists the parts, and
    // the parts then follow in order. No HEAD is sent.
    EXPECT_THAT(targets, ElementsAre(base + "manifest.json", base + "fw.bin.part000", base + "fw.bin.part001",
                                     base + "fw.bin.part002"));
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back(), std::make_pair(std::int64_t{250'000}, std::int64_t{250'000}));
  }
}

// A part is checked against the size and the digest in the manifest. Part numbers start at 0, so
// shortPart = 1 spoils the second part, which arrives with 99,999 bytes instead of 100,000.
TEST_F(DownloadTest, ABadPartFailsTheChunkSetAfterOneRetryAndLeavesNothing) {
  struct Case {
    std::string name;
    fakes::ChunkSetOptions options;
    std::string expected;
  };
  const Case cases[] = {
      {"one byte short", {.shortPart = 1}, "chunk fw.bin.part001 size mismatch: expected 100000, got 99999"},
      {"wrong digest", {.wrongShaPart = 2}, "chunk fw.bin.part002 sha256 mismatch: expected "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareSource source({.address = "127.64.0.13"});
    source.addChunkSet("/fw.bin", makeContent(250'000), 100'000, c.options);
    MultiDownloader d(http_);
    auto result = d.Download(Context::background(), source.url("/fw.bin.parts"), dir_ / "fw.bin");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr(c.expected));
    EXPECT_TRUE(namesIn(dir_).empty());
    // A negative shortPart means the option is unset, and then the case is the one with the wrong
    // digest.
    const int bad = c.options.shortPart >= 0 ? c.options.shortPart : c.options.wrongShaPart;
    // Two requests are the first attempt and its single retry.
    EXPECT_EQ(source.count("GET", "/fw.bin.parts/" + FirmwareSource::partName("/fw.bin", bad)), 2);
  }
}

TEST_F(DownloadTest, APartWithoutDigestIsTakenAsItComes) {
  FirmwareSource source({.address = "127.64.0.14"});
  const std::string content = makeContent(150'000);
  // Two parts, of 100,000 and 50,000 bytes, listed without a digest. The missing digest has to
  // skip that check, not fail it.
  source.addChunkSet("/fw.bin", content, 100'000, {.withSha256 = false});
  MultiDownloader d(http_);
  auto result = d.Download(Context::background(), source.url("/fw.bin.parts"), dir_ / "fw.bin");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(sameBytes(dir_ / "fw.bin", content));
}

// A range answered wrongly once is fetched again; answered wrongly every time, it fails the
// download. Either way nothing lands outside the range it was asked for.
TEST_F(DownloadTest, BrokenRangeAnswersAreRetriedOnceAndNeverWrittenOutsideTheirRange) {
  struct Case {
    std::string name;
    SourceFaults faults;
    bool succeeds;
    std::string error;
  };
  // With after = 1 the first GET is answered properly and the fault begins at the second, while
  // times limits how many answers are spoiled. One bad answer is mended by the retry; two in a
  // row, or no limit, use up both attempts and fail chunk 1.
  const Case cases[] = {
      {"whole file once", {.wholeForRange = true, .times = 1, .after = 1}, true, ""},
      {"dropped once", {.dropAfter = 1000, .times = 1, .after = 1}, true, ""},
      {"short once", {.shortBy = 10, .times = 1, .after = 1}, true, ""},
      {"whole file always", {.wholeForRange = true, .after = 1}, false, "chunk 1: answer is not the requested range"},
      {"dropped twice", {.dropAfter = 1000, .times = 2, .after = 1}, false, "chunk 1: Get \""},
  };
  const std::string content = makeContent(4 * 64 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareSource source({.address = "127.64.0.15"});
    source.addFile("/fw.bin", content, {.faults = c.faults});
    MultiDownloader d(http_);
    d.ChunkSize = 64 * 1024;
    d.WorkersPerSrc = 1;  // ranges in order: the second GET is chunk 1
    testsupport::LogCapture log;
    auto result = d.Download(Context::background(), source.url("/fw.bin"), dir_ / "fw.bin");
    // The first failure is logged even when the retry succeeds. The number is 0 because there is
    // only one worker.
    EXPECT_THAT(logged(log), HasSubstr("[MultiDownloader] Worker 0 chunk 1 failed: "));
    if (c.succeeds) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(sameBytes(dir_ / "fw.bin", content));
      // Bytes from the rejected attempt must not be counted, so the sum is exactly the file's
      // size.
      EXPECT_EQ(result->SourceStats.at("direct"), static_cast<std::int64_t>(content.size()));
      // Four ranges and one repeat.
      EXPECT_EQ(source.count("GET", "/fw.bin"), 5);
    } else {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().message, HasSubstr(c.error));
      EXPECT_TRUE(namesIn(dir_).empty());
    }
    std::error_code ec;
    // A successful case leaves its file behind, which would spoil the next case's check for an
    // empty folder. After a failed one there is nothing to remove, and that is no error.
    fs::remove(dir_ / "fw.bin", ec);
  }
}

// While a download runs, its folder holds only a hidden temporary file: a file under the final
// name is always whole.
TEST_F(DownloadTest, TheFileAppearsUnderItsNameOnlyWhenWhole) {
  FirmwareSource source({.address = "127.64.0.17"});
  const std::string content = makeContent(512 * 1024);
  // The limited speed spreads the transfer out, so that progress is reported while the file is
  // still incomplete.
  source.addFile("/ranged.bin", content, {.faults = {.bytesPerSecond = 2 * 1024 * 1024}});
  source.addFile("/whole.bin", content, {.serving = Serving::NoRanges, .faults = {.bytesPerSecond = 2 * 1024 * 1024}});
  source.addChunkSet("/set.bin", content, 128 * 1024);
  for (const std::string path : {"/ranged.bin", "/whole.bin", "/set.bin.parts"}) {
    SCOPED_TRACE(path);
    const fs::path out = dir_ / "fw.bin";
    MultiDownloader d(http_);
    d.ChunkSize = 64 * 1024;
    int midway = 0;
    std::vector<std::vector<std::string>> seen;
    d.OnProgress = [&](std::int64_t done, std::int64_t total) {
      // Only the unfinished state matters here; by the last call the file may rightly have its
      // final name.
      if (done >= total) return;
      ++midway;
      seen.push_back(namesIn(dir_));
    };
    auto result = d.Download(Context::background(), source.url(path), out);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(sameBytes(out, content));
    // Without a call midway the loop below would check nothing and the test would pass for no
    // reason.
    ASSERT_GT(midway, 0);
    for (const auto& names : seen) {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(names[0].front(), '.') << names[0];
      EXPECT_NE(names[0], "fw.bin");
    }
    EXPECT_THAT(namesIn(dir_), ElementsAre("fw.bin"));
    // Each path writes to the same output, and a file left from the round before would appear in
    // the listings of the next.
    fs::remove(out);
  }
}

// Release files on common hosts answer with a redirect to where the file is stored: every
// request of a download follows it (at most 10, http and https only).
TEST_F(DownloadTest, RedirectsAreFollowedForEveryRequestOfADownload) {
  FirmwareSource storage({.address = "127.64.0.18"});
  FirmwareSource releases({.address = "127.64.0.19"});
  const std::string content = makeContent(5 * 64 * 1024, 11);
  storage.addFile("/blob/ranged", content);
  storage.addFile("/blob/whole", content, {.serving = Serving::NoRanges});
  storage.addChunkSet("/blob/set.bin", content, 64 * 1024);
  releases.addRedirect("/v1/fw.bin", storage.url("/blob/ranged"));
  releases.addRedirect("/v1/plain.bin", storage.url("/blob/whole"), 301);
  releases.addRedirect("/v1/set.bin.parts/manifest.json", storage.url("/blob/set.bin.parts/manifest.json"));
  // Every part is redirected on its own, as the manifest is, since the parts are requested by
  // their address under the release host.
  for (int i = 0; i < 5; ++i) {
    const std::string part = FirmwareSource::partName("/blob/set.bin", i);
    releases.addRedirect("/v1/set.bin.parts/" + part, storage.url("/blob/set.bin.parts/" + part), 307);
  }
  for (const std::string path : {"/v1/fw.bin", "/v1/plain.bin", "/v1/set.bin.parts"}) {
    SCOPED_TRACE(path);
    MultiDownloader d(http_);
    d.ChunkSize = 64 * 1024;
    auto result = d.Download(Context::background(), releases.url(path), dir_ / "fw.bin");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(sameBytes(dir_ / "fw.bin", content));
    fs::remove(dir_ / "fw.bin");
  }
  EXPECT_EQ(storage.count("GET", "/blob/ranged"), 5);  // five ranges, each through the redirect
  // Each range starts again at the release host instead of going straight to the storage address
  // found earlier. The HEAD probe is counted separately.
  EXPECT_EQ(releases.count("GET", "/v1/fw.bin"), 5);

  releases.addRedirect("/loop", releases.url("/loop"));
  releases.addRedirect("/elsewhere", "ftp://127.64.0.18/blob/whole");
  for (const std::string path : {"/loop", "/elsewhere"}) {
    SCOPED_TRACE(path);
    MultiDownloader d(http_);
    auto result = d.Download(Context::background(), releases.url(path), dir_ / "fw.bin");
    EXPECT_FALSE(result);
    EXPECT_TRUE(namesIn(dir_).empty());
  }
  // The first request and the ten redirects that may be followed make at most 11.
  EXPECT_LE(releases.count("GET", "/loop"), 11);
}

// A host whose ranges name another total than the size it announced serves another file (or
// lies): the download fails at the first such range, without mixing anything in.
TEST_F(DownloadTest, ARangeNamingAnotherFileSizeFailsTheDownload) {
  const std::string content = makeContent(4 * 64 * 1024, 12);
  // An asterisk is the standard way to say that the total is unknown. It is refused just like a
  // wrong number, because it doesn't confirm the announced size.
  for (const std::string total : {"*", "999999"}) {
    SCOPED_TRACE(total);
    FirmwareSource source({.address = "127.64.0.20"});
    source.addFile("/fw.bin", content, {.faults = {.rangeTotal = total, .after = 2}});  // two honest ranges first
    MultiDownloader d(http_);
    d.ChunkSize = 64 * 1024;
    // With a single worker the ranges go out in order, so the third GET is chunk 2, starting at
    // byte 131,072. More workers could already have asked for later chunks, and the count of 3
    // wouldn't hold.
    d.WorkersPerSrc = 1;
    auto result = d.Download(Context::background(), source.url("/fw.bin"), dir_ / "fw.bin");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message,
                HasSubstr("chunk 2: Content-Range \"bytes 131072-196607/" + total + "\" does not match the 262144 bytes"));
    // Two proper answers and the mismatched one. Unlike a broken or misplaced range, a wrong total
    // isn't given a second attempt.
    EXPECT_EQ(source.count("GET", "/fw.bin"), 3) << "the lying range was tried again, or later ones fetched";
    EXPECT_TRUE(namesIn(dir_).empty());
  }
}

// No firmware file is larger than the limit or than the free space of the output's folder; an
// absurd announced length is refused before anything is reserved.
TEST_F(DownloadTest, FilesLargerThanTheLimitOrTheFreeSpaceAreRefused) {
  FirmwareSource source({.address = "127.64.0.21"});
  const std::string content = makeContent(64 * 1024, 13);
  constexpr std::int64_t kAbsurd = 1'000'000'000'000'000;
  // Lifting the limit leaves the free space as the only reason to refuse, which assumes the
  // temporary folder's disk has less than 1,000,000,000,000,000 bytes free.
  constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
  source.addFile("/ranged.bin", content, {.faults = {.announceLength = kAbsurd}});
  source.addFile("/whole.bin", content, {.serving = Serving::NoRanges, .faults = {.announceLength = kAbsurd}});
  // Announces 65,636 bytes but sends only 65,536, so the transfer ends 100 bytes early and must
  // not count as complete.
  source.addFile("/short.bin", content, {.serving = Serving::NoRanges, .faults = {.announceLength = 64 * 1024 + 100}});
  source.addFile("/stream.bin", content, {.serving = Serving::NoLength});
  source.addChunkSet("/set.bin", content, 16 * 1024);
  // Read from a fresh downloader, so the expected message follows the default if that changes.
  const std::int64_t byDefault = MultiDownloader(http_).MaxFileSize;
  const std::string absurdError =
      fmt::format("firmware file of {} bytes is larger than the limit of {} bytes", kAbsurd, byDefault);
  const std::string noSpace = fmt::format("not enough free space for a firmware file of {} bytes", kAbsurd);
  struct Case {
    std::string path;
    std::int64_t limit;
    std::string error;
  };
  // The message tells when the limit was noticed. A known size, announced by the server or taken
  // from the manifest, is named in it; the stream announces none, so the limit can only be met as
  // bytes arrive, and no size is given.
  const std::vector<Case> cases{
      {"/ranged.bin", byDefault, absurdError},
      {"/whole.bin", byDefault, absurdError},
      {"/ranged.bin", kNoLimit, noSpace},
      {"/whole.bin", kNoLimit, noSpace},
      {"/short.bin", byDefault, ""},  // fewer bytes than announced
      {"/stream.bin", 1000, "firmware file is larger than the limit of 1000 bytes"},
      {"/set.bin.parts", 1000, "firmware file of 65536 bytes is larger than the limit of 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with a limit of " + std::to_string(c.limit));
    MultiDownloader d(http_);
    d.MaxFileSize = c.limit;
    auto result = d.Download(Context::background(), source.url(c.path), dir_ / "fw.bin");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr(c.error));
    EXPECT_TRUE(namesIn(dir_).empty());
  }
}

// Each source is slow enough that the download is still running when the first progress call
// cancels it. The whole file, for instance, needs about 4 seconds for 1 MiB at 256 KiB per second.
TEST_F(DownloadTest, CancellationStopsTheDownloadAndLeavesNothing) {
  FirmwareSource source({.address = "127.64.0.16"});
  const std::string content = makeContent(1 * kMiB);
  // The first GET is answered at full speed so that progress comes early; the slow answers after
  // it keep the download open.
  source.addFile("/ranged.bin", content, {.faults = {.bytesPerSecond = 512 * 1024, .after = 1}});
  source.addFile("/whole.bin", content, {.serving = Serving::NoRanges, .faults = {.bytesPerSecond = 256 * 1024}});
  source.addChunkSet("/set.bin", content, 64 * 1024);
  // Only part 1 is slowed, to about a second for its 64 KiB. Part 0 arrives quickly and triggers
  // the cancellation.
  source.setFaults("/set.bin.parts/" + FirmwareSource::partName("/set.bin", 1), {.bytesPerSecond = 64 * 1024});
  for (const std::string path : {"/ranged.bin", "/whole.bin", "/set.bin.parts"}) {
    SCOPED_TRACE(path);
    // Each path needs a context of its own, since one that is already cancelled would stop the
    // next download before it began.
    const Context ctx = Context::background().withCancel();
    MultiDownloader d(http_);
    d.ChunkSize = 64 * 1024;
    d.OnProgress = [&](std::int64_t, std::int64_t) { ctx.cancel(); };  // at the first sign of progress
    auto result = d.Download(ctx, source.url(path), dir_ / "fw.bin");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr("context canceled"));
    EXPECT_TRUE(namesIn(dir_).empty());
  }
}

}  // namespace
}  // namespace talvane::multidownloader
