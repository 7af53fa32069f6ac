/*
 * Decides how one simulated miner answers its API and remembers what it was asked. handle(),
 * finishUpload() and admitLogs() each take the lock, pick a Reply from the fault, the credentials
 * and the spec, and end in record(), which stores the request and wakes waitFor(). render() builds
 * most of the JSON documents ahead of time from the spec and a seed taken from the address, so the
 * same address shows the same figures on each run; update() has to render again for a changed spec
 * to show. The mutex is not recursive: private helpers rely on the caller's lock and would
 * deadlock if they took it themselves.
 */
#include "fakes/miner_device.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace talvane::fakes::detail {

namespace {

using ojson = nlohmann::ordered_json;

// The four count limits here bound lists that drop their oldest entry when full, so a long test
// run keeps only the latest entries.
constexpr std::size_t kRecentLimit = 32;
constexpr std::size_t kUploadLimit = 16;
constexpr std::size_t kLogMessageLimit = 64;
constexpr std::size_t kTokenLimit = 256;
// Applies to the recorded copy only; the request is answered from the full body before it is cut.
constexpr std::size_t kBodyRecordLimit = 64 * 1024;
// Also keeps the salts in metrics() apart: they start at 1000, 5000 and 9000, and 2000 points
// cannot reach from one range into the next.
constexpr int kMaxMetricPoints = 2000;

constexpr std::string_view kPathInfo = "/api/v1/info";
constexpr std::string_view kPathUnlock = "/api/v1/unlock";
constexpr std::string_view kPathKeys = "/api/v1/apikeys";
constexpr std::string_view kPathKeysDelete = "/api/v1/apikeys/delete";
constexpr std::string_view kPathSummary = "/api/v1/summary";
constexpr std::string_view kPathFactoryInfo = "/api/v1/chains/factory-info";
constexpr std::string_view kPathMetrics = "/api/v1/metrics";
constexpr std::string_view kPathPerfSummary = "/api/v1/perf-summary";
constexpr std::string_view kPathFirmwareUpdate = "/api/v1/firmware/update";
// Matched as a prefix, unlike the paths above, which must be equal; whatever follows it is
// accepted.
constexpr std::string_view kLogsPrefix = "/api/v1/logs-ws/";

constexpr std::string_view kHtmlPage =
    "<!DOCTYPE html>\n<html><head><title>Miner web interface</title></head>"
    "<body><div id=\"app\">Loading...</div><script src=\"/assets/app.js\"></script></body></html>\n";

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Mixes the bits so that neighbouring inputs, such as consecutive addresses or counters, give
// unrelated outputs. Each step can be reversed, so two different inputs never give the same
// result; unlock() gets distinct tokens from this. The multiplications are meant to wrap.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A deterministic number in [lo, hi] from the miner's seed and a salt.
double vary(std::uint64_t seed, std::uint64_t salt, double lo, double hi) {
  // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53, so unit
  // lies in [0, 1). With lo 95 and hi 120, a unit of 0.5 gives 107.5.
  const double unit = static_cast<double>(splitmix(seed ^ (salt * 0x100000001b3ull)) >> 11) / 9007199254740992.0;
  return lo + (hi - lo) * unit;
}

double round2(double v) { return static_cast<double>(static_cast<long long>(v * 100.0 + 0.5)) / 100.0; }

// Renders once into an immutable string that many replies can point to. A reply still being
// written keeps its text alive when render() puts a new document in place.
std::shared_ptr<const std::string> share(const ojson& doc) { return std::make_shared<const std::string>(doc.dump()); }

// The rendered text goes into body and shared stays null, because bodyView() prefers shared
// whenever it is set.
Reply jsonReply(int status, ojson doc) { return Reply{status, "application/json", nullptr, doc.dump()}; }

Reply errorReply(int status, std::string_view message) { return jsonReply(status, ojson{{"error", message}}); }

Reply sharedReply(std::shared_ptr<const std::string> body) { return Reply{200, "application/json", std::move(body), {}}; }

// Returns the value of the first "name=value" pair with that name, without percent-decoding. The
// whole value must be a number: in "time_slice=3600&step=6x", time_slice gives 3600 and step gives
// nullopt, as does an empty value or one too large for long long. A bare name without "=" is
// passed over.
std::optional<long long> queryInt(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      long long v = 0;
      const std::string_view text = pair.substr(eq + 1);
      const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
      return v;
    }
    // Without this exit after the last pair, amp + 1 would wrap to 0, nothing would be removed and
    // the loop would not end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The literal Z claims UTC, so the time has to go through gmtime and not local time.
std::string nowText() { return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr))); }

}  // namespace

