// Download benchmark driver; bench/download runs it beside aria2c and curl.
//
//   download_driver serve <address> <bytes> <lifetime s>
//       serves /fw.bin (<bytes> of a fixed pattern, from memory, with ranges) on <address>,
//       prints "port <n>", and exits when its standard input closes or the lifetime ends
//   download_driver fetch <url> <out>
//       downloads with the agent's downloader (its defaults: 2 MiB ranges, 2 workers) and prints
//       "bytes <n> idle_rss_kib <k> peak_rss_kib <k>" (resident memory before the download and
//       the process's peak)
//   download_driver check <file> <bytes>
//       exits 0 when the file holds exactly the served pattern
//   download_driver flight <address> <bytes> <downloads>
//       serves the file itself and starts <downloads> concurrent downloads of it into one
//       firmware cache through its single flight; prints how often the source was asked
//
// Everything listens on 127.0.0.0/8.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/firmware_source.h"
#include "firmware/firmware_cache.h"
#include "multidownloader/multi_downloader.h"
#include "net/http_client.h"

namespace {

using namespace talvane;
namespace fs = std::filesystem;

constexpr std::size_t kBlock = 4096;

// Byte i of the served file: blocks stamped with their offset, so a range written at the wrong
// place never matches.
void fillBlock(char* out, std::uint64_t offset, std::size_t n) {
  std::uint64_t x = offset * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out[i] = static_cast<char>(x >> ((i % 8) * 8));
  }
}

std::string pattern(std::uint64_t size) {
  std::string s(size, '\0');
  for (std::uint64_t at = 0; at < size; at += kBlock) {
    fillBlock(s.data() + at, at, static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at)));
  }
  return s;
}

long statusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string_view(key).size(), nullptr, 10);
  }
  return -1;
}

int serve(const std::string& address, std::uint64_t size, int lifetime) {
  fakes::FirmwareSource source({.address = address});
  source.addFile("/fw.bin", pattern(size));
  fmt::print("port {}\n", source.port());
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  std::thread watcher([] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    std::_Exit(0);  // the script closed its end
  });
  watcher.detach();
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

int fetch(const std::string& url, const fs::path& out) {
  net::HttpClient http;
  const long idle = statusKib("VmRSS:");
  multidownloader::MultiDownloader downloader(http);
  auto result = downloader.Download(Context::background().withTimeout(std::chrono::minutes(10)), url, out);
  if (!result) {
    fmt::print(stderr, "download failed: {}\n", result.error().message);
    return 1;
  }
  fmt::print("bytes {} idle_rss_kib {} peak_rss_kib {}\n", result->TotalSize, idle, statusKib("VmHWM:"));
  return 0;
}

int check(const fs::path& file, std::uint64_t size) {
  std::ifstream in(file, std::ios::binary);
  std::string got(1 << 20, '\0');
  std::string want(1 << 20, '\0');
  std::uint64_t at = 0;
  while (in) {
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    for (std::size_t b = 0; b < n; b += kBlock) fillBlock(want.data() + b, at + b, std::min(kBlock, n - b));
    if (at + n > size || got.compare(0, n, want, 0, n) != 0) {
      fmt::print(stderr, "{}: differs from the served file near byte {}\n", file.string(), at);
      return 1;
    }
    at += n;
  }
  if (at != size) {
    fmt::print(stderr, "{}: {} bytes, expected {}\n", file.string(), at, size);
    return 1;
  }
  return 0;
}

int flight(const std::string& address, std::uint64_t size, int downloads) {
  fakes::FirmwareSource source({.address = address});
  source.addFile("/fw.bin", pattern(size));
  const fs::path dir = fs::temp_directory_path() / fmt::format("talvane-flight-{}", std::random_device()());
  firmwarecache::FirmwareCache cache(dir);
  if (auto ok = cache.Init(); !ok) {
    fmt::print(stderr, "cache: {}\n", ok.error().message);
    return 1;
  }
  net::HttpClient http;
  const Context ctx = Context::background().withTimeout(std::chrono::minutes(5));
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < downloads; ++i) {
    callers.emplace_back([&] {
      bool fetched = false;
      auto path = cache.fetchOnce(
          ctx, "fw.bin", {.source = source.url("/fw.bin")},
          [&](const fs::path& out) -> Result<> {
            multidownloader::MultiDownloader downloader(http);
            auto result = downloader.Download(ctx, source.url("/fw.bin"), out);
            if (!result) return tl::unexpected(result.error());
            return {};
          },
          &fetched);
      if (!path) {
        fmt::print(stderr, "download failed: {}\n", path.error().message);
        ++failed;
      }
      if (fetched) ++ran;
    });
  }
  for (auto& t : callers) t.join();
  const int rc = failed == 0 && check(dir / "fw.bin", size) == 0 ? 0 : 1;
  const auto ranges = (size + 2 * 1024 * 1024 - 1) / (2 * 1024 * 1024);
  fmt::print("downloads {} failed {} fetches {} head {} get {} ranges {}\n", downloads, failed.load(), ran.load(),
             source.count("HEAD", "/fw.bin"), source.count("GET", "/fw.bin"), ranges);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "serve") return serve(args[1], std::stoull(args[2]), std::stoi(args[3]));
    if (args.size() == 3 && args[0] == "fetch") return fetch(args[1], args[2]);
    if (args.size() == 3 && args[0] == "check") return check(args[1], std::stoull(args[2]));
    if (args.size() == 4 && args[0] == "flight") return flight(args[1], std::stoull(args[2]), std::stoi(args[3]));
  } catch (const std::exception& e) {
    fmt::print(stderr, "download_driver: {}\n", e.what());
    return 2;
  }
  fmt::print(stderr, "usage: download_driver serve|fetch|check|flight ...\n");
  return 2;
}
