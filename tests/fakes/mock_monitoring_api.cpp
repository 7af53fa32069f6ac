/*
 * Runs an HTTPS server in process that stands in for the monitoring service, with a certificate it
 * makes for itself at start. Each connection is a coroutine that reads a request, has it answered
 * by a registered route or else a built-in reply, records it, tells the observer and only then
 * sends the response. Tests change replies and read the record from their own threads, so that
 * state sits behind one mutex, which is released before a route or observer is called. The server
 * listens from construction until destruction.
 */
#include "fakes/mock_monitoring_api.h"
#include "fakes/loopback_server.h"
#include "support/eventually.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace talvane::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Limits a step of a connection, not its whole life. A kept-alive connection that sends no further
// request is dropped after this time too.
constexpr auto kIoLimit = std::chrono::seconds(30);

// Takes the free function as a template argument, so the deleter has no state. The function must
// return void, which is why BIOs use BIO_free_all and not BIO_free.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// OpenSSL reports failure by return value. Throwing here leaves the cleanup of keys, certificates
// and BIOs to their owning pointers.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test certificate: {} failed", what));
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is named as both issuer and subject because it signs itself. The key
  // identifier extensions are computed from it, so its public key must be set before they are
  // added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  // X509_add_ext stores a copy, so ext is freed in either case, and before the check that may
  // throw. Position -1 appends.
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(added == 1, "adding an extension");
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // size while the BIO is alive.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string randomHex(int bytes) {
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  check(RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes) == 1, "RAND_bytes");
  // Two digits per byte: 8 bytes give 16 characters.
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Tells formDecode() that this is no hex digit.
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// A small image with the build name on it, as a data URL.
std::string logoDataUrl(const std::string& buildName, bool dark) {
  std::string name;
  // The name is put unescaped into both SVG markup and a URL, so characters with a meaning in
  // either are dropped: a<b%c becomes abc. A name with nothing left shows as partner.
  for (char c : buildName) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') name.push_back(c);
  }
  if (name.empty()) name = "partner";
  // The # of the colour is written as %23 because a bare one would start the URL's fragment and
  // cut the image off.
  return fmt::format(
      "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='160' height='32'%3E"
      "%3Ctext x='4' y='23' font-family='sans-serif' font-size='20' fill='%23{}'%3E{}%3C/text%3E%3C/svg%3E",
      dark ? "f2f2f2" : "1c1c1c", name);
}

}  // namespace

// Makes a self-signed P-256 certificate for one IP address and returns it and its key as PEM.
// Throws std::runtime_error when the text is not an IP address or a checked OpenSSL step fails.
TestCertificate makeTestCertificate(const std::string& ipAddress) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ipAddress, ec);
  if (ec) throw std::runtime_error("test certificate: not an IP address: " + ipAddress);

  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");

  BnPtr serial(BN_new());
  // Certificates made for the same address have the same issuer name; the random serial tells them
  // apart.
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial number");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial number");
  // Starts a day in the past, so that a client whose clock is somewhat behind still accepts it. It
  // ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");

  // Points into the certificate, so it is edited in place and not freed. The issuer name below is
  // a copy of it and must be set once both entries are in.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string ip = address.to_string();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Talvane mock monitoring service"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip.c_str()), -1, -1, 0);
  check(X509_set_issuer_name(cert.get(), name) == 1, "X509_set_issuer_name");

  // Its own issuer: trusted as an anchor, presented as the server certificate.
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  // Must come before the authority key identifier, which is copied from this one as the
  // certificate is its own issuer.
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), NID_authority_key_identifier, "keyid:always");
  addExtension(cert.get(), NID_subject_alt_name, "IP:" + ip + ",DNS:localhost");
  // The signature covers everything set above, so it comes last. X509_sign returns the signature's
  // size, hence the test for more than 0.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  TestCertificate out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  check(certBio && PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "PEM_write_bio_X509");
  out.certificatePem = bioText(certBio.get());
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and can be loaded without a password.
  check(keyBio && PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  out.privateKeyPem = bioText(keyBio.get());
  return out;
}

// Without a question mark, find() gives npos and the whole target is the path.
std::string MonitoringRequest::path() const { return target.substr(0, target.find('?')); }

