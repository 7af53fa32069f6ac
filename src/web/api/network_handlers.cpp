// POST /api/v1/ping, /dns/flush and /dns/lookup: the operator's network checks. Every outcome is
// a 200 answer; only a malformed request is refused.
#include <nlohmann/json.hpp>

#include "web/api/api_handler.h"
#include "web/api/binding.h"

namespace talvane::web::api {
namespace {

// The body of all three checks. The port is required by each, also where it is not used.
struct NetworkOperationRequest {
  std::string Address;
  int Port = 0;

  static NetworkOperationRequest read(FieldReader& reader) {
    NetworkOperationRequest request;
    request.Address = reader.requiredString("address");
    request.Port = static_cast<int>(reader.requiredIntBetween("port", 1, 65535));
    return request;
  }
};

nlohmann::ordered_json toJson(const net::PingResponse& r) {
  nlohmann::ordered_json j{{"status", r.status}, {"success", r.success}};
  if (r.rttMs != 0) j["rtt_ms"] = r.rttMs;
  if (r.packetLoss != 0) j["packet_loss"] = r.packetLoss;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

nlohmann::ordered_json toJson(const net::FlushDNSResponse& r) {
  nlohmann::ordered_json j{{"status", r.status}, {"success", r.success}, {"message", r.message}};
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

nlohmann::ordered_json toJson(const net::DNSLookupResponse& r) {
  nlohmann::ordered_json j{{"status", r.status}, {"success", r.success}};
  if (!r.ips.empty()) j["ips"] = r.ips;
  if (!r.hostname.empty()) j["hostname"] = r.hostname;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

}  // namespace

void APIHandler::PingPool(Request& req, Response& res) {
  auto request = bindJSON<NetworkOperationRequest>(req, res);
  if (!request) return;
  res.json(200, toJson(diagnostics_->PingPool(request->Address, request->Port)));
}

void APIHandler::FlushDNS(Request& req, Response& res) {
  auto request = bindJSON<NetworkOperationRequest>(req, res);
  if (!request) return;
  res.json(200, toJson(diagnostics_->FlushDNS(request->Address, request->Port)));
}

void APIHandler::NSLookup(Request& req, Response& res) {
  auto request = bindJSON<NetworkOperationRequest>(req, res);
  if (!request) return;
  res.json(200, toJson(diagnostics_->NSLookup(request->Address)));
}

}  // namespace talvane::web::api
