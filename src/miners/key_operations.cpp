// Key operations of the miner service: log in to a miner with its web password, install the
// agent's API key, and test whether a key is accepted. Keys, passwords and tokens travel only
// in request headers and bodies; no log line or error text carries them.
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/log.h"
#include "core/strings.h"
#include "miners/asic_service.h"

namespace talvane::miners {
namespace {

constexpr std::string_view kKeyDescription = "added_by_tarko_monitoring_tool";
constexpr std::string_view kJson = "application/json";

// Outcome codes returned by setAPIKeyOnASIC. key_batch.cpp defines the same texts for the batch,
// so a change here has to be made there as well to keep single and batch results alike.
constexpr const char* kSuccess = "success";
constexpr const char* kAsicNotFound = "error:asic_not_found";
constexpr const char* kPasswordRequired = "error:password_required";
constexpr const char* kAuthFailed = "error:auth_failed";
constexpr const char* kSetKeyFailed = "error:set_api_key_failed";

// Key checks look at the status only; the answer's body is dropped as it arrives.
bool discardBody(std::string_view) { return true; }

}  // namespace

// Building the request is kept apart from reading the answer, so the blocking unlockASIC and the
// chained calls of SetAPIKeys share both halves.
net::HttpRequest ASICService::unlockRequest(const std::string& ip, const std::string& password) const {
  net::HttpRequest request = minerRequest("POST", ip, "/api/v1/unlock");
  request.headers.emplace_back("Content-Type", kJson);
  request.body = jsonText(nlohmann::json{{"pw", password}});
  return request;
}

// Yields the token or an error text. A 200 can still fail, when parseUnlockAnswer cannot read the
// body; 401 and 403 get their own wording because they point to the login rather than to the
// miner's state in general.
Result<std::string> ASICService::unlockAnswer(const net::HttpResult& result) {
  if (!result) return fail(callError(result.error()), "connection failed");
  switch (result->status) {
    case 200:
      return parseUnlockAnswer(result->body);
    case 401:
      return failf("unlock failed with status {} (unauthorized)", result->status);
    case 403:
      return failf("unlock failed with status {} (incorrect password or ASIC is locked)", result->status);
    default:
      return failf("unlock failed with status {}", result->status);
  }
}

Result<std::string> ASICService::unlockASIC(const std::string& ip, const std::string& password) {
  return unlockAnswer(sendToMiner(unlockRequest(ip, password)));
}

// The token comes from a preceding unlock of the same miner and authorizes the call; the key being
// installed travels in the body.
net::HttpRequest ASICService::addKeyRequest(const std::string& ip, const std::string& token, const std::string& key) const {
  net::HttpRequest request = minerRequest("POST", ip, "/api/v1/apikeys");
  request.headers.emplace_back("Content-Type", kJson);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  nlohmann::ordered_json body;
  body["description"] = kKeyDescription;
  body["key"] = key;
  request.body = jsonText(body);
  return request;
}

// Only 200 counts as installed; any other status, 201 included, is an error.
Result<> ASICService::addKeyAnswer(const net::HttpResult& result) {
  if (!result) return tl::unexpected(callError(result.error()));
  if (result->status != 200) return failf("add API key failed with status {}", result->status);
  return {};
}

Result<> ASICService::addAPIKey(const std::string& ip, const std::string& token, const std::string& key) {
  return addKeyAnswer(sendToMiner(addKeyRequest(ip, token, key)));
}

// False covers both a refused key and a miner that did not answer, so callers cannot tell the two
// apart from the result.
bool ASICService::CheckAPIKeyOnASIC(const std::string& ip, const std::string& key) {
  net::HttpRequest request = minerRequest("GET", ip, "/api/v1/apikeys");
  request.headers.emplace_back("X-API-KEY", key);
  request.onData = discardBody;
  const net::HttpResult result = sendToMiner(std::move(request));
  return result && result->status == 200;
}

// Unlike CheckAPIKeyOnASIC, this asks the info endpoint and goes straight to the HTTP engine
// instead of through sendToMiner.
bool ASICService::verifyAPIKey(const std::string& ip, const std::string& key) {
  // Outside the miner profile (no per-miner cap, default connect limit), with its time limit.
  // Still no kept-alive connection: a socket left open by an earlier call could answer for
  // a miner that has since gone away.
  net::HttpRequest request;
  request.url = fmt::format("http://{}:{}/api/v1/info", ip, options_.minerPort);
  request.headers.emplace_back("X-API-KEY", key);
  request.profile.total = options_.minerTotal;
  request.profile.reuseConnections = false;
  request.onData = discardBody;
  const net::HttpResult result = options_.http->send(std::move(request));
  return result && result->status == 200;
}

// The checks run from cheapest to dearest, and the first failure decides the code: an unknown MAC
// gives asic_not_found even when the password is empty too. No request is sent until both checks
// pass.
std::string ASICService::setAPIKeyOnASIC(const std::string& mac, const std::string& key, const std::string& password) {
  const std::string upper = normalizeMAC(mac);
  const std::string ip = GetIPByMAC(upper);
  if (ip.empty()) return kAsicNotFound;
  if (password.empty()) return kPasswordRequired;

  const auto token = unlockASIC(ip, password);
  if (!token) {
    log::info("❌ setAPIKeyOnASIC auth failed for {}: {}", text::escapeForLog(upper), text::escapeForLog(token.error().message));
    return kAuthFailed;
  }
  if (const auto added = addAPIKey(ip, *token, key); !added) {
    log::info("❌ setAPIKeyOnASIC addAPIKey failed for {}: {}", text::escapeForLog(upper), text::escapeForLog(added.error().message));
    return kSetKeyFailed;
  }
  return kSuccess;
}

// Makes sure the miner accepts the key, installing it only if the first check fails. A full pass
// is four requests: check, unlock, add, check. An empty password matters only when an install is
// needed, so a miner that already takes the key returns true without one.
bool ASICService::VerifyOrInstallAPIKey(const std::string& mac, const std::string& ip, const std::string& key,
                                        const std::string& password) {
  if (CheckAPIKeyOnASIC(ip, key)) return true;
  log::info("Installing API key on miner {} ({})...", text::escapeForLog(mac), ip);
  if (password.empty()) {
    log::info("Cannot install API key on {}: miner password is empty", text::escapeForLog(mac));
    return false;
  }
  const auto token = unlockASIC(ip, password);
  if (!token) {
    log::info("Could not unlock miner {} ({}): {}", text::escapeForLog(mac), ip, text::escapeForLog(token.error().message));
    return false;
  }
  if (const auto added = addAPIKey(ip, *token, key); !added) {
    log::info("Failed to install API key on {} ({}): {}", text::escapeForLog(mac), ip, text::escapeForLog(added.error().message));
    return false;
  }
  // A 200 from the install is not taken as proof; true is returned only once the miner accepts the
  // key in a request of its own.
  if (CheckAPIKeyOnASIC(ip, key)) {
    log::info("API key installed on miner {} ({})", text::escapeForLog(mac), ip);
    return true;
  }
  log::info("API key not accepted by miner {} ({}) after install", text::escapeForLog(mac), ip);
  return false;
}

// Reads the token from an unlock answer. {"token":"t1"} gives "t1"; null, {} and {"token":null}
// give an empty string as a successful result; an empty body, [] and {"token":5} give errors.
Result<std::string> parseUnlockAnswer(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the body around the fault, which may hold the token.
    return failf("cannot decode unlock answer: invalid JSON at byte {}", e.byte);
  }
  // Tested before the object check, which a null document would fail, turning this case into an
  // error.
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return fail("cannot decode unlock answer: not a JSON object");
  const auto token = doc.find("token");
  if (token == doc.end() || token->is_null()) return std::string();
  if (!token->is_string()) return fail("cannot decode unlock answer: token is not a string");
  return token->get<std::string>();
}

}  // namespace talvane::miners
