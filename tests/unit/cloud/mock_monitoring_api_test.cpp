// The mock monitoring service as the agent meets it: its HTTPS API through the agent's own
// HTTP client trusting only the generated certificate, the same certificate on a TLS gRPC
// port, and the gRPC port closing and opening again under the agent's streams.
//
// The HTTPS API listens on port 443 (the agent never adds a port to the API's base URL), which
// needs root; each test takes its own loopback address so that tests can run side by side.
#include "fakes/mock_monitoring_api.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "cloud/server_manager.h"
#include "cloud/stream.h"
#include "fakes/mock_cloud.h"
#include "net/http_client.h"

namespace {

using namespace std::chrono_literals;
using talvane::ErrorKind;
using talvane::cloud::Stream;
using talvane::cloud::StreamType;
using talvane::fakes::CloudStreamKind;
using talvane::fakes::MockCloud;
using talvane::fakes::MockCloudOptions;
using talvane::fakes::MockMonitoringApi;
using talvane::fakes::MockMonitoringApiOptions;
using talvane::fakes::MonitoringRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 10s;

bool privilegedPorts() { return ::geteuid() == 0; }

// The HTTP client reads SSL_CERT_FILE once, when it is created, and offers no other way to
// name the trusted roots (the agent is configured only through its environment). So a test
// sets it for the creation of its client and puts the old value back afterwards.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~ScopedCertFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  ScopedCertFile(const ScopedCertFile&) = delete;
  ScopedCertFile& operator=(const ScopedCertFile&) = delete;

 private:
  std::optional<std::string> old_;
};

std::unique_ptr<talvane::net::HttpClient> clientTrusting(const std::string& certFile) {
  ScopedCertFile scoped(certFile);
  return std::make_unique<talvane::net::HttpClient>(1);
}

talvane::net::HttpResult get(talvane::net::HttpClient& client, const std::string& url) {
  talvane::net::HttpRequest request;
  request.url = url;
  request.profile.total = kWait;
  return client.send(std::move(request));
}

struct ApiCase {
  std::string name;
  std::string host;  // one per case: the cases run side by side, each on port 443
  std::function<void(MockMonitoringApi&)> setup;
  std::string target;
  long status;
  nlohmann::json body;  // null: checked by bodyCheck instead
  std::function<void(const nlohmann::json&)> bodyCheck;
};

void PrintTo(const ApiCase& c, std::ostream* os) { *os << c.name; }

class ApiAnswersTest : public ::testing::TestWithParam<ApiCase> {};

