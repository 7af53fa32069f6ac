// The interactive API documentation under "/swagger/": the viewer's page, script and styles,
// and the API document itself at "/swagger/doc.json".
#pragma once

#include "web/asset_tree.h"
#include "web/router.h"

namespace talvane::web {

// The viewer's files ("index.html", "swagger-ui-bundle.js", ...), compiled into this binary.
const AssetTree& swaggerViewerAssets();
// A tree holding the API document as "doc.json", compiled into this binary.
const AssetTree& apiDocumentAssets();

// GET "/swagger/*any": "/swagger/" and "/swagger/index.html" are the viewer's page,
// "/swagger/doc.json" the document; "/swagger" moves to "/swagger/" so that the page's
// relative links resolve. Other missing files are 404.
void mountSwagger(Router& router, const AssetTree& viewer, const AssetTree& document);

}  // namespace talvane::web
