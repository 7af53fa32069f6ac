#include "cloud/partner_list.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/server_manager.h"

namespace talvane::cloud {
namespace {

// The "partners" list of the answer; nullopt when the body is not that shape. A missing or
// null list is an empty one.
std::optional<std::vector<std::string>> decodePartners(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::vector<std::string> names;
  const auto it = j.find("partners");
  if (it == j.end() || it->is_null()) return names;
  if (!it->is_array()) return std::nullopt;
  for (const auto& name : *it) {
    if (!name.is_string()) return std::nullopt;
    names.push_back(name.get<std::string>());
  }
  return names;
}

void fetchPartners(const Context& ctx, miners::ASICService& asicService, net::HttpClient& http,
                   const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  request.profile.total = kPartnerListLimit;
  request.context = ctx;
  const auto response = http.send(std::move(request));
  if (!response || response->status != 200) return;
  if (auto names = decodePartners(response->body)) asicService.SetSupportedBuildNames(*names);
}

}  // namespace

std::string partnerListURL(std::string_view httpsBase) {
  std::string_view base = httpsBase;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  constexpr std::string_view kApi = "/api/v1";
  if (base.ends_with(kApi)) base.remove_suffix(kApi.size());
  return std::string(base) + "/api/v1/partners";
}

void fetchPartnersOnce(miners::ASICService& asicService, net::HttpClient& http, const std::string& url) {
  fetchPartners(Context::background(), asicService, http, url);
}

void runPartnersFetchLoop(const Context& ctx, miners::ASICService& asicService, net::HttpClient& http,
                          const std::string& url, std::chrono::milliseconds period) {
  const auto clock = steadyTickerClock();
  while (!ctx.cancelled()) {
    fetchPartners(ctx, asicService, http, url);
    if (!clock->sleepUntil(clock->now() + period, ctx.token())) return;
  }
}

}  // namespace talvane::cloud
