#include "web/middleware.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"
#include "net/url.h"
#include "web/api/api_error.h"

namespace talvane::web {
namespace {
bool isDottedIPv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = host.find('.', start);
    std::string_view part = host.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts == 4;
}

// Splits "name:port", "[v6]:port" or a bare name into its host (brackets kept); false when
// the text is not a well-formed host and optional port.
bool splitHostPort(std::string_view authority, std::string_view& host) {
  const auto parts = net::splitAuthority(authority);
  if (!parts || parts->hostAsGiven.empty()) return false;
  host = parts->hostAsGiven;
  const std::string_view port = parts->port;
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name as compared: lower case, without the trailing dot of a fully qualified name.
std::string canonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return text::toLower(name);
}

// "scheme://host[:port]" in one spelling: lower case, brackets kept around an IPv6 host, the
// scheme's default port left out; nullopt when the text is not a web origin.
std::optional<std::string> canonicalOrigin(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = text::toLower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/@?#\\") != std::string_view::npos) return std::nullopt;
  const auto parts = net::splitAuthority(authority);
  if (!parts || parts->hostAsGiven.empty()) return std::nullopt;
  std::string out = scheme + "://" + text::toLower(parts->hostAsGiven);
  if (parts->hasPort) {
    const auto port = net::parsePort(parts->port);
    if (!port) return std::nullopt;
    const bool isDefault = (scheme == "http" && *port == 80) || (scheme == "https" && *port == 443);
    if (!isDefault) out += ":" + std::to_string(*port);
  }
  return out;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return text::iequals(n, name); });
}

// What a refusal may quote of a header the client chose: printable ASCII, and not too much.
std::string quoted(std::string_view value) {
  constexpr std::size_t kMax = 200;
  std::string out;
  out.reserve(std::min(value.size(), kMax));
  for (char c : value.substr(0, kMax)) out += (c >= ' ' && c <= '~') ? c : '?';
  if (value.size() > kMax) out += "...";
  return out;
}

bool changesState(std::string_view method) { return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH"; }

bool isWebSocketUpgrade(const Request& req) {
  auto upgrade = req.header("Upgrade");
  return upgrade && text::iequals(text::trim(*upgrade), "websocket");
}
}  // namespace

std::vector<std::string> parseAllowedHosts(std::string_view list) {
  std::vector<std::string> names;
  for (const auto& entry : text::splitTrimmed(list, ',')) {
    std::string_view host;
    if (!splitHostPort(entry, host)) host = entry;
    std::string name = canonicalName(host);
    if (!name.empty() && !listed(names, name)) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> parseAllowedOrigins(std::string_view list) {
  std::vector<std::string> origins;
  for (const auto& entry : text::splitTrimmed(list, ',')) {
    auto origin = canonicalOrigin(entry);
    if (origin && std::find(origins.begin(), origins.end(), *origin) == origins.end()) origins.push_back(std::move(*origin));
  }
  return origins;
}

std::vector<std::string> unreadableAllowedOrigins(std::string_view list) {
  std::vector<std::string> entries;
  for (const auto& entry : text::splitTrimmed(list, ','))
    if (!canonicalOrigin(entry)) entries.emplace_back(entry);
  return entries;
}

bool hostAllowed(std::string_view host, const BrowserGuardOptions& options) {
  std::string_view name;
  if (!splitHostPort(host, name)) return false;
  if (name.front() == '[') {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
    return !ec;
  }
  // A browser writes an address typed as such in canonical dotted form, so a Host of that
  // shape never carries a name from the DNS.
  if (isDottedIPv4(name)) return true;
  std::string canonical = canonicalName(name);
  return canonical == "localhost" || listed(options.ownNames, canonical) || listed(options.allowedHosts, canonical);
}

bool originAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowedOrigins) {
  const auto page = canonicalOrigin(origin);
  if (!page) return false;
  // Another port of the same computer is another program's page: a development server or
  // whatever else runs on the farm PC must not drive the miners through the operator's browser.
  if (!host.empty()) {
    const auto own = canonicalOrigin(std::string("http://") + std::string(host));
    if (own && *own == *page) return true;
  }
  return std::find(allowedOrigins.begin(), allowedOrigins.end(), *page) != allowedOrigins.end();
}

Middleware accessLog() {
  return [](Request& req, Response& res, const Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string path = req.target.empty() ? req.path : req.target;
    log::accessLine(fmt::format("[http] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"", log::timestamp(),
                                res.status, elapsed, req.remoteAddress, req.method, path));
  };
}

Middleware recovery() {
  return [](Request& req, Response& res, const Next& next) {
    try {
      next();
    } catch (const std::exception& e) {
      log::info("[Recovery] panic recovered: {} {}: {}", req.method, req.path, e.what());
      res = Response{};
      res.empty(500);
    } catch (...) {
      log::info("[Recovery] panic recovered: {} {}: unknown exception", req.method, req.path);
      res = Response{};
      res.empty(500);
    }
  };
}

Middleware crossOriginGuard(BrowserGuardOptions options) {
  for (auto& name : options.ownNames) name = canonicalName(name);
  for (auto& name : options.allowedHosts) name = canonicalName(name);
  for (auto& origin : options.allowedOrigins) origin = canonicalOrigin(origin).value_or(origin);
  return [options = std::move(options)](Request& req, Response& res, const Next& next) {
    auto origin = req.header("Origin");
    std::string_view host = req.header("Host").value_or("");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", "Origin, Authorization, Content-Type");
    if (origin) res.setHeader("Vary", "Origin");
    // A page of another site whose name now resolves to the agent's address (DNS rebinding)
    // is same-origin in the browser's eyes; only the name it sends in Host gives it away.
    // Browsers always send Host and pages cannot remove it, so a request without one (or with
    // an empty one) comes from a script or an old HTTP/1.0 client and is served as such.
    if (!host.empty() && !hostAllowed(host, options)) {
      std::string_view name;
      if (!splitHostPort(host, name)) name = host;
      api::writeError(res, 403, api::ErrorClass::Validation,
                      fmt::format("host {} is not allowed: reach the agent by its address, or add the name to "
                                  "ALLOWED_HOSTS",
                                  quoted(name)));
      return;
    }
    bool allowed = origin && originAllowed(*origin, host, options.allowedOrigins);
    if (allowed) res.setHeader("Access-Control-Allow-Origin", std::string(*origin));
    // A preflight gets no Allow-Origin for a foreign page, so the browser stops there.
    if (req.method == "OPTIONS") {
      res.empty(204);
      return;
    }
    if (origin && !allowed && (changesState(req.method) || isWebSocketUpgrade(req))) {
      api::writeError(res, 403, api::ErrorClass::Validation,
                      fmt::format("cross-origin request from {} refused", quoted(*origin)));
      return;
    }
    next();
  };
}

}  // namespace talvane::web
