/*
 * Keeps two tables of routes and picks one per request: routes without ":" or "*" sit in a hash
 * map under method and path, the others in a list that is compared segment by segment.
 * Registration fills both tables, match reads them and returns a pointer to the chosen route with
 * its parameters, and dispatch runs the middleware and then the handler. That pointer refers into
 * the router, so a Match must not outlive it.
 */
#include "web/router.h"

#include <algorithm>
#include <stdexcept>

namespace talvane::web {
namespace {
// Cuts a pattern after its leading "/" at each further "/". "/a/b" gives "a" and "b"; "/a/" gives
// "a" and an empty segment, so a trailing slash is part of the pattern. "/" gives no segments.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 1;
  if (path.empty() || path == "/") return segments;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

bool isDynamic(const std::string& path) {
  return path.find(':') != std::string::npos || path.find('*') != std::string::npos;
}

// Matches a path against a parameterised route; fills params on success.
bool matchSegments(const Router::Route& route, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  std::size_t pos = 1;  // after the leading '/'
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& segment = route.segments[i];
    if (!segment.empty() && segment.front() == '*') {
      params.emplace_back(segment.substr(1), std::string(path.substr(pos - 1)));
      return true;
    }
    if (pos > path.size()) return false;
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos, end - pos);
    if (!segment.empty() && segment.front() == ':') {
      if (piece.empty()) return false;
      params.emplace_back(segment.substr(1), std::string(piece));
    } else if (piece != segment) {
      return false;
    }
    pos = end + 1;
  }
  // After the last piece pos is one past the end, so equality means the whole path was used. A
  // longer path leaves pos smaller and fails.
  return pos == path.size() + 1;
}
}  // namespace

void RouteGroup::handle(const std::string& method, const std::string& path, Handler handler, RouteOptions options) {
  std::string full = prefix_ + path;
  // The root of a group is the prefix itself: "/api" with "/" registers "/api", while an empty
  // prefix keeps "/".
  if (full.size() > 1 && path == "/") full.pop_back();
  router_.handle(method, full, std::move(handler), options);
}

Router::Router() {
  noRoute_.handler = [](Request&, Response& res) { res.text(404, "text/plain; charset=utf-8", "404 page not found"); };
  noRoute_.options.runsInline = true;
}

bool Router::Match::runsInline() const { return route && route->options.runsInline; }

Lane Router::Match::lane() const { return route ? route->options.lane : Lane::Blocking; }

void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::handle(const std::string& method, const std::string& path, Handler handler, RouteOptions options) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument("route path must begin with '/': " + path);
  auto route = std::make_unique<Route>(Route{method, path, splitPath(path), std::move(handler), options});
  if (isDynamic(path)) {
    // These are tried in the order of registration, so when two patterns fit a path the earlier
    // one wins.
    dynamicRoutes_.push_back(std::move(route));
  } else {
    auto [it, inserted] = staticRoutes_.emplace(method + " " + path, std::move(route));
    if (!inserted) throw std::invalid_argument("duplicate route: " + method + " " + path);
  }
}

void Router::noRoute(Handler handler, RouteOptions options) {
  noRoute_.handler = std::move(handler);
  noRoute_.options = options;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  if (auto it = staticRoutes_.find(key); it != staticRoutes_.end()) {
    m.route = it->second.get();
    return m;
  }
  for (const auto& route : dynamicRoutes_) {
    if (route->method == method && matchSegments(*route, path, m.params)) {
      m.route = route.get();
      return m;
    }
  }
  // A failed comparison may have left parameters from its first segments.
  m.params.clear();
  m.route = &noRoute_;
  return m;
}

std::vector<std::pair<std::string, std::string>> Router::routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(staticRoutes_.size() + dynamicRoutes_.size());
  for (const auto& [key, route] : staticRoutes_) out.emplace_back(route->method, route->pattern);
  for (const auto& route : dynamicRoutes_) out.emplace_back(route->method, route->pattern);
  std::sort(out.begin(), out.end());
  return out;
}

void Router::dispatch(Request& request, Response& response, const Match& match) const {
  request.params = match.params;
  dispatchWith(request, response, match.route ? match.route->handler : noRoute_.handler);
}

void Router::dispatchWith(Request& request, Response& response, const Handler& handler) const {
  // The chain is walked by index so that no closure per middleware is allocated.
  std::size_t index = 0;
  // The closure refers to locals of this call, so a middleware must call next before it returns
  // and not keep it. One that doesn't call it ends the chain, and the handler does not run.
  Next next = [&]() {
    if (index < middleware_.size()) {
      const Middleware& m = middleware_[index++];
      m(request, response, next);
    } else {
      handler(request, response);
    }
  };
  next();
}

void Router::serve(Request& request, Response& response) const { dispatch(request, response, match(request.method, request.path)); }

}  // namespace talvane::web