TEST_P(ApiAnswersTest, AgentClientTrustingOnlyTheGeneratedCertificateGetsTheAnswer) {
  if (!privilegedPorts()) GTEST_SKIP() << "the API listens on port 443";
  const auto& c = GetParam();
  MockMonitoringApi api(MockMonitoringApiOptions{.host = c.host});
  if (c.setup) c.setup(api);
  const auto client = clientTrusting(api.certFile().string());

  const auto answer = get(*client, api.baseUrl() + c.target);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, c.status);
  EXPECT_THAT(answer->header("Content-Type").value_or(""), StartsWith("application/json"));
  const auto body = nlohmann::json::parse(answer->body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << answer->body;
  if (c.bodyCheck) {
    c.bodyCheck(body);
  } else {
    EXPECT_EQ(body, c.body);
  }

  const auto recorded = api.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].target, c.target);
  EXPECT_EQ(recorded[0].status, c.status);
  EXPECT_EQ(recorded[0].header("host"), c.host);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, ApiAnswersTest,
    ::testing::Values(
        ApiCase{"DefaultPartners", "127.55.1.1", nullptr, "/api/v1/partners", 200, {{"partners", {"zelmar"}}}, nullptr},
        ApiCase{"ConfiguredPartners", "127.55.1.2", [](MockMonitoringApi& a) { a.setPartners({"zelmar", "acme"}); },
                "/api/v1/partners", 200, {{"partners", {"zelmar", "acme"}}}, nullptr},
        ApiCase{"EmptyPartnerList", "127.55.1.3", [](MockMonitoringApi& a) { a.setPartners({}); }, "/api/v1/partners", 200,
                {{"partners", nlohmann::json::array()}}, nullptr},
        ApiCase{"DefaultVersion", "127.55.1.4", nullptr, "/api/v1/agent/version?build_name=zelmar", 200, {{"version", "1.0.23"}},
                nullptr},
        ApiCase{"ConfiguredVersion", "127.55.1.5", [](MockMonitoringApi& a) { a.setAgentVersion("2.1.0-rc1"); },
                "/api/v1/agent/version?build_name=zelmar", 200, {{"version", "2.1.0-rc1"}}, nullptr},
        ApiCase{"VersionWithoutBuildName", "127.55.1.6", nullptr, "/api/v1/agent/version", 400,
                {{"message", "build_name is required"}}, nullptr},
        // Logos stay on the machine: data URLs, never addresses a browser would fetch.
        ApiCase{"DefaultLogosNameTheBuild", "127.55.1.7", nullptr, "/api/v1/partner/logos?build_name=zel+mar", 200, nullptr,
                [](const nlohmann::json& b) {
                  ASSERT_TRUE(b.contains("light_logo_url") && b.contains("dark_logo_url")) << b.dump();
                  for (const char* key : {"light_logo_url", "dark_logo_url"}) {
                    const auto url = b[key].get<std::string>();
                    EXPECT_THAT(url, StartsWith("data:image/svg+xml,"));
                    EXPECT_THAT(url, HasSubstr("zelmar"));
                  }
                  EXPECT_NE(b["light_logo_url"], b["dark_logo_url"]);
                }},
        ApiCase{"ConfiguredLogoFailure", "127.55.1.8", [](MockMonitoringApi& a) { a.setLogos(404, R"({"message":"no logos"})"); },
                "/api/v1/partner/logos?build_name=zelmar", 404, {{"message", "no logos"}}, nullptr},
        ApiCase{"UnknownPath", "127.55.1.9", nullptr, "/api/v1/partner/firmwares?build_name=zelmar", 404, {{"message", "not found"}},
                nullptr}),
    [](const auto& info) { return info.param.name; });

// Routes added by a test answer before the built-in ones and see the whole request, body
// included; the other method on the same path is still unknown.
TEST(MockMonitoringApiTest, AddedRouteAnswersWithItsStatusHeadersAndBody) {
  MockMonitoringApi api(MockMonitoringApiOptions{.host = "127.0.0.1", .port = 0});
  api.setRoute("POST", "/api/v1/partners", [](const MonitoringRequest& r) {
    return talvane::fakes::MockAnswer{.status = 201,
                                      .body = "echo:" + r.body,
                                      .contentType = "text/plain",
                                      .headers = {{"X-Seen", r.query("q").value_or("-")}},
                                      .delay = 20ms};
  });
  const auto client = clientTrusting(api.certFile().string());
  talvane::net::HttpRequest request;
  request.method = "POST";
  request.url = api.baseUrl() + "/api/v1/partners?q=1";
  request.body = std::string(3'000'000, 'x');  // bigger than a parser's default limit
  const auto posted = client->send(std::move(request));
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body.size(), 3'000'005u);
  EXPECT_EQ(posted->header("X-Seen"), "1");
  EXPECT_THAT(posted->header("Content-Type").value_or(""), StartsWith("text/plain"));

  const auto builtIn = get(*client, api.baseUrl() + "/api/v1/partners");
  ASSERT_TRUE(builtIn) << builtIn.error().message;
  EXPECT_EQ(builtIn->status, 200);
  const auto recorded = api.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].body.size(), 3'000'000u);
  EXPECT_EQ(recorded[0].status, 201);
}

