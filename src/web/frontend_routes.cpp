#include "web/frontend_routes.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "web/api/api_error.h"
#include "web/static_files.h"

namespace talvane::web {

void ServeIndex(const AssetTree& dist, Response& response) {
  auto page = dist.file("dist/index.html");
  if (!page) {
    response.text(404, "text/plain; charset=utf-8", "Frontend not found");
    return;
  }
  response.file(200, "text/html; charset=utf-8", *page);
}

void mountFrontend(Router& router, const AssetTree& dist) {
  const RouteOptions inlineRoute{.runsInline = true};
  // Missing files under /assets/ are 404 with no body, never the page: a stale script
  // reference must fail visibly instead of loading HTML as JavaScript. A missing or misspelt
  // API endpoint (or a method its path does not take) is a failure for the client that called
  // it, never the page with 200. Every other address belongs to the application.
  auto fallback = [&dist](Request& req, Response& res) {
    if (req.path.size() >= 8 && text::startsWith(req.path, "/assets/")) {
      res.empty(404);
      return;
    }
    if (text::startsWith(req.path, "/api/")) {
      api::writeError(res, 404, api::ErrorClass::NotFound, fmt::format("no API endpoint {} {}", req.method, req.path));
      return;
    }
    ServeIndex(dist, res);
  };

  if (auto assets = dist.subtree("dist/assets")) {
    auto serveAsset = [assets = *assets, fallback](Request& req, Response& res) {
      std::string file = req.param("filepath");
      if (!serveStatic(assets, file, req, res)) fallback(req, res);
    };
    for (const char* method : {"GET", "HEAD"}) {
      router.handle(method, "/assets", serveAsset, inlineRoute);
      router.handle(method, "/assets/*filepath", serveAsset, inlineRoute);
    }
  }
  router.get(
      "/vite.svg",
      [&dist](Request&, Response& res) {
        if (auto icon = dist.file("dist/vite.svg")) res.file(200, "image/svg+xml", *icon);
        else res.empty(404);
      },
      inlineRoute);
  router.get("/", [&dist](Request&, Response& res) { ServeIndex(dist, res); }, inlineRoute);
  router.noRoute(fallback);
}

}  // namespace talvane::web
