// The middleware every request passes, in this order: access log, panic recovery, cross-origin
// guard.
#pragma once

#include "web/http_types.h"

namespace talvane::web {

// One line per request on standard output.
Middleware accessLog();

// An exception escaping a handler is reported on standard error and answered with 500.
Middleware recovery();

// Cross-origin guard. The agent's own pages (served from whatever address reaches it) and
// loopback pages may call the API from a browser; other web sites may not read answers, may
// not change state and may not open the push socket. Requests without an Origin header
// (curl, scripts) are served as usual. OPTIONS always answers 204 without a body.
Middleware crossOriginGuard();

// True when a browser page from `origin` may use the agent reached through `host` (the
// request's Host header): the same host and port, or a loopback page.
bool originAllowed(std::string_view origin, std::string_view host);

}  // namespace talvane::web
