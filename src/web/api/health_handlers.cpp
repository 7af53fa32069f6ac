#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "web/api/api_handler.h"

namespace talvane::web::api {
namespace {
// RFC 3339 with fractional seconds and the local zone: 2026-12-15T11:33:52.123456789+01:00.
std::string rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string fraction = fmt::format("{:09d}", nanos);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100
  std::string z = zone;
  std::string offset = (z == "+0000" || z.empty()) ? "Z" : z.substr(0, 3) + ":" + z.substr(3);
  return std::string(date) + (fraction.empty() ? "" : "." + fraction) + offset;
}
}  // namespace

void APIHandler::GetHealth(Request&, Response& res) {
  Settings settings = settings_.GetConfig();
  // Until the cloud link is set up there is no stream manager to ask.
  nlohmann::ordered_json body;
  body["status"] = "warning";
  body["message"] = "Warning!!! StreamManager not initialized";
  body["message_code"] = "health_warning_no_stream";
  body["timestamp"] = rfc3339Now();
  body["version"] = options_.agentVersion;
  body["node_id"] = settings.NodeID;
  body["has_new_version"] = false;
  body["new_version"] = "";
  body["download_url"] = "";
  res.json(503, body);
}

}  // namespace talvane::web::api
