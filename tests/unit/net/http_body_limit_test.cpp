// A cap on collected response bodies: a peer that announces or sends more than the caller
// will hold ends the request at once, whether it says the length up front or not.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/test_http_server.h"
#include "net/http_client.h"

namespace talvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Answers one request with `size` bytes and no Content-Length (the end of the body is the end
// of the connection), writing them as the client reads; counts what it managed to write.
class CloseDelimitedServer {
 public:
  explicit CloseDelimitedServer(std::uint64_t size)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, size] {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n", ec);
      if (ec) return;
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")), ec);
      static const std::string kChunk(16 * 1024, 'x');
      for (std::uint64_t left = size; left > 0 && !ec;) {
        const auto n = asio::write(socket, asio::buffer(kChunk.data(), std::min<std::uint64_t>(left, kChunk.size())), ec);
        written_ += n;
        left -= n;
      }
      socket.close(ec);
    });
  }
  ~CloseDelimitedServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  [[nodiscard]] std::string url() const {
    return fmt::format("http://127.0.0.1:{}/doc", acceptor_.local_endpoint().port());
  }
  [[nodiscard]] std::uint64_t written() const { return written_.load(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::uint64_t> written_{0};
  std::thread thread_;
};

TEST(HttpBodyLimit, BodiesUpToTheCapArriveLargerOnesEndTheRequest) {
  talvane::testing::TestHttpServer server;
  HttpClient client;
  struct Case {
    const char* name;
    std::string url;
    std::size_t cap;
    bool ok;
    std::size_t bodySize;  // when ok
  };
  const Case cases[] = {
      {"exactly the cap", server.url("/blob/1000"), 1000, true, 1000},
      {"one byte over, announced", server.url("/blob/1001"), 1000, false, 0},
      {"no cap", server.url("/blob/200000"), 0, true, 200000},
      // Promises 20,000 bytes, sends 10,000 and then waits: only the cap can end it early.
      {"over the cap before the peer stalls", server.url("/stall/10000"), 1000, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.profile.total = 60s;  // a stall would end as Timeout, not as the cap's Transfer error
    request.profile.maxBodyBytes = c.cap;
    const auto result = client.send(std::move(request));
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->body.size(), c.bodySize);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Transfer) << result.error().message;
    EXPECT_THAT(result.error().message, HasSubstr("exceeds the limit of 1000 bytes"));
  }
}

TEST(HttpBodyLimit, ABodyWithoutALengthStopsAtTheCap) {
  constexpr std::uint64_t kSize = 1ull << 30;
  CloseDelimitedServer server(kSize);
  HttpClient client;
  HttpRequest request;
  request.url = server.url();
  request.profile.total = 60s;
  request.profile.maxBodyBytes = 64 * 1024;
  const auto result = client.send(std::move(request));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Transfer);
  EXPECT_THAT(result.error().message, HasSubstr("exceeds the limit of 65536 bytes"));
  EXPECT_LT(server.written(), kSize / 16) << "the client stopped reading at the cap";
}

}  // namespace
}  // namespace talvane::net
