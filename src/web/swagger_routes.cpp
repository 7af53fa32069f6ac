/*
 * Routes "/swagger/" requests to two asset trees: "/doc.json" comes from the document tree, the
 * rest from the viewer through serveStatic.
 */
#include "web/swagger_routes.h"

#include "web/static_files.h"

namespace talvane::web {

void mountSwagger(Router& router, const AssetTree& viewer, const AssetTree& document) {
  // Both trees are captured by reference, so they must outlive this route.
  router.get(
      "/swagger/*any",
      [&viewer, &document](Request& req, Response& res) {
        std::string file = req.param("any");
        if (file == "/doc.json") {
          if (auto doc = document.file("doc.json")) {
            res.file(200, "application/json; charset=utf-8", *doc);
          } else {
            res.empty(404);
          }
          return;
        }
        // Without this, serveStatic could answer "/" with a folder listing.
        if (file == "/") file = "/index.html";
        if (!serveStatic(viewer, file, req, res)) res.empty(404);
      },
      RouteOptions{.runsInline = true});
}

}  // namespace talvane::web
