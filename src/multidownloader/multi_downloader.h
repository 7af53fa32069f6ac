// Fetches one large file (a firmware archive) from an HTTP(S) URL into a local path: falls
// back over the URL variants the caller supplies (the monitoring service's download proxy
// first, then the file's own URL), fetches parallel byte ranges when the source announces
// range support and a size, one stream otherwise, and a sequence of stored parts when the URL
// names a chunk set with a manifest. HTML pages served in place of a file are refused.
//
// Self-contained: it depends only on core (Context, Result, log) and the shared HTTP engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/result.h"

namespace talvane::net {
class HttpClient;
}

namespace talvane::multidownloader {

// (bytes done, bytes total). Called on the thread that runs Download, never concurrently with
// itself; progress that arrives faster than the callback returns is handed over as its latest
// figure. The last call of a successful download is (total, total).
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;

struct DownloadResult {
  std::string FilePath;
  std::int64_t TotalSize = 0;
  std::chrono::milliseconds Duration{0};
  // Bytes fetched per fetch kind: "proxy" (through a URL variant that differs from the URL
  // asked for) or "direct".
  std::map<std::string, std::int64_t> SourceStats;
};

// {"file_path", "total_size", "duration" (nanoseconds), "source_stats"}
nlohmann::json toJson(const DownloadResult& result);

class MultiDownloader {
 public:
  // ChunkSize 2 MiB, WorkersPerSrc 2, the identity as URLVariants, 600 s per request.
  explicit MultiDownloader(net::HttpClient& http);

  std::int64_t ChunkSize = 2 * 1024 * 1024;  // 0 or less means 2 MiB
  int WorkersPerSrc = 2;  // less than 1 means 1
  ProgressCallback OnProgress;
  // The URLs to try for one logical request, in order; empty means the URL alone.
  std::function<std::vector<std::string>(const std::string&)> URLVariants;
  // Limit of one request with its body (the whole file in whole-file mode).
  std::chrono::milliseconds RequestTimeout{600'000};
  // No file is larger (the build's firmware limit by default): a larger announced size fails
  // before any space is taken, a whole-file answer that grows past it is cut off. The free
  // space of the output's folder is checked too whenever the size is known beforehand.
  std::int64_t MaxFileSize;

  // Blocks the calling thread until the file is complete under `out`, or fails leaving no file
  // behind: it is written under a hidden temporary name beside `out` (".<name>.<random>.download")
  // and renamed when whole. A range or part that fails is fetched once more before the download
  // fails; a part whose manifest gives a sha256 must match it. Every request follows redirects
  // (at most 10, http and https only). Nothing announced is taken on trust: every range must
  // name the size the probe gave, a whole-file answer must bring the length it announced.
  // Never call it from an HTTP engine thread.
  Result<DownloadResult> Download(const Context& ctx, const std::string& url, const std::filesystem::path& out);

 private:
  net::HttpClient& http_;
};

// Exposed for tests.
namespace detail {
std::vector<std::pair<std::int64_t, std::int64_t>> cutRanges(std::int64_t total, std::int64_t chunkSize);
bool isHTMLContentType(std::string_view value);
bool looksLikeHTML(std::string_view bytes);
std::string summarizeErrorBody(std::string_view bytes);
std::string shortName(const std::string& url);
}  // namespace detail

}  // namespace talvane::multidownloader