// ---- RequestHead -------------------------------------------------------------------------

std::string_view RequestHead::path() const { return std::string_view(target).substr(0, target.find('?')); }

// The view points into target, so it is valid only while this head lives and its target is neither
// moved nor changed. A target that ends in "?" gives an empty query, like one without "?".
std::string_view RequestHead::query() const {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1);
}

// The pointer refers to this head's own storage; copy the value before the head is moved, as
// record() does.
const std::string* RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

// An unlisted status still gets a non-empty word, so a test may configure any number as an error
// status.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// ---- MinerDevice -------------------------------------------------------------------------

MinerDevice::MinerDevice(MinerSpec spec) : spec_(std::move(spec)) {
  // The order matters: normalise() supplies the hostname and MAC that render() prints, and
  // render() draws its figures from seed_. An address that does not parse seeds from 0. No lock is
  // needed yet, since no other thread can know the object.
  normalise();
  seed_ = splitmix(parseIpv4(spec_.ip).value_or(0));
  render();
}

// Fills blanks only, so values set in the spec win. As update() calls it too, clearing the MAC or
// hostname there brings back the one derived from the address; a miner that reports no MAC is
// therefore simulated by a fault, not by the spec.
void MinerDevice::normalise() {
  if (spec_.mac.empty()) spec_.mac = macForAddress(spec_.ip);
  if (spec_.hostname.empty()) spec_.hostname = hostnameForAddress(spec_.ip);
}

