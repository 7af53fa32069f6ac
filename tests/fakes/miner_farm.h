// A farm of simulated miners in one process, for tests, the demo and benchmarks.
//
// Every miner listens on its own loopback address (127.x.y.z) and speaks the miners' HTTP
// API: identity, unlock, API keys, telemetry documents, the logs WebSocket and the
// firmware-update endpoint. Fault modes can be switched per miner while the farm runs, and
// every miner records what it was sent so tests can assert on the agent's requests.
//
//   talvane::fakes::MinerFarm farm({.port = 0});          // 0: an ephemeral port per miner
//   auto m = farm.add({.ip = "127.77.0.1", .apiKeys = {{"k", "ours"}}});
//   farm.setFault(m.ip, Fault::Hang);
//   farm.setOnline(m.ip, false);                           // connections are now refused
//   auto seen = farm.stats(m.ip).lastApiKey;
//
// Asio and Beast stay inside miner_farm.cpp; this header is cheap to include.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/hold.h"
#include "support/eventually.h"

namespace talvane::fakes {

enum class Fault {
  None,
  Slow,         // answer normally after FaultSpec::delay
  Hang,         // read the request, never answer; the connection stays open
  Reset,        // read the request head, then reset the connection (RST)
  ErrorStatus,  // answer FaultSpec::status with a JSON error body
  Html,         // answer 200 with an HTML page instead of JSON
  InvalidJson,  // answer 200 with a truncated JSON document
  EmptyMac,     // the identity document carries an empty MAC; other paths are normal
  ResetMidAnswer,  // send the answer's head and half its body, then reset the connection
  HugeBody,        // answer 200 with a FaultSpec::bodyBytes body, produced as it is sent
};

// Text names used by the control file and minersim: none, slow, hang, reset, status, html,
// invalid-json, empty-mac, reset-mid-answer, huge-body.
[[nodiscard]] std::string_view faultName(Fault fault);
[[nodiscard]] std::optional<Fault> faultFromName(std::string_view name);

struct FaultSpec {
  Fault mode = Fault::None;
  // Added before any answer (every mode that answers); this is what Fault::Slow waits.
  std::chrono::milliseconds delay{0};
  int status = 500;            // for Fault::ErrorStatus
  std::string pathPrefix;      // the fault applies only to request paths starting with this; empty: all
  // The body of a Fault::ErrorStatus answer, bytes as given (a device's own text, which need not
  // be UTF-8); empty: a JSON error object.
  std::string body;
  // Body size for Fault::HugeBody. The body is written from one small buffer as the peer
  // reads it, so even a gigabyte costs the farm no memory; a peer that stops reading stops it.
  std::uint64_t bodyBytes = std::uint64_t{1} << 30;
};

// What a miner does once it has taken a firmware file (an upload it accepted, or one it read
// whole and then dropped). The "new version" is the one the file's manifest names (see
// firmwareManifest), else MinerSpec::nextVersion, else the version the miner had.
enum class AfterInstall {
  Stay,              // keeps answering, at once with the new version
  Reboot,            // offline for rebootFor, then back with the new version
  RebootOldVersion,  // offline for rebootFor, then back with the version it had
  NeverBack,         // goes offline for good
};

// The first line of a firmware file that names its version: "talvane-firmware version=<v>\n".
// Files without it are still installed; the miner then takes MinerSpec::nextVersion.
[[nodiscard]] std::string firmwareManifest(std::string_view version);
// The version named by a manifest at the start of these bytes, if any.
[[nodiscard]] std::optional<std::string> firmwareManifestVersion(std::string_view fileStart);

struct ApiKey {
  std::string key;
  std::string description;
  bool operator==(const ApiKey&) const = default;
};

struct MinerSpec {
  std::string ip;        // required: a 127.0.0.0/8 address
  std::string mac;       // empty: macForAddress(ip)
  std::string hostname;  // empty: hostnameForAddress(ip)
  std::string miner = "Tarko Miner";
  std::string model = "Antminer S19j Pro";
  std::string fwName = "Tarko";
  std::string fwVersion = "2.4.1";
  std::string algorithm = "sha256d";
  std::string platform = "aml";
  std::string installType = "nand";
  std::string buildName = "zelmar";
  std::string password = "rovan";
  std::vector<ApiKey> apiKeys;

