/*
 * Answers add-asics POSTs through routes registered on a MockMonitoringApi and reads such calls
 * back from that API's request record. The routes take their status, delay and observer from state
 * they share with this object, so these can change while the server runs. No calls are stored
 * here: calls() parses the API's record anew each time, and waitForCalls() repeats that until it
 * finds enough.
 */
#include "fakes/mock_farm_api.h"

#include <nlohmann/json.hpp>

namespace talvane::fakes {
namespace {
constexpr std::string_view kPrefix = "/api/v1/farms/";
constexpr std::string_view kSuffix = "/add-asics";
}  // namespace

std::string MockFarmApi::pathOf(const std::string& farmId) {
  return std::string(kPrefix) + farmId + std::string(kSuffix);
}

std::optional<AddAsicsCall> asAddAsicsCall(const MonitoringRequest& request) {
  const std::string path = request.path();
  // The size test rejects an empty id and a slash shared by both ends: prefix and suffix have 14
  // and 10 characters, so /api/v1/farms/add-asics with 23 fails, while /api/v1/farms/7/add-asics
  // with 25 gives id 7.
  if (request.method != "POST" || path.size() <= kPrefix.size() + kSuffix.size() || !path.starts_with(kPrefix) ||
      !path.ends_with(kSuffix))
    return std::nullopt;
  AddAsicsCall call;
  call.farmId = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  call.body = request.body;
  call.authorization = request.header("Authorization");
  call.contentType = request.header("Content-Type");
  call.status = request.status;
  // With exceptions off, malformed JSON gives a value that is no object: macs stays empty and the
  // call still counts.
  const auto doc = nlohmann::json::parse(request.body, nullptr, false);
  if (doc.is_object() && doc.contains("macs") && doc["macs"].is_array()) {
    for (const auto& mac : doc["macs"])
      if (mac.is_string()) call.macs.push_back(mac.get<std::string>());
  }
  return call;
}

MockFarmApi::MockFarmApi(MockMonitoringApi& api, std::vector<std::string> farmIds)
    : api_(api), farmIds_(std::move(farmIds)) {
  for (const auto& id : farmIds_) {
    // Captures shared_ rather than this, so the route keeps working after this object is gone.
    api_.setRoute("POST", pathOf(id), [shared = shared_](const MonitoringRequest& request) {
      const auto answer = shared->answer.load();
      MockAnswer out;
      out.status = answer->status;
      out.body = answer->status == 204 ? "" : R"({"success":true})";
      out.delay = answer->delay;
      // Told from the route, so that this module needs no observer of the whole API.
      if (const auto observer = shared->observer.load()) {
        // The API fills in request.status only after the route returns, so the observer gets a
        // copy that already has it.
        MonitoringRequest answered = request;
        answered.status = out.status;
        if (auto call = asAddAsicsCall(answered)) (*observer)(*call);
      }
      return out;
    });
  }
}

void MockFarmApi::setAnswer(int status, std::chrono::milliseconds delay) {
  shared_->answer.store(std::make_shared<const Answer>(Answer{status, delay}));
}

void MockFarmApi::setObserver(std::function<void(const AddAsicsCall&)> observer) {
  shared_->observer.store(std::make_shared<const std::function<void(const AddAsicsCall&)>>(std::move(observer)));
}

std::vector<AddAsicsCall> MockFarmApi::calls() const {
  std::vector<AddAsicsCall> out;
  // Goes by the path's form, not by farmIds_, so a POST for a farm without a route is listed too.
  for (const auto& request : api_.requests())
    if (auto call = asAddAsicsCall(request)) out.push_back(std::move(*call));
  return out;
}

bool MockFarmApi::waitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
  return api_.waitFor([&] { return calls().size() >= count; }, timeout);
}

}  // namespace talvane::fakes
