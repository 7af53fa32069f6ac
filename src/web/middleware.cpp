#include "web/middleware.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"

namespace talvane::web {
namespace {
bool isLoopbackHost(std::string_view host) {
  if (text::iequals(host, "localhost") || host == "[::1]" || host == "::1") return true;
  if (text::startsWith(host, "127.")) {
    // dotted IPv4 in 127.0.0.0/8
    int dots = 0;
    for (char c : host) {
      if (c == '.') ++dots;
      else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
  }
  return false;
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
  if (!authority.empty() && authority.front() == '[') {
    auto end = authority.find(']');
    return end == std::string_view::npos ? authority : authority.substr(0, end + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool changesState(std::string_view method) { return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH"; }
}  // namespace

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

Middleware crossOriginGuard() {
  return [](Request& req, Response& res, const Next& next) {
    auto origin = req.header("Origin");
    bool allowed = false;
    if (origin) {
      allowed = originAllowed(*origin, req.header("Host").value_or(""));
      if (allowed) res.setHeader("Access-Control-Allow-Origin", std::string(*origin));
      res.setHeader("Vary", "Origin");
    }
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", "Origin, Authorization, Content-Type");
    if (req.method == "OPTIONS") {
      res.empty(204);
      return;
    }
    if (origin && !allowed && changesState(req.method)) {
      res.text(403, "application/json; charset=utf-8",
               R"({"error":"cross-origin request refused"})");
      return;
    }
    next();
  };
}

}  // namespace talvane::web