  bool locked = false;                 // unlock answers 403 whatever the password
  bool unlockNeedsAuth = false;        // unlock answers 401 (the miner wants other credentials)
  int keyRejectStatus = 401;           // GET /api/v1/apikeys without an accepted key: 401 or 403
  int deleteMissingStatus = 404;       // deleting an absent key: 404 or 422 (body says "not found")
  // The error text of that answer; firmware builds differ ("API key does not exist", ...).
  std::string deleteMissingError = "API key not found";
  bool perfSummaryNeedsBearer = false; // perf-summary only with a valid unlock token
  bool logsNeedKey = true;             // logs WebSocket handshake needs an installed x-api-key
  bool uploadNeedsAuth = true;         // firmware upload needs an installed key or a valid token
  // Firmware upload: a miner whose firmware takes no key for updates answers 401 to X-API-KEY
  // (an unlock token still works); a complete, accepted upload is answered after installDelay,
  // and not before installHold (when given) is released.
  bool uploadRejectsKey = false;
  std::chrono::milliseconds installDelay{0};
  Hold installHold;
  // Resets the connection once this many upload body bytes have arrived (0: never); with
  // uploadResetChunkedOnly, only uploads sent without a length are reset.
  std::uint64_t uploadResetAfterBytes = 0;
  bool uploadResetChunkedOnly = false;
  // Reads the whole upload body, then closes the connection without an answer (a miner that
  // starts installing at once) and installs the file if it would have accepted it.
  bool uploadDropAfterBody = false;
  // After an install (see AfterInstall). While offline a miner refuses connections, or with
  // rebootSilent accepts them and never answers.
  AfterInstall afterInstall = AfterInstall::Stay;
  std::chrono::milliseconds rebootFor{0};
  bool rebootSilent = false;
  std::string nextVersion;
  // The logs WebSocket (any path under /api/v1/logs-ws/) sends a text line at once and then
  // every logInterval, echoes every message it receives with the same frame type, and closes
  // with code 1000 when it receives the text message "close" (or closeLogSessions is called).
  std::chrono::milliseconds logInterval{250};
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;    // bodies of ordinary requests (not firmware uploads), at most 64 KiB

  // Value of the first header with this name (case-insensitive), or empty.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
};

struct UploadRecord {
  int status = 0;                     // what the miner answered
  std::uint64_t bodyBytes = 0;        // whole request body as received
  bool chunked = false;               // sent with chunked transfer encoding
  std::optional<std::uint64_t> contentLength;
  bool expectContinue = false;        // the client asked for "100 Continue"
  std::string contentType;            // request Content-Type
  std::string apiKey;                 // X-API-KEY sent with the upload
  std::string authorization;          // Authorization sent with the upload
  bool complete = false;              // the multipart body ended with its closing boundary
  std::vector<std::string> partNames; // form part names in body order
  std::string fileName;               // file name of part "file"
  std::string fileContentType;        // content type of part "file"
  std::uint64_t fileSize = 0;
  std::string fileSha256;             // lower-case hex
  std::optional<std::string> keepSettings;  // value of field "keep_settings"
  bool reset = false;                 // the miner reset the connection part-way (uploadResetAfterBytes)
  std::string manifestVersion;        // the version the file's manifest names, if any
  bool dropped = false;               // read whole, then dropped without an answer (uploadDropAfterBody)
  bool installed = false;             // the miner took the file for install
};

struct MinerStats {
  std::uint64_t connections = 0;
  std::map<std::string, std::uint64_t> requestsByPath;  // path without the query
  std::vector<RecordedRequest> recent;                  // the last 32 requests, oldest first
  std::string lastApiKey;         // the last non-empty X-API-KEY seen on any request
  std::string lastAuthorization;  // the last non-empty Authorization seen on any request
  std::uint64_t unlocksGranted = 0;
  std::uint64_t unlocksRefused = 0;
  std::vector<UploadRecord> uploads;  // the last 16, oldest first
  std::uint64_t uploadsReceived = 0;  // every firmware upload that reached the miner
  std::uint64_t installs = 0;         // files taken for install
  bool uploadsOverlapped = false;     // two uploads were ever in progress at once
  std::uint64_t logSessions = 0;      // accepted logs WebSocket sessions
  std::uint64_t logSessionsEnded = 0; // of those, the ones whose connection has ended (either side)
  std::vector<std::string> logMessages;  // the last 64 messages received on them, oldest first
  std::string lastLogPath;
  std::string lastLogApiKey;
  std::uint64_t hugeBodyBytesSent = 0;  // body bytes of Fault::HugeBody answers written so far

