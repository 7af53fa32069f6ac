/*
 * Makes one blocking HTTP/1.1 exchange per call, over a fresh connection, and copies the answer
 * into plain strings. The two helpers below repeat such calls through eventually() until the
 * agent's answer shows the state they wait for. Network and protocol errors are thrown as
 * exceptions, which eventually() does not catch, so they end the wait at once.
 */
#include "support/http_get.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/strings.h"
#include "support/eventually.h"

namespace talvane::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string SimpleResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (text::iequals(k, name)) return v;
  return {};
}

SimpleResponse httpRequest(const std::string& host, int port, const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host + ":" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // An empty POST still gets its Content-Length: 0; other requests without a body carry no length.
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  // An answer to HEAD may announce a length but sends no body; without skip the read would wait
  // for it.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  SimpleResponse out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return out;
}

SimpleResponse startScan(int port) {
  SimpleResponse answer;
  testsupport::eventually([&] {
    answer = httpRequest("127.0.0.1", port, "POST", "/api/v1/scan");
    // 200 means an earlier scan still runs, so any other status, errors included, ends the wait
    // and is returned.
    return answer.status != 200;
  });
  return answer;
}

bool waitForStartupLink(int port) {
  return testsupport::eventually([&] {
    const auto health = httpRequest("127.0.0.1", port, "GET", "/api/v1/health");
    return health.status != 0 && health.body.find("\"health_connecting\"") == std::string::npos;
  });
}

}  // namespace talvane::testing