// Rebuilds the ready-made documents from spec_ and seed_. Each figure has its own salt, and
// per-chain figures use a base plus the chain index (10 to 12, 20 to 22 and so on), so a new
// figure needs an unused salt or it will move in step with another. Changing an existing salt
// changes what tests see.
void MinerDevice::render() {
  auto identity = [&](std::string_view mac) {
    ojson doc;
    doc["miner"] = spec_.miner;
    doc["model"] = spec_.model;
    doc["fw_name"] = spec_.fwName;
    doc["fw_version"] = spec_.fwVersion;
    doc["algorithm"] = spec_.algorithm;
    doc["platform"] = spec_.platform;
    doc["install_type"] = spec_.installType;
    doc["build_name"] = spec_.buildName;
    doc["system"] = {
        {"os", "GNU/Linux"},
        {"uptime", fmt::format("{} days, {}:{:02}", seed_ % 40, seed_ % 24, seed_ % 60)},
        {"network_status",
         {{"mac", mac},
          {"dhcp", true},
          {"ip", spec_.ip},
          {"netmask", "255.255.0.0"},
          {"gateway", formatIpv4((parseIpv4(spec_.ip).value_or(0) & 0xffff0000u) | 1u)},
          {"dns", ojson::array({"127.0.0.53"})},
          {"hostname", spec_.hostname}}},
    };
    return share(doc);
  };
  info_ = identity(spec_.mac);
  infoEmptyMac_ = identity("");

  const int chains = 3;
  const double nominal = round2(vary(seed_, 1, 95.0, 120.0));
  ojson chainList = ojson::array();
  ojson factoryChains = ojson::array();
  for (int c = 0; c < chains; ++c) {
    // Each chain gets a third of the nominal rate, varied by 0.94 to 1.03: with a nominal of 105,
    // the ideal is 35 and the current rate lies between 32.9 and 36.05.
    const double rate = round2(nominal / chains * vary(seed_, 10 + c, 0.94, 1.03));
    chainList.push_back({{"id", c + 1},
                         {"frequency", static_cast<int>(vary(seed_, 20 + c, 480, 560))},
                         {"voltage", static_cast<int>(vary(seed_, 30 + c, 1300, 1400))},
                         {"power_consumption", static_cast<int>(vary(seed_, 40 + c, 1000, 1150))},
                         {"hashrate_ideal", round2(nominal / chains)},
                         {"hashrate_rt", rate},
                         {"hw_errors", static_cast<int>(vary(seed_, 50 + c, 0, 40))},
                         {"pcb_temp", {{"min", 48}, {"max", static_cast<int>(vary(seed_, 60 + c, 58, 70))}}},
                         {"chip_temp", {{"min", 55}, {"max", static_cast<int>(vary(seed_, 70 + c, 70, 82))}}},
                         {"status", {{"state", "mining"}}}});
    factoryChains.push_back({{"id", c + 1},
                             {"serial", fmt::format("SN{:012X}", splitmix(seed_ + c) & 0xffffffffffffull)},
                             {"board_model", "BHB42601"},
                             {"chips", 126},
                             {"freq", 525},
                             {"hr_stock", round2(nominal / chains)}});
  }
  ojson summary;
  summary["miner"] = {
      {"miner_status", {{"miner_state", "mining"}, {"miner_state_time", static_cast<long long>(seed_ % 864000)}}},
      {"miner_type", spec_.model},
      {"hardware_version", "g19"},
      {"firmware_version", spec_.fwVersion},
      {"average_hashrate", round2(nominal * 0.99)},
      {"instant_hashrate", round2(nominal * vary(seed_, 2, 0.95, 1.03))},
      {"hr_nominal", nominal},
      {"power_consumption", static_cast<int>(vary(seed_, 3, 3000, 3450))},
      {"power_efficiency", round2(vary(seed_, 4, 28.0, 33.0))},
      {"pcb_temp", {{"min", 48}, {"max", 66}}},
      {"chip_temp", {{"min", 55}, {"max", 78}}},
      {"cooling", {{"fan_num", 4}, {"fan_duty", 60}}},
      {"pools",
       ojson::array({{{"id", 0},
                      {"url", "stratum+tcp://pool.invalid:3333"},
                      {"user", fmt::format("farm.{}", spec_.hostname)},
                      {"status", "active"},
                      {"accepted", static_cast<long long>(vary(seed_, 5, 1000, 90000))},
                      {"rejected", static_cast<long long>(vary(seed_, 6, 0, 40))}}})},
      {"chains", chainList},
  };
  summary_ = share(summary);
  factoryInfo_ = share(ojson{{"chains", factoryChains},
                             {"psu", {{"model", "APW12"}, {"serial", fmt::format("PSU{:08X}", seed_ & 0xffffffffu)}}},
                             {"hr_stock", nominal},
                             {"has_pics", true}});
  perfSummary_ = share(ojson{{"current_preset",
                              {{"name", "3300"},
                               {"pretty", "3300 watt ~ 110 TH"},
                               {"status", "tuned"},
                               {"modded_psu_required", false}}},
                             {"preset_switcher", {{"enabled", false}, {"power_delta", 0}}},
                             {"autotune", {{"enabled", true}, {"profile", "efficiency"}}}});
  metrics_.clear();
}

std::string MinerDevice::ip() const {
  std::lock_guard lk(mu_);
  return spec_.ip;
}

std::string MinerDevice::mac() const {
  std::lock_guard lk(mu_);
  return spec_.mac;
}

// A delay alone counts as a fault, so mode None with a delay is still returned. An empty prefix
// matches every path; otherwise the path must begin with it, and a request outside it gets a
// default FaultSpec, without the delay.
FaultSpec MinerDevice::faultFor(std::string_view path) const {
  std::lock_guard lk(mu_);
  if (fault_.mode == Fault::None && fault_.delay.count() == 0) return {};
  if (!fault_.pathPrefix.empty() && path.substr(0, fault_.pathPrefix.size()) != fault_.pathPrefix) return {};
  return fault_;
}

void MinerDevice::setFault(FaultSpec fault) {
  std::lock_guard lk(mu_);
  fault_ = std::move(fault);
}

FaultSpec MinerDevice::fault() const {
  std::lock_guard lk(mu_);
  return fault_;
}

void MinerDevice::noteConnection() {
  std::lock_guard lk(mu_);
  ++stats_.connections;
}

