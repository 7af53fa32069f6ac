#include "web/middleware.h"

#include <algorithm>
#include <chrono>
#include <exception>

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

bool isLoopbackHost(std::string_view host) {
  if (text::iequals(host, "localhost") || host == "[::1]" || host == "::1") return true;
  return text::startsWith(host, "127.") && isDottedIPv4(host);
}

// "http://host:port" -> "host:port", or "" when the origin is not a web origin.
std::string_view originAuthority(std::string_view origin) {
  std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view s = origin.substr(0, scheme);
  if (!text::iequals(s, "http") && !text::iequals(s, "https")) return {};
  std::string_view authority = origin.substr(scheme + 3);
  if (authority.empty() || authority.find_first_of("/@?#") != std::string_view::npos) return {};
  return authority;
}

std::string_view hostPart(std::string_view authority) {
  const auto parts = net::splitAuthority(authority);
  return parts ? parts->hostAsGiven : authority;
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

bool originAllowed(std::string_view origin, std::string_view host) {
  std::string_view authority = originAuthority(origin);
  if (authority.empty()) return false;
  if (!host.empty() && text::iequals(authority, host)) return true;
  return isLoopbackHost(hostPart(authority));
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
    bool allowed = origin && originAllowed(*origin, host);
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
