// The middleware every request passes, in this order: access log, panic recovery, cross-origin
// guard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/http_types.h"

namespace talvane::web {

// One line per request on standard output.
Middleware accessLog();

// An exception escaping a handler is reported on standard error and answered with 500.
Middleware recovery();

// The names under which a browser may reach the agent, besides IP literals and localhost.
struct BrowserGuardOptions {
  // This computer's own names (platform::ownNames()).
  std::vector<std::string> ownNames;
  // Names the farm reaches the agent by, such as a DNS alias (ALLOWED_HOSTS).
  std::vector<std::string> allowedHosts;
  // Pages of other origins that may use the API, such as the agent's page served through a
  // proxy (ALLOWED_ORIGINS), as parseAllowedOrigins gives them.
  std::vector<std::string> allowedOrigins;
};

// ALLOWED_HOSTS: comma-separated host names, case-insensitive; spaces around a name, a port
// written after it and a trailing dot are ignored.
std::vector<std::string> parseAllowedHosts(std::string_view text);

// True when a request whose Host header is `host` may be served: the host is an IP literal
// (IPv4, or IPv6 in brackets), localhost, one of the computer's own names or an allowed name,
// with any port.
bool hostAllowed(std::string_view host, const BrowserGuardOptions& options);

// ALLOWED_ORIGINS: comma-separated origins ("https://farm.example:8443"), each in the form a
// browser sends: scheme http or https, host, optional port, nothing after it. Scheme and host
// are compared case-insensitively and a default port (80, 443) written out counts as absent.
// Entries of another shape are left out.
std::vector<std::string> parseAllowedOrigins(std::string_view text);
// The entries of an ALLOWED_ORIGINS text that parseAllowedOrigins leaves out, as written, so
// that a mistyped one is told rather than silently ignored.
std::vector<std::string> unreadableAllowedOrigins(std::string_view text);

// Cross-origin guard. The agent's own pages (served from whatever address reaches it) may call
// the API from a browser; pages of every other origin, other ports of the same computer
// included, may not read answers, may not change state and may not open the push socket,
// unless ALLOWED_ORIGINS names them. Requests without an Origin header
// (curl, scripts) are served as usual. A Host header naming anything but the agent (a page
// of another site whose name was re-pointed at the agent's address) is refused on every
// route. OPTIONS answers 204 without a body wherever the Host is accepted.
Middleware crossOriginGuard(BrowserGuardOptions options = {});

// True when a browser page from `origin` may use the agent reached through `host` (the
// request's Host header): the page's scheme, host and port are those of the request (the
// agent serves plain HTTP), or the origin is one of `allowedOrigins` (parseAllowedOrigins).
bool originAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowedOrigins = {});

}  // namespace talvane::web