// The service behind a slow uplink: a body is read no faster than the set rate (2 MB at 4 MB/s
// takes at least the half second, less what the head's read brought along), the route still sees
// it whole, and only small bodies stay in the record.
TEST(MockMonitoringApiTest, BodiesAreReadAtTheSetRateAndLargeOnesAreNotKept) {
  MockMonitoringApi api(MockMonitoringApiOptions{
      .host = "127.0.0.1", .port = 0, .readBytesPerSecond = 4'000'000, .keptBodyBytes = 1000});
  std::atomic<std::size_t> routeSaw{0};
  api.setRoute("POST", "/upload", [&](const MonitoringRequest& r) {
    routeSaw = r.body.size();
    return talvane::fakes::MockAnswer{};
  });
  const auto client = clientTrusting(api.certFile().string());
  for (std::string body : {std::string(2'000'000, 'x'), std::string("small body")}) {
    talvane::net::HttpRequest request;
    request.method = "POST";
    request.url = api.baseUrl() + "/upload";
    request.profile.total = kWait;
    const std::size_t size = body.size();
    request.body = std::move(body);
    const auto posted = client->send(std::move(request));
    ASSERT_TRUE(posted) << posted.error().message;
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(routeSaw.load(), size);
  }
  const auto recorded = api.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].body, "");
  EXPECT_GE(recorded[0].bodyTime.count(), (2'000'000.0 - 256 * 1024) / 4'000'000);
  EXPECT_EQ(recorded[1].body, "small body");
}

TEST(MonitoringRequestTest, QueryValuesArePercentAndPlusDecoded) {
  MonitoringRequest r;
  r.target = "/api/v1/partner/logos?x=1&build_name=my+build%2Fv2&empty=&flag";
  EXPECT_EQ(r.path(), "/api/v1/partner/logos");
  EXPECT_EQ(r.query("build_name"), "my build/v2");
  EXPECT_EQ(r.query("empty"), "");
  EXPECT_EQ(r.query("flag"), "");
  EXPECT_EQ(r.query("missing"), std::nullopt);
}

// The certificate is what makes the client trust the server: a client that trusts another
// mock's certificate refuses this one, so the test above cannot pass without verification.
TEST(MockMonitoringApiTest, ClientTrustingAnotherCertificateRefusesTheServer) {
  if (!privilegedPorts()) GTEST_SKIP() << "the API listens on port 443";
  MockMonitoringApi trusted(MockMonitoringApiOptions{.host = "127.55.0.2"});
  MockMonitoringApi other(MockMonitoringApiOptions{.host = "127.55.0.3"});
  const auto client = clientTrusting(trusted.certFile().string());

  const auto good = get(*client, trusted.baseUrl() + "/api/v1/partners");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->status, 200);

  const auto refused = get(*client, other.baseUrl() + "/api/v1/partners");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, talvane::net::HttpErrorKind::Other) << refused.error().message;
  EXPECT_TRUE(other.requests().empty());
}

TEST(MockMonitoringApiTest, GeneratedCertificateFileIsRemovedWithTheServer) {
  std::filesystem::path file;
  {
    MockMonitoringApi api(MockMonitoringApiOptions{.host = "127.0.0.1", .port = 0});
    file = api.certFile();
    EXPECT_NE(api.port(), 0);
    EXPECT_EQ(api.baseUrl(), "https://127.0.0.1:" + std::to_string(api.port()));
    ASSERT_TRUE(std::filesystem::exists(file));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), api.certificate().certificatePem);
    EXPECT_THAT(text.str(), StartsWith("-----BEGIN CERTIFICATE-----"));
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// ---- the gRPC side

// A gateway with no miners: these tests only need streams to open and register.
class NoMiners final : public talvane::cloud::MinerGateway {
 public:
  std::vector<std::string> GetTrulyManagedMACs() const override { return {"AA:BB:CC:00:00:01"}; }
  std::string GetIPByMAC(const std::string&) const override { return {}; }
  std::string apiKey() const override { return "agent-key"; }
  talvane::net::HttpRequest minerRequest(std::string method, const std::string& ip, std::string path) const override {
    return talvane::net::HttpRequest{.method = std::move(method), .url = "http://" + ip + path};
  }
  void startToMiner(talvane::net::HttpRequest, std::function<void(talvane::net::HttpResult)> done) override {
    done(tl::unexpected(talvane::net::HttpError{talvane::net::HttpErrorKind::Connect, "no miners here"}));
  }
};

