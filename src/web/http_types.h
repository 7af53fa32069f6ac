// The request and response seen by route handlers and middleware. Handlers never see the
// HTTP library underneath, so they stay cheap to compile and easy to test.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvane::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as received
  std::string path;    // decoded path, no query
  std::string query;   // raw query text after '?'
  HeaderList headers;
  std::string body;
  std::string remoteAddress;
  std::vector<std::pair<std::string, std::string>> params;  // path parameters of the route

  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  [[nodiscard]] std::string param(std::string_view name) const;  // "" when absent
};

class WebSocketUpgrade;  // web/websocket_upgrade.h

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A body held elsewhere for the life of the process (embedded files): sent without a copy.
  std::optional<std::string_view> staticBody;
  // Keeps shared bytes that staticBody points into alive until the answer is written.
  std::shared_ptr<const void> staticBodyOwner;
  // Set by a handler that takes the connection over as a WebSocket.
  std::function<void(WebSocketUpgrade&&)> upgrade;
  bool handled = false;  // a middleware or handler produced the answer

  void setHeader(std::string_view name, std::string value);
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

  void json(int status, const nlohmann::json& value);
  void json(int status, const nlohmann::ordered_json& value);
  void text(int status, std::string contentType, std::string body);
  void empty(int status);
  void file(int status, std::string contentType, std::string_view bytes);
  [[nodiscard]] std::string_view bodyView() const { return staticBody ? *staticBody : std::string_view(body); }
};

using Handler = std::function<void(Request&, Response&)>;
// Middleware runs `next` to continue the chain, or answers itself and does not call it.
using Next = std::function<void()>;
using Middleware = std::function<void(Request&, Response&, const Next&)>;

}  // namespace talvane::web
