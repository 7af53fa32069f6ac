// How the end of a WebSocket reads in a log line: "websocket: close <code>[: <reason>]".
#pragma once

#include <string>

#include <boost/beast/websocket/rfc6455.hpp>

namespace talvane::net {

inline std::string closeText(const boost::beast::websocket::close_reason& reason) {
  std::string text = "websocket: close " + std::to_string(reason.code);
  if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
  return text;
}

}  // namespace talvane::net