std::unique_ptr<Stream> openControlStream(const std::string& addr, const talvane::cloud::DialOptions& options,
                                          NoMiners& miners) {
  auto made = Stream::NewStream(StreamType::Control, addr, "node-9", options, {&miners, {}});
  if (!made) throw std::runtime_error(made.error().message);
  if (!(*made)->StartAsyncHandler("node-9")) throw std::runtime_error("handler did not start");
  return std::move(*made);
}

template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(MockCloudListeningTest, StoppedPortRefusesConnectsAndResumedPortTakesNewStreams) {
  MockCloud cloud(MockCloudOptions{.listen = "127.55.0.4:0"});
  const std::string addr = cloud.address();
  ASSERT_THAT(addr, StartsWith("127.55.0.4:"));
  NoMiners miners;
  const auto ctx = talvane::Context::background();

  auto first = openControlStream(addr, talvane::cloud::streamDialOptions(addr), miners);
  ASSERT_TRUE(cloud.waitFor([&] { return cloud.registrations().size() == 1; }, kWait));

  cloud.stopListening();
  cloud.stopListening();  // a second stop changes nothing
  EXPECT_FALSE(cloud.listening());
  EXPECT_TRUE(cloud.openStreams(CloudStreamKind::Control).empty());
  EXPECT_FALSE(cloud.stream(1)->open);
  EXPECT_TRUE(eventually([&] { return !first->IsHealthy(); })) << "the agent's stream did not see its end";
  const auto refused = talvane::cloud::serverpick::tcpDial(ctx, addr);
  ASSERT_FALSE(refused) << "the port still accepts connections";
  EXPECT_EQ(refused.error().kind, ErrorKind::Refused) << refused.error().message;

  cloud.resumeListening();
  cloud.resumeListening();
  EXPECT_TRUE(cloud.listening());
  EXPECT_EQ(cloud.address(), addr);
  EXPECT_TRUE(talvane::cloud::serverpick::tcpDial(ctx, addr));

  auto second = openControlStream(addr, talvane::cloud::streamDialOptions(addr), miners);
  ASSERT_TRUE(cloud.waitFor([&] { return cloud.registrations().size() == 2; }, kWait));
  const auto registrations = cloud.registrations();
  EXPECT_EQ(registrations[0].stream, 1);
  EXPECT_EQ(registrations[1].stream, 2);
  EXPECT_EQ(registrations[1].nodeId, "node-9");
  EXPECT_EQ(cloud.openStreams(CloudStreamKind::Control), std::vector<int>{2});
  EXPECT_TRUE(second->IsHealthy());
}

TEST(MockCloudListeningTest, FixedAddressThatIsTakenIsRefused) {
  MockCloud first(MockCloudOptions{.listen = "127.55.0.6:0"});
  EXPECT_THROW(MockCloud(MockCloudOptions{.listen = first.address()}), std::runtime_error);
}

// Port 443 makes the agent dial with TLS; the API's certificate serves the gRPC port too.
TEST(MockCloudListeningTest, TlsStreamWithTheGeneratedCertificate) {
  if (!privilegedPorts()) GTEST_SKIP() << "the service listens on port 443";
  const auto cert = talvane::fakes::makeTestCertificate("127.55.0.5");
  MockCloud cloud(MockCloudOptions{.listen = "127.55.0.5:443",
                                   .tlsCertificatePem = cert.certificatePem,
                                   .tlsPrivateKeyPem = cert.privateKeyPem});
  const std::string addr = cloud.address();
  auto options = talvane::cloud::streamDialOptions(addr);
  const auto tls = talvane::cloud::serverpick::GrpcDialOptions(addr, cert.certificatePem);
  ASSERT_TRUE(tls.tls);
  options.credentials = tls.credentials;
  options.serverName = tls.serverName;

  NoMiners miners;
  auto stream = openControlStream(addr, options, miners);
  ASSERT_TRUE(cloud.waitFor([&] { return !cloud.registrations().empty(); }, kWait));
  EXPECT_EQ(cloud.registrations()[0].macs, std::vector<std::string>{"AA:BB:CC:00:00:01"});
  const auto info = cloud.stream(1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->apiKey, "agent-key");
}

}  // namespace
