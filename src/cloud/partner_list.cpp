/*
 * Fetches a JSON list of names over HTTP and hands it to the ASIC service as the supported build
 * names, either once or from a periodic task. Both ways go through fetchPartners(). A failed
 * request, a status other than 200 or a body of the wrong shape ends the attempt silently, without
 * touching the service's list.
 */
#include "cloud/partner_list.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/periodic_task.h"

namespace talvane::cloud {
namespace {

// The "partners" list of the answer; nullopt when the body is not that shape. A missing or
// null list is an empty one.
std::optional<std::vector<std::string>> decodePartners(const std::string& body) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::vector<std::string> names;
  const auto it = j.find("partners");
  if (it == j.end() || it->is_null()) return names;
  if (!it->is_array()) return std::nullopt;
  for (const auto& name : *it) {
    // One entry that is not a string rejects the whole answer: ["a", 1] gives nullopt, not a list
    // holding only "a".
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
  // An empty list counts as an answer and is passed on; only nullopt is skipped.
  if (auto names = decodePartners(response->body)) asicService.SetSupportedBuildNames(*names);
}

}  // namespace

std::string partnerListURL(std::string_view httpsBase) {
  std::string_view base = httpsBase;
  // The slash goes first, or the suffix test below would miss "/api/v1/". Bases ending in
  // "/api/v1/", "/api/v1" or "/" therefore all give the same URL. Just one trailing slash is
  // removed.
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  constexpr std::string_view kApi = "/api/v1";
  if (base.ends_with(kApi)) base.remove_suffix(kApi.size());
  return std::string(base) + "/api/v1/partners";
}

// Blocks the caller until the request is over. The outcome is not reported back, and the
// background context gives the caller no way to cancel.
void fetchPartnersOnce(miners::ASICService& asicService, net::HttpClient& http, const std::string& url) {
  fetchPartners(Context::background(), asicService, http, url);
}

PartnerRefresh::PartnerRefresh(miners::ASICService& asicService, net::HttpClient& http,
                               PartnerRefreshOptions options) {
  if (!options.clock) throw std::invalid_argument("partner refresh: no clock");
  task_ = std::make_unique<PeriodicTask>(
      PeriodicTaskOptions{.name = "partner list refresh",
                          .period = options.period,
                          .firstDelay = options.firstDelay,
                          .clock = options.clock,
                          .runOn = std::move(options.runOn),
                          .parent = options.parent},
      [&asicService, &http, url = options.url](const Context& ctx) {
        // The context may have ended before this run got its turn; then no request is sent.
        if (!ctx.expired()) fetchPartners(ctx, asicService, http, url);
      });
}

// An explicit stop() may have come earlier, so this relies on the task accepting a second one.
PartnerRefresh::~PartnerRefresh() { stop(); }

// The constructor only prepares the task; refreshing begins here.
void PartnerRefresh::start() { task_->start(); }

void PartnerRefresh::stop() { task_->stop(); }

}  // namespace talvane::cloud
