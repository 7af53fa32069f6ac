// A connection handed over by the HTTP server to a WebSocket handler: the socket and the
// upgrade request, ready for websocket::stream::async_accept. Only WebSocket code includes this.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace talvane::web {

class WebSocketUpgrade {
 public:
  WebSocketUpgrade(boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> request)
      : stream(std::move(stream)), request(std::move(request)) {}
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace talvane::web