// Expects mu_ to be held and consumes the head, so callers build their reply first. The path is
// counted and the credentials are copied before target and headers are moved out. A request
// without credentials leaves the last seen ones in place. The notification also covers counters
// the caller changed under the same lock, such as those of unlock().
void MinerDevice::record(RequestHead&& head, std::string body) {
  ++stats_.requestsByPath[std::string(head.path())];
  if (const auto* k = head.header("X-API-KEY"); k != nullptr && !k->empty()) stats_.lastApiKey = *k;
  if (const auto* a = head.header("Authorization"); a != nullptr && !a->empty()) stats_.lastAuthorization = *a;
  if (body.size() > kBodyRecordLimit) body.resize(kBodyRecordLimit);
  if (stats_.recent.size() >= kRecentLimit) stats_.recent.erase(stats_.recent.begin());
  stats_.recent.push_back(RecordedRequest{std::move(head.method), std::move(head.target), std::move(head.headers), std::move(body)});
  changed_.notify_all();
}

void MinerDevice::recordUnanswered(RequestHead head) {
  std::lock_guard lk(mu_);
  record(std::move(head), {});
}

bool MinerDevice::hasKey(std::string_view key) const {
  return std::any_of(spec_.apiKeys.begin(), spec_.apiKeys.end(), [&](const ApiKey& k) { return k.key == key; });
}

// Notes separately whether a credential was sent and whether it is valid, since some endpoints
// refuse only wrong credentials and others demand a right one.
MinerDevice::Auth MinerDevice::authOf(const RequestHead& head) const {
  Auth a;
  if (const auto* key = head.header("X-API-KEY"); key != nullptr) {
    a.hasKey = true;
    // An empty header counts as a key that was sent but never as a valid one, even if the spec
    // lists an empty key.
    a.keyOk = !key->empty() && hasKey(*key);
  }
  if (const auto* authz = head.header("Authorization"); authz != nullptr) {
    // Set for any Authorization header, so another scheme such as Basic counts as a credential
    // that is not valid.
    a.hasBearer = true;
    constexpr std::string_view kBearer = "Bearer ";
    // The strict size comparison makes sure at least one character follows the scheme. The scheme
    // is compared without case, the token exactly.
    if (authz->size() > kBearer.size() && iequals(std::string_view(*authz).substr(0, kBearer.size()), kBearer)) {
      const std::string_view token = std::string_view(*authz).substr(kBearer.size());
      a.bearerOk = std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
    }
  }
  return a;
}

// Only the three modes that replace the whole answer belong here; callers check for them first,
// because any other mode would yield an empty 200.
Reply MinerDevice::faultReply(const FaultSpec& fault, std::string_view path) const {
  switch (fault.mode) {
    case Fault::ErrorStatus:
      if (!fault.body.empty()) return Reply{fault.status, "text/plain", nullptr, fault.body};
      return errorReply(fault.status, "internal error");
    case Fault::Html:
      return Reply{200, "text/html; charset=utf-8", nullptr, std::string(kHtmlPage)};
    case Fault::InvalidJson:
      // Doubled braces are fmt's escape for single ones. The text stops after the hostname key, so
      // it cannot be parsed although status and content type look normal and the MAC is present.
      return Reply{200, "application/json", nullptr,
                   fmt::format(R"({{"system": {{"network_status": {{"mac": "{}", "hostname": )", spec_.mac)};
    default:
      return {};
  }
}

// Routes the request unless the fault replaces the answer, in which case no token is issued and no
// key changes, but the request is still recorded. Recording comes last because it moves head and
// body away.
Reply MinerDevice::handle(RequestHead head, std::string body, const FaultSpec& fault) {
  std::lock_guard lk(mu_);
  Reply reply;
  if (fault.mode == Fault::ErrorStatus || fault.mode == Fault::Html || fault.mode == Fault::InvalidJson) {
    reply = faultReply(fault, head.path());  // a failing miner changes nothing
  } else {
    reply = route(head, body);
    // Swaps the body only on success, so a 401 for a wrong key or a 405 stays as it is.
    if (fault.mode == Fault::EmptyMac && head.path() == kPathInfo && reply.status == 200) reply.shared = infoEmptyMac_;
  }
  record(std::move(head), std::move(body));
  return reply;
}

