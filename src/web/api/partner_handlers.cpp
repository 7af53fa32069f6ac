// The partner's links and logos for the frame of the browser application. Links come over the
// cloud link, logos from the monitoring service's HTTPS API; neither is cached.
#include <chrono>

#include <fmt/format.h>

#include "core/strings.h"
#include "net/url.h"
#include "web/api/api_error.h"
#include "web/api/api_handler.h"

namespace talvane::web::api {
namespace {
constexpr std::chrono::seconds kPartnerLogosLimit{30};
}  // namespace

void APIHandler::GetPartnerLinks(Request&, Response& res) {
  const auto link = streamManager();
  if (!link) {
    writeError(res, 500, ErrorClass::ServiceNotReady, "stream manager is not initialized");
    return;
  }
  auto links = link->GetPartnerLinksByBuildName();
  if (!links) {
    const std::string reason = text::toLower(links.error().message);
    if (reason.find("build_name is not configured") != std::string::npos) {
      writeError(res, 400, ErrorClass::Config, "build_name is not configured");
    } else if (reason.find("partner links not found") != std::string::npos) {
      writeError(res, 404, ErrorClass::NotFound, "partner links");
    } else {
      writeError(res, 500, ErrorClass::ExternalAPI, links.error().message);
    }
    return;
  }
  nlohmann::ordered_json body;
  body["official_site_url"] = links->OfficialSiteURL;
  body["support_url"] = links->SupportURL;
  res.json(200, body);
}

void APIHandler::GetPartnerLogos(Request& req, Response& res) {
  std::string buildName(text::trim(net::queryValue(req.query, "build_name").value_or("")));
  if (buildName.empty()) buildName = settings_.GetConfig().BuildName;
  if (buildName.empty()) {
    writeError(res, 400, ErrorClass::Config, "build_name is not configured");
    return;
  }
  std::string base = monitoringBase();
  if (!base.empty() && base.back() == '/') base.pop_back();

  if (options_.http == nullptr) {
    writeError(res, 500, ErrorClass::ExternalAPI, "failed to fetch partner logos: no HTTP client");
    return;
  }
  // The body is collected here rather than by the client, so that an answer that breaks
  // after it started can be told from one that never came.
  std::string upstreamBody;
  bool bodyStarted = false;
  net::HttpRequest request;
  request.url = fmt::format("{}/api/v1/partner/logos?build_name={}", base, net::queryEscape(buildName));
  request.profile.total = kPartnerLogosLimit;
  request.onData = [&](std::string_view chunk) {
    bodyStarted = true;
    upstreamBody.append(chunk);
    return true;
  };
  const auto response = options_.http->send(std::move(request));
  if (!response) {
    if (bodyStarted && response.error().kind == net::HttpErrorKind::Transfer) {
      writeError(res, 500, ErrorClass::ExternalAPI, fmt::format("failed to read response: {}", response.error().message));
    } else {
      writeError(res, 500, ErrorClass::ExternalAPI,
                 fmt::format("failed to fetch partner logos: {}", response.error().message));
    }
    return;
  }
  if (response->status != 200) {
    writeError(res, static_cast<int>(response->status), ErrorClass::ExternalAPI, std::move(upstreamBody));
    return;
  }
  res.text(200, "application/json", std::move(upstreamBody));
}

}  // namespace talvane::web::api
