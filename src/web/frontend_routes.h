// The browser application's routes: the page at "/", its files under "/assets", "/vite.svg"
// and the fallback that hands every unknown address outside /api/ to the application itself.
#pragma once

#include "web/asset_tree.h"
#include "web/http_types.h"
#include "web/router.h"

namespace talvane::web {

// `dist` holds the built application under "dist/".
void mountFrontend(Router& router, const AssetTree& dist);

// Answers with "dist/index.html", or 404 "Frontend not found" when the tree has none.
void ServeIndex(const AssetTree& dist, Response& response);

}  // namespace talvane::web