// The method is checked before the credentials, so a wrong method gives 405 even with a bad key.
// The path view points into head, which must stay unmoved until this returns.
Reply MinerDevice::route(const RequestHead& head, const std::string& body) {
  const std::string_view path = head.path();
  const bool get = head.method == "GET";
  const bool post = head.method == "POST";
  const Auth auth = authOf(head);

  if (path == kPathInfo) {
    if (!get) return errorReply(405, "method not allowed");
    // Testing a key on the identity endpoint: only an installed key passes.
    if (auth.hasKey && !auth.keyOk) return errorReply(401, "unauthorized");
    return sharedReply(info_);
  }
  if (path == kPathUnlock) {
    if (!post) return errorReply(405, "method not allowed");
    return unlock(body);
  }
  if (path == kPathKeys) {
    if (post) return addKey(auth, body);
    if (get) return listKeys(auth);
    return errorReply(405, "method not allowed");
  }
  if (path == kPathKeysDelete) {
    if (!post) return errorReply(405, "method not allowed");
    return deleteKey(auth, body);
  }
  if (path == kPathSummary || path == kPathFactoryInfo || path == kPathMetrics || path == kPathPerfSummary) {
    if (!get) return errorReply(405, "method not allowed");
    // With this option a valid API key alone is not enough, while the other read endpoints accept
    // either credential.
    if (path == kPathPerfSummary && spec_.perfSummaryNeedsBearer && !auth.bearerOk) return errorReply(401, "unauthorized");
    // Refuses only when credentials were sent and none is valid: no credentials at all pass, and
    // so does a wrong key together with a valid token.
    if (auth.rejected()) return errorReply(401, "unauthorized");
    if (path == kPathSummary) return sharedReply(summary_);
    if (path == kPathFactoryInfo) return sharedReply(factoryInfo_);
    if (path == kPathPerfSummary) return sharedReply(perfSummary_);
    return metrics(head.query());
  }
  if (path == kPathFirmwareUpdate) return errorReply(405, "method not allowed");  // POSTs are streamed elsewhere
  return jsonReply(404, ojson{{"error", "not found"}, {"path", path}});
}

// Exchanges the password for a bearer token. The order of the checks decides the answer: a locked
// miner returns 403 even for the right password, but a malformed body gets 400 first. Each path
// counts as either granted or refused.
Reply MinerDevice::unlock(const std::string& body) {
  if (spec_.unlockNeedsAuth) {
    ++stats_.unlocksRefused;
    return errorReply(401, "unauthorized");
  }
  // With exceptions switched off, bad JSON comes back as a discarded value. The checks below must
  // keep their order, since indexing a const object with a missing key is undefined.
  const auto doc = ojson::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("pw") || !doc["pw"].is_string()) {
    ++stats_.unlocksRefused;
    return errorReply(400, "invalid request body");
  }
  if (spec_.locked) {
    ++stats_.unlocksRefused;
    return errorReply(403, "miner is locked");
  }
  if (doc["pw"].get<std::string>() != spec_.password) {
    ++stats_.unlocksRefused;
    return errorReply(403, "incorrect password");
  }
  // The counter goes up before use and is never reset, so no token of this device repeats, even
  // after revokeTokens(). The same sequence of unlocks gives the same tokens on every run.
  ++tokenCounter_;
  std::string token = fmt::format("{:016x}{:016x}", splitmix(seed_ ^ tokenCounter_), splitmix(tokenCounter_ * 31 + seed_));
  // At the limit the oldest token stops being valid: the 257th unlock ends the first one's
  // session.
  if (tokens_.size() >= kTokenLimit) tokens_.pop_front();
  tokens_.push_back(token);
  ++stats_.unlocksGranted;
  return jsonReply(200, ojson{{"token", token}});
}

// Needs a token from unlock(); an API key cannot add further keys. Adding a key that exists
// replaces its description instead of creating a duplicate, and a missing or non-string
// description is stored as empty.
Reply MinerDevice::addKey(const Auth& auth, const std::string& body) {
  if (!auth.bearerOk) return errorReply(401, "unauthorized");
  const auto doc = ojson::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("key") || !doc["key"].is_string() ||
      doc["key"].get<std::string>().empty()) {
    return errorReply(400, "key is required");
  }
  std::string key = doc["key"].get<std::string>();
  std::string description = doc.contains("description") && doc["description"].is_string() ? doc["description"].get<std::string>() : "";
  auto it = std::find_if(spec_.apiKeys.begin(), spec_.apiKeys.end(), [&](const ApiKey& k) { return k.key == key; });
  if (it != spec_.apiKeys.end()) {
    it->description = std::move(description);
  } else {
    spec_.apiKeys.push_back(ApiKey{std::move(key), std::move(description)});
  }
  return jsonReply(200, ojson{{"status", "ok"}});
}

