// Routes requests by method and path to handlers through a middleware chain.
// Paths may hold ":name" segments (one segment) and a final "*name" segment (the rest of the
// path, with its leading "/"). Static routes win over parameterised ones; a path that matches
// no route of its method goes to the no-route handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/http_types.h"

namespace talvane::web {

// Where a handler that may block runs. Each lane has threads of its own, so a handler that
// waits on a miner for a minute never holds up one that reads a file or asks the service.
enum class Lane : std::uint8_t {
  Blocking,  // short waits on disks or the monitoring service (settings, health, metrics)
  Miners,    // talks to miners or runs for long; bounded in number, refused beyond the bound
};

struct RouteOptions {
  // Cheap handlers that never block (static files, in-memory reads) run on the I/O threads;
  // every other handler runs on its lane so that it may wait on miners or disks.
  bool runsInline = false;
  Lane lane = Lane::Blocking;
};

class Router;

class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void handle(const std::string& method, const std::string& path, Handler handler, RouteOptions options = {});
  void get(const std::string& path, Handler handler, RouteOptions options = {}) {
    handle("GET", path, std::move(handler), options);
  }
  void post(const std::string& path, Handler handler, RouteOptions options = {}) {
    handle("POST", path, std::move(handler), options);
  }
  RouteGroup group(const std::string& prefix) { return RouteGroup(router_, prefix_ + prefix); }

 private:
  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
    RouteOptions options;
  };
  struct Match {
    const Route* route = nullptr;  // nullptr: no route, the no-route handler answers
    std::vector<std::pair<std::string, std::string>> params;
    [[nodiscard]] bool runsInline() const;
    [[nodiscard]] Lane lane() const;
  };

  Router();
  void use(Middleware middleware);
  void handle(const std::string& method, const std::string& path, Handler handler, RouteOptions options = {});
  void get(const std::string& path, Handler handler, RouteOptions options = {}) {
    handle("GET", path, std::move(handler), options);
  }
  void post(const std::string& path, Handler handler, RouteOptions options = {}) {
    handle("POST", path, std::move(handler), options);
  }
  RouteGroup group(const std::string& prefix) { return RouteGroup(*this, prefix); }
  void noRoute(Handler handler, RouteOptions options = {.runsInline = true});

  [[nodiscard]] Match match(std::string_view method, std::string_view path) const;
  // Every registered route as {method, pattern} ("GET", "/api/v1/tasks/:task_id"), sorted; the
  // no-route handler is not among them.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> routes() const;
  // Runs the middleware chain and then the matched handler (or the no-route handler).
  void dispatch(Request& request, Response& response, const Match& match) const;
  // Runs the middleware chain and then `handler` in place of the route's (a refusal decided
  // before the route could run, such as "busy").
  void dispatchWith(Request& request, Response& response, const Handler& handler) const;
  // match + dispatch, for callers that do not care where the handler runs.
  void serve(Request& request, Response& response) const;

 private:
  std::vector<Middleware> middleware_;
  std::vector<std::unique_ptr<Route>> dynamicRoutes_;
  std::unordered_map<std::string, std::unique_ptr<Route>> staticRoutes_;  // key: method + " " + path
  Route noRoute_;
};

}  // namespace talvane::web
