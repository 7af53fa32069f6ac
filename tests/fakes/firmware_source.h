// A loopback file server standing in for the places firmware files are fetched from (the
// release hosts, the monitoring service's download proxy behind it). It serves files from
// memory or from disk per path, over HTTP/1.1 with persistent connections:
//
//   FirmwareSource source({.address = "127.64.0.1"});
//   source.addFile("/acme/fw/releases/download/v1/fw.bin", content);            // ranges
//   source.addFile("/plain.bin", content, {.serving = Serving::NoRanges});       // no Accept-Ranges
//   source.addFile("/stream.bin", content, {.serving = Serving::NoLength});      // chunked, no length
//   source.addChunkSet("/big.bin", content, 1 << 20);   // /big.bin.parts/manifest.json + parts
//   source.setFaults("/plain.bin", {.dropAfter = 1000, .times = 1});
//   source.addRedirect("/latest/fw.bin", other.url("/v2/fw.bin"));  // 302 to another URL
//   auto url = source.url("/plain.bin");
//
// Every request is recorded (method, target, Range header). Unknown paths answer 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/hold.h"

namespace talvane::fakes {

enum class Serving {
  Ranges,    // "Accept-Ranges: bytes", Content-Length, honours Range with 206
  NoRanges,  // no Accept-Ranges header (a Range is still honoured when one is sent)
  NoLength,  // no Accept-Ranges, no Content-Length: the body is sent chunked, Range ignored
};

// What goes wrong when a file is asked for. The faults apply to `times` requests they concern
// (every one when negative) after the first `after` of them, which are answered normally;
// `status` concerns HEAD and GET, the others GET only.
struct SourceFaults {
  int status = 0;  // answer this status with statusBody instead of the file
  std::string statusBody = "upstream failure";
  std::string statusContentType = "text/plain; charset=utf-8";
  bool htmlPage = false;         // 200 with a "text/html; charset=utf-8" login page
  bool htmlAsOctets = false;     // 200 with an HTML page labelled application/octet-stream
  std::optional<std::int64_t> dropAfter;  // announce the whole answer, send this many bytes, close
  bool wholeForRange = false;    // a ranged GET is answered 200 with the whole file
  std::int64_t shortBy = 0;      // the answer (whole or range) lacks its last bytes; length matches
  std::int64_t bytesPerSecond = 0;        // slow source: the body trickles at this rate
  std::chrono::milliseconds delay{0};     // wait this long before answering
  // A host that lies about the file: ranged answers give this as the total after "/" in their
  // Content-Range ("*", or another number) instead of the file's size.
  std::optional<std::string> rangeTotal;
  // A host that announces an absurd length: HEAD and whole GET answers give this Content-Length;
  // a GET then sends the file's real bytes and closes the connection. Concerns HEAD too.
  std::optional<std::int64_t> announceLength;
  // Answer only once this is set (or after 30 s): lets a test act while a download is surely
  // still going.
  Hold holdUntil;
  int times = -1;
  int after = 0;
};

struct FileOptions {
  Serving serving = Serving::Ranges;
  std::string contentType = "application/octet-stream";
  SourceFaults faults;
};

struct ChunkSetOptions {
  bool withSha256 = true;  // the manifest gives each part's digest
  int shortPart = -1;      // this part (0-based) is stored one byte short of its manifest size
  int wrongShaPart = -1;   // the manifest gives this part a wrong digest
};

struct SourceRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string range;   // the Range header, empty without one
};

struct FirmwareSourceOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  unsigned threads = 2;
};

class FirmwareSource {
 public:
  explicit FirmwareSource(FirmwareSourceOptions options = {});  // listening once built; throws when it cannot
  ~FirmwareSource();
  FirmwareSource(const FirmwareSource&) = delete;
  FirmwareSource& operator=(const FirmwareSource&) = delete;

  // "http://<address>:<port>" + path
  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& address() const;

  // path: the request path without query ("/a/b.bin"). A later call replaces the file.
  void addFile(const std::string& path, std::string content, FileOptions options = {});
  void addFileFromDisk(const std::string& path, const std::filesystem::path& file, FileOptions options = {});
  // Answers HEAD and GET of path with `status` (a redirect) and "Location: <location>".
  void addRedirect(const std::string& path, const std::string& location, int status = 302);
  // Registers "<path>.parts/manifest.json" and the parts "<path>.parts/<name>.part<NNN>",
  // each partSize bytes (the last one the rest). Returns the manifest's text.
  std::string addChunkSet(const std::string& path, const std::string& content, std::int64_t partSize,
                          ChunkSetOptions options = {});
  // The parts' names of a chunk set, in manifest order ("fw.bin.part000", ...).
  static std::string partName(const std::string& path, int index);
  void setFaults(const std::string& path, SourceFaults faults);
  void remove(const std::string& path);

  [[nodiscard]] std::vector<SourceRequest> requests() const;
  // Requests with this method whose path (target up to "?") is path.
  [[nodiscard]] int count(const std::string& method, const std::string& path) const;
  void clearRequests();
  // Connections accepted so far.
  [[nodiscard]] int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex SHA-256 of data.
std::string sha256Hex(std::string_view data);

}  // namespace talvane::fakes