Reply MinerDevice::listKeys(const Auth& auth) const {
  // The refusal status comes from the spec, and it applies to absent credentials as well as wrong
  // ones.
  if (!auth.granted()) return errorReply(spec_.keyRejectStatus, "unauthorized");
  ojson list = ojson::array();
  for (const auto& k : spec_.apiKeys) {
    // Like real firmware, only a prefix of each key is shown back.
    list.push_back({{"key", k.key.substr(0, 4) + "****"}, {"description", k.description}});
  }
  return jsonReply(200, ojson{{"keys", list}});
}

// Needs a bearer token like addKey(). What happens for a key that is not installed is
// configurable, both status and message, so tests can play through different firmware answers.
Reply MinerDevice::deleteKey(const Auth& auth, const std::string& body) {
  if (!auth.bearerOk) return errorReply(401, "unauthorized");
  const auto doc = ojson::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("key") || !doc["key"].is_string()) {
    return errorReply(400, "key is required");
  }
  const auto key = doc["key"].get<std::string>();
  const auto it = std::find_if(spec_.apiKeys.begin(), spec_.apiKeys.end(), [&](const ApiKey& k) { return k.key == key; });
  if (it == spec_.apiKeys.end()) return errorReply(spec_.deleteMissingStatus, spec_.deleteMissingError);
  spec_.apiKeys.erase(it);
  return jsonReply(200, ojson{{"status", "deleted"}});
}

// Renders a series on first request and keeps it under its numbers. Absent or unreadable
// parameters take the defaults, so an empty query and "time_slice=86400&step=60" share the entry
// "86400/60", with 1440 points.
Reply MinerDevice::metrics(std::string_view query) {
  const long long slice = queryInt(query, "time_slice").value_or(86400);
  const long long step = queryInt(query, "step").value_or(60);
  if (slice <= 0 || step <= 0) return errorReply(400, "invalid time_slice or step");
  const std::string key = fmt::format("{}/{}", slice, step);
  if (const auto it = metrics_.find(key); it != metrics_.end()) return sharedReply(it->second);

  // The limit is applied before the cast, so a huge quotient cannot overflow int: 86400/10 would
  // be 8640 points and becomes 2000. A slice shorter than the step gives an empty series.
  const int points = static_cast<int>(std::min<long long>(slice / step, kMaxMetricPoints));
  ojson series = ojson::array();
  // Uses the same salt and range as render(), so the series varies around the nominal rate shown
  // in the summary.
  const double nominal = vary(seed_, 1, 95.0, 120.0);
  for (int i = 0; i < points; ++i) {
    series.push_back({{"time", 1700000000LL + static_cast<long long>(i) * step},
                      {"data",
                       {{"hashrate", round2(nominal * vary(seed_, 1000 + i, 0.95, 1.03))},
                        {"temperature", static_cast<int>(vary(seed_, 5000 + i, 60, 80))},
                        {"power", static_cast<int>(vary(seed_, 9000 + i, 3000, 3450))}}}});
  }
  auto rendered = share(ojson{{"time_slice", slice}, {"step", step}, {"metrics", series}});
  // Keeps at most four series. The map is ordered by key text, so the one dropped is the first in
  // that order, not the oldest; it is simply rendered again when next asked for.
  if (metrics_.size() >= 4) metrics_.erase(metrics_.begin());
  metrics_.emplace(key, rendered);
  return sharedReply(std::move(rendered));
}

UploadPolicy MinerDevice::uploadPolicy() const {
  std::lock_guard lk(mu_);
  return UploadPolicy{spec_.uploadResetAfterBytes, spec_.uploadResetChunkedOnly, spec_.uploadDropAfterBody};
}

