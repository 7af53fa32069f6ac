// Ordinary static-file behaviour over an in-memory tree: content type from the extension,
// single byte ranges, folder listings.
#pragma once

#include <string_view>

#include "web/asset_tree.h"
#include "web/http_types.h"

namespace talvane::web {

std::string_view contentTypeFor(std::string_view path);

// Serves `path` of `tree`. Returns false (answering nothing) when the path names neither a
// file nor a folder, so the caller can hand the request on.
bool serveStatic(const AssetTree& tree, std::string_view path, const Request& request, Response& response);

}  // namespace talvane::web
