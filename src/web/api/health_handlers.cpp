/*
 * Answers the health check from the state of the cloud link, and adds whether a newer agent
 * version is on offer. GetHealth picks the status and message, and only with a healthy control
 * stream asks the monitoring service for the latest version through getAgentUpdateInfo. That
 * lookup fails quietly, so trouble with it never changes the reported health. monitoringBase
 * supplies the service address here and for the firmware list.
 */
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/build_settings.h"
#include "core/log.h"
#include "web/api/api_handler.h"

namespace talvane::web::api {
namespace {
// Bounds the whole version request, because GetHealth waits for it before answering: a slow
// service delays a healthy answer by about this long at most.
constexpr std::chrono::seconds kAgentVersionLimit{8};

// RFC 3339 with fractional seconds and the local zone: 2026-12-15T11:33:52.123456789+01:00.
std::string rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder drops the whole seconds, which the date text already carries, and leaves 0 to
  // 999,999,999.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // Padding to nine digits keeps the leading zeros that give the fraction its value: 5,000,000 ns
  // becomes "005000000", then "005" once the trailing zeros go. A fraction of zero is trimmed to
  // nothing, and its dot is left out as well.
  std::string fraction = fmt::format("{:09d}", nanos);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100
  std::string z = zone;
  // strftime writes the offset without a colon, so "+0100" is split after three characters into
  // "+01:00". A zero or unknown offset becomes "Z".
  std::string offset = (z == "+0000" || z.empty()) ? "Z" : z.substr(0, 3) + ":" + z.substr(3);
  return std::string(date) + (fraction.empty() ? "" : "." + fraction) + offset;
}
}  // namespace

std::string APIHandler::monitoringBase() const {
  // The supplied callback wins, then the server manager's address, then the address built in, so a
  // base is available even before a server manager exists.
  if (options_.httpsBase) return options_.httpsBase();
  if (serverManager_ != nullptr) return serverManager_->GetHTTPSBase();
  return std::string(build::kMonitoringHttpsBase);
}

AgentUpdateInfo APIHandler::getAgentUpdateInfo(const std::string& buildName, const std::string& currentVersion) const {
  // Each early return gives a default AgentUpdateInfo, so no build name, a failed request, a
  // status other than 200 and an unusable body all look the same to GetHealth.
  if (buildName.empty() || options_.http == nullptr) return {};
  const std::string base = monitoringBase();
  net::HttpRequest request;
  // The build name goes in as it is: build names are plain words.
  request.url = fmt::format("{}/api/v1/agent/version?build_name={}", base, buildName);
  request.profile.total = kAgentVersionLimit;
  const auto response = options_.http->send(std::move(request));
  if (!response) {
    log::info("[Health] agent version fetch: {}", response.error().message);
    return {};
  }
  if (response->status != 200) return {};
  // Parsing without exceptions matters here: a malformed body becomes a discarded value, which is
  // not an object, and the health answer still goes out.
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (!body.is_object()) return {};
  const auto version = body.find("version");
  if (version == body.end() || !version->is_string()) return {};
  const std::string latest = version->get<std::string>();
  if (!IsNewerVersion(currentVersion, latest)) return {};
  return {.hasNewVersion = true,
          .newVersion = latest,
          .downloadURL = fmt::format("{}/api/v1/agent/download?build_name={}&os={}", base, buildName, "windows")};
}

void APIHandler::GetHealth(Request&, Response& res) {
  const Settings settings = settings_.GetConfig();
  const auto link = streamManager();
  AgentUpdateInfo update;
  // Stays 503 unless the control stream is healthy, so each "warning" answer below is a 503 that
  // still carries the full body.
  int status = 503;
  nlohmann::ordered_json body;
  if (link && link->HasHealthyControlStream()) {
    // Done only in this branch, so the other answers never wait on the network for a version and
    // report the default update fields.
    update = getAgentUpdateInfo(settings.BuildName, options_.agentVersion);
    status = 200;
    body["status"] = "healthy";
    body["message"] = "OK";
    body["message_code"] = "health_ok";
  } else if (link) {
    body["status"] = "warning";
    body["message"] = "Warning!!! Agent not connected to host";
    body["message_code"] = "health_warning_disconnected";
  } else if (options_.connecting && options_.connecting()) {
    // The web interface serves before the endpoint is chosen and the streams are up.
    body["status"] = "warning";
    body["message"] = "Connecting to the monitoring service";
    body["message_code"] = "health_connecting";
  } else {
    // Until the cloud link is set up there is no stream manager to ask.
    body["status"] = "warning";
    body["message"] = "Warning!!! StreamManager not initialized";
    body["message_code"] = "health_warning_no_stream";
  }
  body["timestamp"] = rfc3339Now();
  body["version"] = options_.agentVersion;
  body["node_id"] = settings.NodeID;
  body["has_new_version"] = update.hasNewVersion;
  body["new_version"] = update.newVersion;
  body["download_url"] = update.downloadURL;
  // The operator sees here what the log says at every connect: the key leaves the machine
  // unencrypted.
  if (serverManager_ != nullptr && !settings.ApiKey.empty()) {
    // Both fields are added only when this holds and are otherwise absent, so a client must read a
    // missing "api_key_in_clear" as false.
    if (const std::string endpoint = serverManager_->GetBestAddr(); cloud::serverpick::sendsKeyInClear(endpoint)) {
      body["api_key_in_clear"] = true;
      body["link_warning"] = fmt::format("The API key is sent without TLS to {}", endpoint);
    }
  }
  res.json(status, body);
}

}  // namespace talvane::web::api