namespace {

// The file part must come first and "keep_settings" must say true or false: the firmware reads
// the form in one pass and installs as soon as it has the file and its options.
std::optional<std::string_view> formProblem(const UploadRecord& upload) {
  const auto at = [&](std::string_view name) {
    return std::find(upload.partNames.begin(), upload.partNames.end(), name) - upload.partNames.begin();
  };
  const auto file = at("file");
  const auto keep = at("keep_settings");
  const auto parts = static_cast<std::ptrdiff_t>(upload.partNames.size());
  if (file == parts) return "missing form file \"file\"";
  if (keep == parts) return "missing form field \"keep_settings\"";
  if (keep < file) return "form field \"keep_settings\" must follow the file";
  if (upload.keepSettings != "true" && upload.keepSettings != "false") return "keep_settings must be true or false";
  return std::nullopt;
}

}  // namespace

void MinerDevice::beginUpload() {
  std::lock_guard lk(mu_);
  ++stats_.uploadsReceived;
  // The flag stays set until resetStats(), so a test can check after the fact that two uploads ran
  // at once.
  if (++uploadsInProgress_ > 1) stats_.uploadsOverlapped = true;
  changed_.notify_all();
}

void MinerDevice::endUpload() {
  std::lock_guard lk(mu_);
  // The guard keeps the unsigned count from wrapping to a huge value when there is no matching
  // beginUpload().
  if (uploadsInProgress_ > 0) --uploadsInProgress_;
}

void MinerDevice::setRebooting(bool rebooting) {
  std::lock_guard lk(mu_);
  rebooting_ = rebooting;
}

bool MinerDevice::rebooting() const {
  std::lock_guard lk(mu_);
  return rebooting_;
}

// Runs the checks in a fixed order and lets the first failure decide the answer. Nothing in spec_
// changes here: a successful upload only returns an InstallPlan for the caller to carry out. The
// credentials are read before record() consumes the head.
Reply MinerDevice::finishUpload(RequestHead head, UploadRecord upload, const FaultSpec& fault, bool answered,
                                bool dropped) {
  std::lock_guard lk(mu_);
  const Auth auth = authOf(head);
  Reply reply;
  // An abandoned upload is not judged at all, whereas a dropped one goes through the checks below,
  // because they decide whether it is installed.
  if (!answered && !dropped) {
    reply.status = 0;
  } else if (fault.mode == Fault::ErrorStatus || fault.mode == Fault::Html || fault.mode == Fault::InvalidJson) {
    reply = faultReply(fault, head.path());
  } else if (spec_.uploadRejectsKey && auth.hasKey) {
    reply = errorReply(401, "API keys cannot update firmware");
  } else if (spec_.uploadNeedsAuth ? !auth.granted() : auth.rejected()) {
    reply = errorReply(401, "unauthorized");
  } else if (upload.contentType.empty() || !upload.complete) {
    reply = errorReply(400, "expected a complete multipart/form-data body");
  } else if (upload.fileSize == 0 && upload.fileName.empty()) {
    reply = errorReply(400, "missing form file \"file\"");
  } else if (const auto problem = formProblem(upload)) {
    reply = errorReply(400, *problem);
  } else {
    reply = jsonReply(200, ojson{{"status", "ok"}, {"message", "firmware update started"}});
    reply.delay = spec_.installDelay;
    reply.hold = spec_.installHold;
    InstallPlan plan{.mode = spec_.afterInstall, .rebootFor = spec_.rebootFor, .silent = spec_.rebootSilent};
    // The version found in the upload wins over the one in the spec. For RebootOldVersion it stays
    // empty, which means the miner comes back unchanged.
    if (spec_.afterInstall != AfterInstall::RebootOldVersion) {
      plan.version = !upload.manifestVersion.empty() ? upload.manifestVersion : spec_.nextVersion;
    }
    reply.install = std::move(plan);
    upload.installed = true;
    ++stats_.installs;
  }
  // Runs after the decision so that reply.install survives while status, delay and hold are
  // cleared. It must also precede the line that copies the status, so that the upload is recorded
  // with 0.
  if (dropped) {
    // Nothing goes back: the miner went straight to installing what it read.
    reply.status = 0;
    reply.delay = {};
    reply.hold = {};
    upload.dropped = true;
  }
  upload.status = reply.status;
  if (const auto* k = head.header("X-API-KEY")) upload.apiKey = *k;
  if (const auto* a = head.header("Authorization")) upload.authorization = *a;
  if (stats_.uploads.size() >= kUploadLimit) stats_.uploads.erase(stats_.uploads.begin());
  stats_.uploads.push_back(std::move(upload));
  // The body is left out on purpose here: the upload's details are in the UploadRecord just
  // stored.
  record(std::move(head), {});
  return reply;
}

