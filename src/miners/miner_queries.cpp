// The query half of the miner service: the shared miner HTTP profile, the identity query,
// the reachability probe, build-name lookups, and the classifiers that decide whether a
// failed probe means the miner went offline.
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "miners/asic_service.h"

namespace talvane::miners {
namespace {

constexpr std::string_view kInfoPath = "/api/v1/info";

bool containsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (const auto needle : needles) {
    if (haystack.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The raw code is translated to its portable condition first, so the comparison does not hang on
// one platform's error numbers. 0 means no OS error was recorded and is turned down before the
// lookup.
bool isUnreachableCondition(int osError) {
  if (osError == 0) return false;
  const std::error_condition condition = std::system_category().default_error_condition(osError);
  return condition == std::errc::host_unreachable || condition == std::errc::network_unreachable ||
         condition == std::errc::network_down;
}

// Reads only the identity fields straight off the parser's events: a sweep decodes one
// document per answering address on the HTTP engine thread, so no JSON tree is built.
class InfoReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Holds a reference, so the MinerInfo has to outlive the reader; parseMinerInfo declares it
  // first for that reason.
  explicit InfoReader(MinerInfo& info) : info_(info) {}

  // A bare null document parses without an error and is then refused by parseMinerInfo for its
  // empty MAC. Inside an object, null clears the pending field like other non-strings.
  bool null() override { return scopes_.empty() || value(nullptr); }  // top-level null: no fields
  bool boolean(bool) override { return value(nullptr, "boolean"); }
  bool number_integer(number_integer_t) override { return value(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr, "number"); }
  bool string(string_t& text) override { return value(&text, "string"); }
  bool binary(binary_t&) override { return value(nullptr, "binary"); }

  bool start_object(std::size_t) override {
    if (scopes_.empty()) {
      scopes_.push_back(Scope::Root);
      return true;
    }
    Scope next = Scope::Ignored;
    if (pendingObject_ != Scope::Ignored) next = pendingObject_;
    pendingField_ = nullptr;
    pendingObject_ = Scope::Ignored;
    scopes_.push_back(next);
    return true;
  }
  bool end_object() override {
    scopes_.pop_back();
    return true;
  }
  // The array gets an Ignored scope of its own, and the pending marks are dropped, so strings
  // inside it fill nothing and objects inside it are ignored as well. As the outermost value it
  // ends the parse.
  bool start_array(std::size_t) override {
    if (scopes_.empty()) return notAnObject("array");
    pendingField_ = nullptr;
    pendingObject_ = Scope::Ignored;
    scopes_.push_back(Scope::Ignored);
    return true;
  }
  bool end_array() override {
    scopes_.pop_back();
    return true;
  }

  // Decides by the innermost scope what the next value means, after wiping whatever the previous
  // key left. The parser reports keys inside objects only, so the scope stack is not empty here.
  bool key(string_t& name) override {
    pendingField_ = nullptr;
    pendingObject_ = Scope::Ignored;
    switch (scopes_.back()) {
      case Scope::Root:
        if (name == "system") {
          pendingObject_ = Scope::System;
        } else {
          pendingField_ = rootField(name);
        }
        break;
      case Scope::System:
        if (name == "network_status") {
          pendingObject_ = Scope::NetworkStatus;
        } else if (name == "uptime") {
          pendingField_ = &info_.Uptime;
        }
        break;
      case Scope::NetworkStatus:
        if (name == "ip") pendingField_ = &info_.IP;
        if (name == "hostname") pendingField_ = &info_.Hostname;
        if (name == "mac") pendingField_ = &info_.MAC;
        break;
      case Scope::Ignored:
        break;
    }
    return true;
  }

  // Returning false stops the parser; the kept message is what parseMinerInfo reports.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  enum class Scope { Root, System, NetworkStatus, Ignored };

  // Hands out a pointer into info_ so that value() can write without knowing the field; nullptr
  // makes it drop the value.
  std::string* rootField(const std::string& name) {
    if (name == "miner") return &info_.Miner;
    if (name == "model") return &info_.Model;
    if (name == "fw_name") return &info_.FwName;
    if (name == "fw_version") return &info_.FwVersion;
    if (name == "algorithm") return &info_.Algorithm;
    if (name == "platform") return &info_.Platform;
    if (name == "install_type") return &info_.InstallType;
    if (name == "build_name") return &info_.BuildName;
    return nullptr;
  }

  // A scalar value: it fills the pending field when it is a string; any other type counts
  // as absent, so a later non-string duplicate clears the field.
  bool value(string_t* text, std::string_view type = "value") {
    // No scope is open before the outermost value, so a scalar arriving now is the whole document
    // and cannot hold an identity.
    if (scopes_.empty()) return notAnObject(type);
    if (pendingField_ != nullptr) {
      // The parser lets its string be moved from, which saves a copy per field.
      if (text != nullptr) {
        *pendingField_ = std::move(*text);
      } else {
        pendingField_->clear();
      }
    }
    pendingField_ = nullptr;
    pendingObject_ = Scope::Ignored;
    return true;
  }

  bool notAnObject(std::string_view what) {
    error_ = fmt::format("cannot decode identity document: {} instead of an object", what);
    return false;
  }

  MinerInfo& info_;
  std::vector<Scope> scopes_;
  // Set by key() and used up by the value that follows. At most one of the two marks is set at a
  // time: a field for a string, a scope for an object.
  std::string* pendingField_ = nullptr;
  Scope pendingObject_ = Scope::Ignored;
  std::optional<std::string> error_;
};

}  // namespace

// The reader's own message goes first because it names the cause; the plain failure covers a parse
// that stopped without one. A document without a MAC is an error even if the rest decoded, and the
// MAC is upper-cased to match the letter case of normalizeMAC.
Result<MinerInfo> parseMinerInfo(std::string_view body) {
  MinerInfo info;
  InfoReader reader(info);
  const bool ok = nlohmann::json::sax_parse(body, &reader);
  if (reader.error()) return fail(*reader.error());
  if (!ok) return fail("cannot decode identity document");
  if (info.MAC.empty()) return fail("MAC address is empty");
  info.MAC = text::toUpper(info.MAC);
  return info;
}

// The top-level name wins, and an empty or non-string one falls through to the nested object:
// {"build_name":"","info":{"build_name":"x"}} gives "x". An empty result stands for both a missing
// name and a document that cannot be read.
std::string GetBuildNameFromInfo(std::string_view raw) {
  if (raw.empty()) return {};
  // Without exceptions, malformed text comes back as a discarded value, which is not an object and
  // so ends in the empty result below.
  const auto doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  const auto nonEmptyString = [](const nlohmann::json& object, const char* key) -> std::string {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  if (std::string name = nonEmptyString(doc, "build_name"); !name.empty()) return name;
  if (const auto info = doc.find("info"); info != doc.end() && info->is_object()) {
    return nonEmptyString(*info, "build_name");
  }
  return {};
}

// Looks at the kind, then the OS code, then the text, since an error may carry just one of them.
// The text is lowered because the needles are lower case.
bool isPermanentNetworkError(const Error& error) {
  if (error.kind == ErrorKind::Unreachable || isUnreachableCondition(error.osError)) return true;
  return containsAny(text::toLower(error.message),
                     {"no route to host", "network is unreachable", "no such network", "unreachable network"});
}

// Widens the permanent errors by timeouts, recognised by kind or by wording. ErrorKind::Refused
// and ErrorKind::Cancelled do not count as offline by themselves.
bool isOfflineProbeError(const Error& error) {
  if (isPermanentNetworkError(error)) return true;
  if (error.kind == ErrorKind::Timeout) return true;
  return containsAny(text::toLower(error.message), {"i/o timeout", "deadline exceeded", "client.timeout", "timed out"});
}

// Message and OS code are carried over untouched, so the classifiers above can still examine them.
// Connect failures are split further; Transfer and Other keep ErrorKind::Other.
Error ASICService::callError(const net::HttpError& error) {
  Error out{error.message, ErrorKind::Other, error.osError};
  switch (error.kind) {
    case net::HttpErrorKind::Timeout:
      out.kind = ErrorKind::Timeout;
      break;
    case net::HttpErrorKind::Cancelled:
      out.kind = ErrorKind::Cancelled;
      break;
    case net::HttpErrorKind::Connect: {
      const std::string lower = text::toLower(error.message);
      // The text backs up the OS code when that is 0 or maps to another condition. "No route to
      // host" with code 0 still becomes Unreachable.
      if (isUnreachableCondition(out.osError) ||
          containsAny(lower, {"no route to host", "network is unreachable", "network is down"})) {
        out.kind = ErrorKind::Unreachable;
      } else if (lower.find("connection refused") != std::string::npos) {
        out.kind = ErrorKind::Refused;
      }
      break;
    }
    case net::HttpErrorKind::Transfer:
    case net::HttpErrorKind::Other:
      break;
  }
  return out;
}

net::HttpRequest ASICService::minerRequest(std::string method, const std::string& ip, std::string path) const {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = fmt::format("http://{}:{}{}", ip, options_.minerPort, path);
  // Miners are small devices: one fresh connection per call, never left idle, and at most
  // two at a time per miner, so a sweep or a key batch cannot crowd one out.
  request.profile.total = options_.minerTotal;
  request.profile.connect = std::chrono::seconds(3);
  request.profile.reuseConnections = false;
  request.profile.maxConnectionsPerHost = 2;
  request.profile.expectContinue = std::chrono::seconds(1);
  // A sweep or a key batch talks to hundreds of devices at once; none of them may make the
  // agent hold more than this, however long it keeps sending.
  request.profile.maxBodyBytes = kMinerAnswerLimit;
  return request;
}

net::HttpResult ASICService::sendToMiner(net::HttpRequest request) { return options_.http->send(std::move(request)); }

void ASICService::startToMiner(net::HttpRequest request, std::function<void(net::HttpResult)> done) {
  options_.http->start(std::move(request), std::move(done));
}

namespace {

// Any status but 200, other 2xx codes included, fails before the body is looked at.
Result<MinerInfo> identityFrom(const net::HttpResponse& response) {
  if (response.status != 200) return failf("HTTP {}", response.status);
  return parseMinerInfo(response.body);
}

}  // namespace

void ASICService::getMinerInfoAsync(const Context& ctx, const std::string& ip,
                                    std::function<void(Result<MinerInfo>)> done) {
  net::HttpRequest request = minerRequest("GET", ip, std::string(kInfoPath));
  request.context = ctx;
  // The callback captures done but not the service, so callError has to stay static. Each result
  // leads to one call of done, with either the error or the decoded identity.
  options_.http->start(std::move(request), [done = std::move(done)](net::HttpResult result) {
    if (!result) {
      done(tl::unexpected(callError(result.error())));
      return;
    }
    done(identityFrom(*result));
  });
}

Result<MinerInfo> ASICService::getMinerInfoCtx(const Context& ctx, const std::string& ip) {
  net::HttpRequest request = minerRequest("GET", ip, std::string(kInfoPath));
  request.context = ctx;
  const net::HttpResult result = sendToMiner(std::move(request));
  if (!result) return tl::unexpected(callError(result.error()));
  return identityFrom(*result);
}

// Failure and a missing build name both come back as an empty string. RemoveUnsupportedFromManaged
// counts on this to leave such miners in the list.
std::string ASICService::GetBuildNameForIP(const std::string& ip) {
  auto info = getMinerInfoCtx(Context::background(), ip);
  return info ? std::move(info->BuildName) : std::string();
}

// Success takes a full identity answer with a MAC; an open port is not enough. The deadline comes
// on top of the limits in the request profile.
Result<> ASICService::probeMinerReachability(const std::string& ip) {
  const Context probe = Context::background().withTimeout(options_.probeDeadline);
  const auto info = getMinerInfoCtx(probe, ip);
  probe.cancel();
  if (!info) return tl::unexpected(info.error());
  return {};
}

}  // namespace talvane::miners