// Returns the first parameter with this name, decoded. For ?a&b=1%202, a gives an empty string, b
// gives "1 2" and c gives nullopt, so a caller can tell an empty value from a missing one.
std::optional<std::string> MonitoringRequest::query(std::string_view name) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> MonitoringRequest::header(std::string_view name) const {
  // Of repeated headers, the first is returned.
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// The server's state and its connection coroutines, which reach it through this. Members are
// destroyed in reverse order, so those declared above threads outlive any coroutine still
// suspended there.
struct MockMonitoringApi::Impl {
  // Answers and records; declared before the io_context, whose destruction ends the sessions
  // still suspended.
  mutable std::mutex mu;
  testsupport::ChangeSignal changed;  // told of every recorded request
  std::vector<MonitoringRequest> recorded;
  std::vector<std::string> partners{"zelmar"};
  std::optional<std::pair<int, std::string>> logos;  // unset: made from the build name
  std::string agentVersion = "1.0.23";
  std::function<void(const MonitoringRequest&)> observer;
  // Matched exactly, with the path taken without its query.
  std::map<std::pair<std::string, std::string>, MockRoute> routes;  // (method, path)

  std::string host;
  std::uint16_t port = 0;
  TestCertificate certificate;
  std::filesystem::path certFile;
  // Set only for the generated temporary file; one named by the caller is left in place.
  bool ownsCertFile = false;

  ssl::context tls{ssl::context::tls_server};
  // Each session is one chain of operations, so sessions need no strand of their own.
  IoThreads threads{kMockMonitoringThreads};
  // Optional so that it can be created after the certificate is loaded and dropped at a chosen
  // point in the destructor.
  std::optional<Listener> listener;

  std::uint64_t readBytesPerSecond = 0;
  // Longer bodies are left out of the record.
  std::size_t keptBodyBytes = SIZE_MAX;

  // Listening comes last: a connection may arrive as soon as it starts and needs the loaded
  // certificate and key.
  explicit Impl(MockMonitoringApiOptions options)
      : host(std::move(options.host)),
        readBytesPerSecond(options.readBytesPerSecond),
        keptBodyBytes(options.keptBodyBytes) {
    certificate = makeTestCertificate(host);
    if (options.certFile.empty()) {
      // The random part keeps servers that run at the same time from overwriting each other's
      // file.
      certFile = std::filesystem::temp_directory_path() / fmt::format("talvane-mock-monitoring-{}.pem", randomHex(8));
      ownsCertFile = true;
    } else {
      certFile = std::move(options.certFile);
    }
    {
      // The stream closes at the end of this block, so clients find the complete file once the
      // constructor returns.
      std::ofstream out(certFile, std::ios::binary | std::ios::trunc);
      out << certificate.certificatePem;
      if (!out.flush()) throw std::runtime_error("mock monitoring API: cannot write " + certFile.string());
    }

    // Leaves TLS 1.2 and later.
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls.use_certificate_chain(asio::buffer(certificate.certificatePem));
    tls.use_private_key(asio::buffer(certificate.privateKeyPem), ssl::context::pem);

    listener.emplace(threads.context(), ListenOptions{.address = host, .port = options.port}, [this](tcp::socket socket) {
      // detached discards the coroutine's result, so an exception from a route or observer ends
      // that one connection without an answer.
      asio::co_spawn(socket.get_executor(), session(std::move(socket)), asio::detached);
    });
    if (const auto ec = listener->start()) {
      // The destructor doesn't run when the constructor throws, so the file has to be removed
      // here.
      removeCertFile();
      throw std::runtime_error(fmt::format("mock monitoring API: cannot listen on {}:{}: {}", host, options.port, ec.message()));
    }
    // Read back from the listener, since options.port may be 0 and leave the choice to the system.
    port = listener->port();
  }

  ~Impl() {
    // The threads stop first, before the listener, whose callback uses this object, and the
    // certificate file go away.
    threads.stop();
    listener.reset();
    removeCertFile();
  }

  void removeCertFile() {
    if (!ownsCertFile) return;
    std::error_code ignored;
    // The overload with an error code doesn't throw, as this also runs in the destructor.
    std::filesystem::remove(certFile, ignored);
  }

  // Serves one connection until the client closes it, a step fails or the response is not
  // keep-alive. as_tuple turns I/O errors into values, so an ordinary disconnect is no exception.
  asio::awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    beast::get_lowest_layer(stream).expires_after(kIoLimit);
    auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (handshakeError) co_return;  // e.g. a client that does not trust the certificate
    // Lives as long as the connection, because a read may already bring in the start of the next
    // request. The parser handles one message and is made anew for each.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);  // telemetry uploads of a large farm run to hundreds of MB
      // Without a read rate, this limit covers the head and the body together, as readBody()
      // doesn't renew it then.
      beast::get_lowest_layer(stream).expires_after(kIoLimit);
      // The head is read on its own so that the body's time and pace are measured from its end.
      auto [headError, headBytes] =
          co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (headError) break;
      const auto bodyStart = std::chrono::steady_clock::now();
      if (!co_await readBody(stream, buffer, parser, bodyStart)) break;
      std::chrono::milliseconds delay{0};
      auto response = handle(parser.release(), delay, std::chrono::steady_clock::now() - bodyStart);
      if (delay.count() > 0) {
        // A timer, not a sleep, so the thread serves other connections during the delay.
        asio::steady_timer timer(stream.get_executor(), delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Renewed because the delay may have used up the earlier limit, which would make the write
      // fail at once.
      beast::get_lowest_layer(stream).expires_after(kIoLimit);
      auto [writeError, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (writeError || !response.keep_alive()) break;
    }
    // A client that never answers the TLS shutdown holds the connection for two more seconds at
    // most.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  // The rest of the request after its head; at readBytesPerSecond, a piece at a time (a TLS
  // record or what one read brings), each waiting until the rate allows it.
  template <class Stream>
  asio::awaitable<bool> readBody(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
                                 std::chrono::steady_clock::time_point start) {
    if (readBytesPerSecond == 0) {
      auto [error, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      co_return !error;
    }
    std::uint64_t taken = 0;
    asio::steady_timer pace(stream.get_executor());
    // A request without a body is already done here and returns true without a read.
    while (!parser.is_done()) {
      // Renewed for each piece, so a slow upload may last longer than the limit as long as data
      // keeps coming.
      beast::get_lowest_layer(stream).expires_after(kIoLimit);
      auto [error, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (error) co_return false;
      taken += n;
      // Due times count from the start of the body, so delays don't add up. At 1,000,000 bytes per
      // second, 250,000 bytes taken are due 250 ms after the start; if they came later, the next
      // read follows at once. While it waits nothing is read, which in time slows the sender down.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                                   static_cast<double>(taken) / static_cast<double>(readBytesPerSecond)));
      if (due > std::chrono::steady_clock::now()) {
        pace.expires_at(due);
        co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    co_return true;
  }

  // Answers and records one request. This happens before the delay and the write, so a test may
  // see the request in the record before the client has its response.
  http::response<http::string_body> handle(http::request<http::string_body> in, std::chrono::milliseconds& delay,
                                           std::chrono::steady_clock::duration bodyTime) {
    MonitoringRequest request;
    request.method = std::string(in.method_string());
    request.target = std::string(in.target());
    // Keeps repeated headers as separate entries.
    for (const auto& field : in) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(in.body());
    request.bodyTime = bodyTime;

    MockAnswer answered = answer(request);
    request.status = answered.status;
    delay = answered.delay;

    http::response<http::string_body> out{static_cast<http::status>(answered.status), in.version()};
    out.set(http::field::content_type, answered.contentType);
    for (const auto& [name, value] : answered.headers) out.set(name, value);
    out.body() = std::move(answered.body);
    out.keep_alive(in.keep_alive());
    // Sets Content-Length from the actual body, replacing one that a route supplied.
    out.prepare_payload();
    // A HEAD answer announces the length of the body it does not carry.
    if (in.method() == http::verb::head) {
      // Puts the route's length back: a HEAD for a 4096-byte file has an empty body, for which
      // prepare_payload() has just written 0.
      for (const auto& [name, value] : answered.headers) {
        if (equalsIgnoreCase(name, "Content-Length")) out.set(http::field::content_length, value);
      }
    }

    std::function<void(const MonitoringRequest&)> notify;
    {
      std::lock_guard lock(mu);
      if (request.body.size() > keptBodyBytes) {
        // The body is moved out while the request is copied, so a large upload is not duplicated,
        // then put back for the observer. With a limit of 1000, a body of 1000 bytes is kept and
        // one of 1001 is recorded as empty.
        std::string body = std::exchange(request.body, std::string());  // recorded without it
        recorded.push_back(request);
        request.body = std::move(body);
      } else {
        recorded.push_back(request);
      }
      changed.notify();
      // Copied under the lock and called after it, so the observer may itself call requests() or a
      // setter.
      notify = observer;
    }
    if (notify) notify(request);
    return out;
  }

  MockAnswer answer(const MonitoringRequest& request) {
    const std::string path = request.path();
    MockRoute route;
    {
      std::lock_guard lock(mu);
      // Copied so that it runs without the lock: a route may take long, and setRoute() may replace
      // it meanwhile.
      if (auto it = routes.find({request.method, path}); it != routes.end()) route = it->second;
    }
    // Routes go before the built-in replies and can override them. An empty one counts as none.
    if (route) return route(request);
    auto [status, body] = builtInAnswer(request);
    return MockAnswer{.status = status, .body = std::move(body)};
  }

  std::pair<int, std::string> builtInAnswer(const MonitoringRequest& request) {
    const std::string path = request.path();
    const bool known = path == "/api/v1/partners" || path == "/api/v1/partner/logos" || path == "/api/v1/agent/version";
    // The checks go from path to method to parameters, so an unknown path gives 404 whatever the
    // method.
    if (!known) return {404, R"({"message":"not found"})"};
    if (request.method != "GET") return {405, R"({"message":"method not allowed"})"};
    // Answered before the build name is checked, as the partner list needs none.
    if (path == "/api/v1/partners") {
      std::lock_guard lock(mu);
      return {200, nlohmann::json{{"partners", partners}}.dump()};
    }
    const std::string buildName = request.query("build_name").value_or("");
    if (buildName.empty()) return {400, R"({"message":"build_name is required"})"};
    std::lock_guard lock(mu);
    if (path == "/api/v1/agent/version") return {200, nlohmann::json{{"version", agentVersion}}.dump()};
    // A set reply is sent with its own status, so tests can make this call fail.
    if (logos) return *logos;
    nlohmann::ordered_json body;
    body["light_logo_url"] = logoDataUrl(buildName, false);
    body["dark_logo_url"] = logoDataUrl(buildName, true);
    return {200, body.dump()};
  }
};

MockMonitoringApi::MockMonitoringApi(MockMonitoringApiOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is complete; destroying it stops the server.
MockMonitoringApi::~MockMonitoringApi() = default;

// Host, port and certificate don't change after construction, so their accessors take no lock.
const std::string& MockMonitoringApi::host() const { return impl_->host; }

std::uint16_t MockMonitoringApi::port() const { return impl_->port; }

std::string MockMonitoringApi::baseUrl() const {
  const bool v6 = impl_->host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + impl_->host + "]" : impl_->host;
  return impl_->port == 443 ? "https://" + host : fmt::format("https://{}:{}", host, impl_->port);
}

const TestCertificate& MockMonitoringApi::certificate() const { return impl_->certificate; }

const std::filesystem::path& MockMonitoringApi::certFile() const { return impl_->certFile; }

void MockMonitoringApi::setPartners(std::vector<std::string> partners) {
  std::lock_guard lock(impl_->mu);
  impl_->partners = std::move(partners);
}

void MockMonitoringApi::setLogos(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->logos.emplace(status, std::move(body));
}

void MockMonitoringApi::setAgentVersion(std::string version) {
  std::lock_guard lock(impl_->mu);
  impl_->agentVersion = std::move(version);
}

void MockMonitoringApi::setRoute(std::string method, std::string path, MockRoute route) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier route for the same method and path. Requests already being answered finish
  // with the one they copied.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(route);
}

std::vector<MonitoringRequest> MockMonitoringApi::requests() const {
  std::lock_guard lock(impl_->mu);
  // Copies the whole record, bodies included, so the result stays as it is while more requests
  // arrive.
  return impl_->recorded;
}

bool MockMonitoringApi::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  // The mutex is not taken here, since pred will usually call requests(), which locks it.
  return impl_->changed.waitUntil(pred, timeout);
}

void MockMonitoringApi::setObserver(std::function<void(const MonitoringRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

}  // namespace talvane::fakes