// Checks the path, then the fault, then the key. Only accepted handshakes count as sessions, but
// refused ones are recorded as requests too.
std::optional<Reply> MinerDevice::admitLogs(RequestHead head, const FaultSpec& fault) {
  std::lock_guard lk(mu_);
  std::optional<Reply> refusal;
  const auto* key = head.header("x-api-key");
  if (head.path().substr(0, kLogsPrefix.size()) != kLogsPrefix) {
    refusal = jsonReply(404, ojson{{"error", "not found"}, {"path", head.path()}});
  } else if (fault.mode == Fault::ErrorStatus || fault.mode == Fault::Html || fault.mode == Fault::InvalidJson) {
    refusal = faultReply(fault, head.path());
  } else if (spec_.logsNeedKey && (key == nullptr || !hasKey(*key))) {
    refusal = errorReply(401, "unauthorized");
  } else {
    ++stats_.logSessions;
    stats_.lastLogPath = std::string(head.path());
    stats_.lastLogApiKey = key != nullptr ? *key : std::string();
  }
  record(std::move(head), {});
  return refusal;
}

void MinerDevice::recordLogMessage(std::string message) {
  std::lock_guard lk(mu_);
  if (stats_.logMessages.size() >= kLogMessageLimit) stats_.logMessages.erase(stats_.logMessages.begin());
  stats_.logMessages.push_back(std::move(message));
  changed_.notify_all();
}

void MinerDevice::recordLogSessionEnd() {
  std::lock_guard lk(mu_);
  ++stats_.logSessionsEnded;
  changed_.notify_all();
}

void MinerDevice::recordHugeBodyBytes(std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  stats_.hugeBodyBytesSent += bytes;
  changed_.notify_all();
}

std::chrono::milliseconds MinerDevice::logInterval() const {
  std::lock_guard lk(mu_);
  // At least 1 ms, so a caller that waits this long between lines does not spin when the spec says
  // zero.
  return std::max(spec_.logInterval, std::chrono::milliseconds(1));
}

std::string MinerDevice::logLine(std::uint64_t seq) const {
  std::lock_guard lk(mu_);
  // Cycles through chains 1 to 3: seq 4 gives 4 % 3 + 1 = 2. The figures depend only on seed and
  // seq; the timestamp is the real time.
  const int chain = static_cast<int>(seq % 3) + 1;
  return fmt::format("{} INFO [chain {}] hashrate {:.2f} TH/s, chip temp {} C (seq {})", nowText(), chain,
                     vary(seed_, 20000 + seq, 31.0, 40.0), static_cast<int>(vary(seed_, 30000 + seq, 62, 80)), seq);
}

// The change runs with the lock held, so it must not call back into this device. Requests
// therefore see either the old spec with its documents or the new one with its own, never a
// mixture. Tokens and statistics are kept.
void MinerDevice::update(const std::function<void(MinerSpec&)>& change) {
  std::lock_guard lk(mu_);
  const std::string ip = spec_.ip;
  change(spec_);
  spec_.ip = ip;  // the address belongs to the listener; it cannot change here
  normalise();
  render();
  changed_.notify_all();
}

MinerSpec MinerDevice::spec() const {
  std::lock_guard lk(mu_);
  return spec_;
}

void MinerDevice::revokeTokens() {
  std::lock_guard lk(mu_);
  tokens_.clear();
}

MinerStats MinerDevice::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

void MinerDevice::resetStats() {
  // Leaves the count of running uploads alone, so an upload that began before the reset can still
  // overlap with a later one. The notification lets waiters look at the cleared numbers.
  std::lock_guard lk(mu_);
  stats_ = MinerStats{};
  changed_.notify_all();
}

// Returns at once when the predicate already holds, otherwise checks it again after each
// notification and once more at the timeout, whose result is returned. The predicate runs under
// the lock and must look only at the stats passed in; calling a method of this device from it
// would deadlock.
bool MinerDevice::waitFor(const std::function<bool(const MinerStats&)>& predicate, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return predicate(stats_); });
}

}  // namespace talvane::fakes::detail