  [[nodiscard]] std::uint64_t count(std::string_view path) const;
  // The last recorded request for this path (without query), or nullptr.
  [[nodiscard]] const RecordedRequest* last(std::string_view path) const;
};

enum class MinerKind { Supported, Unsupported, Managed, Keyed };
[[nodiscard]] std::string_view kindName(MinerKind kind);

struct MinerHandle {
  std::string ip;
  std::uint16_t port = 0;
  std::string mac;
  MinerKind kind = MinerKind::Supported;
  // "http://<ip>[:port]" + target
  [[nodiscard]] std::string url(std::string_view target) const;
};

// Weights of the miner kinds in a range; kinds are interleaved (smooth weighted round robin),
// so any prefix of the range holds roughly the same proportions.
struct FarmMix {
  unsigned supported = 1;    // supported build, no keys
  unsigned unsupported = 0;  // another build name, no keys
  unsigned managed = 0;      // supported build, the agent's key already installed
  unsigned keyed = 0;        // supported build, somebody else's key installed
};

struct RangeSpec {
  std::string first = "127.1.0.1";
  std::size_t count = 1;  // addresses ending in .0 or .255 are skipped, as the agent's scan does
  FarmMix mix;
  std::string supportedBuildName = "zelmar";
  std::string unsupportedBuildName = "stock";
  std::string agentKey = "agent-test-key";
  std::string otherKey = "foreign-key";
  MinerSpec base;  // every other field of the miners (ip, mac, hostname, build and keys are set per miner)
};

// Deterministic per-address identity: 127.1.0.1 -> "02:54:7F:01:00:01", "miner-127-1-0-1".
[[nodiscard]] std::string macForAddress(std::string_view ip);
[[nodiscard]] std::string hostnameForAddress(std::string_view ip);
// The next address after ip that does not end in .0 or .255 ("" past 127.255.255.254).
[[nodiscard]] std::string nextUsableAddress(std::string_view ip);
// Kinds of the first n miners of a range with this mix.
[[nodiscard]] std::vector<MinerKind> planKinds(const FarmMix& mix, std::size_t n);

// Raises the soft open-file limit to the hard limit; returns the soft limit now in force.
std::uint64_t raiseOpenFileLimit();

class MinerFarm {
 public:
  struct Options {
    std::uint16_t port = 80;  // port of every miner; 0 gives each miner its own ephemeral port
    unsigned threads = 2;     // io threads
    // Every answer waits a time drawn evenly from [answerDelayMin, answerDelayMax] first, as a
    // miner on a busy LAN answers; the wait holds a timer, not a thread. 0-0: at once.
    std::chrono::milliseconds answerDelayMin{0};
    std::chrono::milliseconds answerDelayMax{0};
  };

  MinerFarm();
  explicit MinerFarm(Options options);
  ~MinerFarm();
  MinerFarm(const MinerFarm&) = delete;
  MinerFarm& operator=(const MinerFarm&) = delete;

  // Binds and starts the miner; throws std::runtime_error when the address is taken or invalid.
  MinerHandle add(MinerSpec spec);
  // Adds range.count miners on consecutive usable addresses from range.first.
  std::vector<MinerHandle> addRange(const RangeSpec& range);
  // Stops listening and forgets the miner; open connections finish on their own.
  bool remove(std::string_view ip);

  [[nodiscard]] bool contains(std::string_view ip) const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::vector<MinerHandle> miners() const;  // in address order
  [[nodiscard]] std::optional<MinerHandle> handle(std::string_view ip) const;

  // Fault control; all return false for an unknown miner.
  bool setFault(std::string_view ip, Fault mode);
  bool setFault(std::string_view ip, FaultSpec fault);
  bool clearFault(std::string_view ip) { return setFault(ip, FaultSpec{}); }
  [[nodiscard]] std::optional<FaultSpec> fault(std::string_view ip) const;
  // Offline closes the listener (connections are refused); online listens again on the same port.
  // Throws std::runtime_error if the port cannot be bound again.
  bool setOnline(std::string_view ip, bool online);
  [[nodiscard]] bool online(std::string_view ip) const;

  // Changes the miner's configuration (identity, password, keys, policies) in one step.
  bool update(std::string_view ip, const std::function<void(MinerSpec&)>& change);
  [[nodiscard]] std::optional<MinerSpec> spec(std::string_view ip) const;
  bool installKey(std::string_view ip, ApiKey key);
  bool removeKey(std::string_view ip, std::string_view key);
  [[nodiscard]] std::vector<ApiKey> keys(std::string_view ip) const;
  bool revokeTokens(std::string_view ip);  // every unlock token given so far stops working
  // Closes the miner's open logs WebSocket sessions with this close code.
  bool closeLogSessions(std::string_view ip, std::uint16_t code = 1000);

  [[nodiscard]] MinerStats stats(std::string_view ip) const;  // empty stats for an unknown miner
  bool resetStats(std::string_view ip);
  // Waits until the predicate holds on the miner's stats or the timeout passes; re-checked on
  // every change the miner records. Returns whether it held.
  bool waitFor(std::string_view ip, const std::function<bool(const MinerStats&)>& predicate,
               std::chrono::milliseconds timeout = testsupport::kWaitLimit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvane::fakes
