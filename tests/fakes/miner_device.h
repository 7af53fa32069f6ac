// One simulated miner's state and API behaviour, without any networking: the farm's
// connection code parses requests, asks the device for the answer and writes it out.
// Thread-safe: every member takes the device's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/miner_farm.h"

namespace talvane::fakes::detail {

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  [[nodiscard]] std::string_view path() const;
  [[nodiscard]] std::string_view query() const;
  // Value of the first header with this name (case-insensitive), or nullptr.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

// What the miner does after taking a file for install (carried out by the farm, which owns
// the listener).
struct InstallPlan {
  AfterInstall mode = AfterInstall::Stay;
  std::chrono::milliseconds rebootFor{0};
  bool silent = false;
  std::string version;  // the version it runs once back (empty: unchanged)
};

struct Reply {
  int status = 200;
  std::string_view contentType = "application/json";  // always a static string
  std::shared_ptr<const std::string> shared;          // pre-rendered body, when set
  std::string body;

  [[nodiscard]] std::string_view bodyView() const { return shared ? std::string_view(*shared) : std::string_view(body); }
  std::chrono::milliseconds delay{0};  // waited before the answer is written
  Hold hold;                           // then released before it is written
  std::optional<InstallPlan> install;  // carried out once the answer is written (or the connection dropped)
};

// How a miner treats the body of a firmware upload while it arrives.
struct UploadPolicy {
  std::uint64_t resetAfterBytes = 0;  // 0: never
  bool resetChunkedOnly = false;
  bool dropAfterBody = false;
};

class MinerDevice {
 public:
  explicit MinerDevice(MinerSpec spec);

  [[nodiscard]] std::string ip() const;
  [[nodiscard]] std::string mac() const;

  // The fault in force for a request path (mode None when none applies).
  [[nodiscard]] FaultSpec faultFor(std::string_view path) const;
  void setFault(FaultSpec fault);
  [[nodiscard]] FaultSpec fault() const;

  void noteConnection();
  // A request that gets no answer (hang, reset): only recorded.
  void recordUnanswered(RequestHead head);
  // Answers an ordinary request (not an upload, not a WebSocket) and records it.
  Reply handle(RequestHead head, std::string body, const FaultSpec& fault);

  [[nodiscard]] UploadPolicy uploadPolicy() const;
  // Records a firmware upload whose body was read and decides the answer; an upload the
  // client abandoned (answered = false) is recorded with status 0. A miner that drops the
  // connection after the whole body (dropped = true) answers nothing but may install it.
  Reply finishUpload(RequestHead head, UploadRecord upload, const FaultSpec& fault, bool answered = true,
                     bool dropped = false);
  // Counts an upload from its first byte to its end, and notes two at once.
  void beginUpload();
  void endUpload();
  // While rebooting silently, requests are read and never answered.
  void setRebooting(bool rebooting);
  [[nodiscard]] bool rebooting() const;

  // WebSocket handshake: nullopt to accept (a logs path, recorded as a session), else the refusal.
  std::optional<Reply> admitLogs(RequestHead head, const FaultSpec& fault);
  void recordLogMessage(std::string message);
  void recordLogSessionEnd();
  void recordHugeBodyBytes(std::uint64_t bytes);
  [[nodiscard]] std::chrono::milliseconds logInterval() const;
  [[nodiscard]] std::string logLine(std::uint64_t seq) const;

  void update(const std::function<void(MinerSpec&)>& change);
  [[nodiscard]] MinerSpec spec() const;
  void revokeTokens();

  [[nodiscard]] MinerStats stats() const;
  void resetStats();
  bool waitFor(const std::function<bool(const MinerStats&)>& predicate, std::chrono::milliseconds timeout) const;

 private:
  struct Auth {
    bool hasKey = false;
    bool keyOk = false;
    bool hasBearer = false;
    bool bearerOk = false;
    // A credential was presented and none of the presented ones is valid.
    [[nodiscard]] bool rejected() const { return (hasKey || hasBearer) && !keyOk && !bearerOk; }
    [[nodiscard]] bool granted() const { return keyOk || bearerOk; }
  };

  // All private members expect mu_ to be held.
  void normalise();
  void render();
  [[nodiscard]] Auth authOf(const RequestHead& head) const;
  [[nodiscard]] bool hasKey(std::string_view key) const;
  Reply route(const RequestHead& head, const std::string& body);
  Reply unlock(const std::string& body);
  Reply addKey(const Auth& auth, const std::string& body);
  Reply deleteKey(const Auth& auth, const std::string& body);
  Reply listKeys(const Auth& auth) const;
  Reply metrics(std::string_view query);
  Reply faultReply(const FaultSpec& fault, std::string_view path) const;
  void record(RequestHead&& head, std::string body);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  MinerSpec spec_;
  FaultSpec fault_;
  std::uint64_t seed_ = 0;
  std::uint64_t tokenCounter_ = 0;
  std::deque<std::string> tokens_;
  std::shared_ptr<const std::string> info_;
  std::shared_ptr<const std::string> infoEmptyMac_;
  std::shared_ptr<const std::string> summary_;
  std::shared_ptr<const std::string> factoryInfo_;
  std::shared_ptr<const std::string> perfSummary_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> metrics_;
  MinerStats stats_;
  std::uint64_t uploadsInProgress_ = 0;
  bool rebooting_ = false;
};

// Reason phrase of an HTTP status.
[[nodiscard]] std::string_view reasonPhrase(int status);
// 127.1.0.1 -> 0x7f010001; nullopt unless a dotted IPv4 address.
[[nodiscard]] std::optional<std::uint32_t> parseIpv4(std::string_view ip);
[[nodiscard]] std::string formatIpv4(std::uint32_t ip);

}  // namespace talvane::fakes::detail
