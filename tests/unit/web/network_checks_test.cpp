// The operator's network checks: the diagnostics themselves against listeners on loopback, the
// command runner behind the DNS flush, and the three endpoints' binding and answers.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/network_diagnostics.h"
#include "platform/diagnostics.h"
#include "platform/system.h"
#include "web/api/api_handler.h"
#include "unit/web/scratch_settings.h"

namespace talvane {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// A listener on an address of this test's loopback range, on a free port.
struct Listener {
  explicit Listener(const char* address) : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)) {}
  int port() const { return acceptor.local_endpoint().port(); }
  asio::io_context io;
  tcp::acceptor acceptor;
};

// A port on which nothing listens: taken from the system, then given back.
int closedPort(const char* address) {
  Listener l(address);
  return l.port();
}

// The shared I/O threads as the agent runs them.
struct IoThreads {
  IoThreads() : work(io.get_executor()), thread([this] { io.run(); }) {}
  ~IoThreads() {
    work.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

// A resolver that answers only when the test lets it.
struct HeldResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  Result<std::vector<std::string>> operator()(const std::string&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return released; });
    return std::vector<std::string>{"127.76.0.1"};
  }
};

nlohmann::json pingJson(const net::PingResponse& r) {
  // the keys the endpoint writes, to check that the unmeasured figures never appear
  nlohmann::json j{{"status", r.status}, {"success", r.success}};
  if (r.rttMs != 0) j["rtt_ms"] = r.rttMs;
  if (r.packetLoss != 0) j["packet_loss"] = r.packetLoss;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

TEST(NetworkDiagnostics, PingConnectsOnTheSharedThreadsOrOnTheCaller) {
  Listener listening("127.76.0.1");
  const int closed = closedPort("127.76.0.1");
  IoThreads threads;
  net::NetworkDiagnostics shared({.io = &threads.io,
                                  .resolve = [](const std::string& name) -> Result<std::vector<std::string>> {
                                    if (name == "pool.farm.test") return std::vector<std::string>{"127.76.0.1"};
                                    return fail("no such host");
                                  }});
  net::NetworkDiagnostics ownLoop;  // no I/O threads: the connect runs on the caller's loop

  for (const net::NetworkDiagnostics* diagnostics : {&shared, &ownLoop}) {
    auto ok = diagnostics->PingPool("127.76.0.1", listening.port());
    EXPECT_EQ(pingJson(ok), (nlohmann::json{{"status", "success"}, {"success", true}}));

    auto refused = diagnostics->PingPool("127.76.0.1", closed);
    EXPECT_EQ(refused.status, "error");
    EXPECT_FALSE(refused.success);
    const std::string target = "127.76.0.1:" + std::to_string(closed);
    EXPECT_EQ(refused.error.rfind("Failed to connect to " + target + ": dial tcp " + target + ": connect: ", 0), 0u)
        << refused.error;
    EXPECT_NE(refused.error.find("refused"), std::string::npos) << refused.error;
  }
  // a name is resolved first, and the connect goes to its address
  EXPECT_TRUE(shared.PingPool("pool.farm.test", listening.port()).success);
  auto unknown = shared.PingPool("nowhere.farm.test", listening.port());
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.error, "Failed to connect to nowhere.farm.test:" + std::to_string(listening.port()) +
                               ": dial tcp nowhere.farm.test:" + std::to_string(listening.port()) +
                               ": lookup nowhere.farm.test: no such host");
}

TEST(NetworkDiagnostics, AHangingResolverCountsAgainstTheConnectLimit) {
  Listener listening("127.76.0.1");
  HeldResolver resolver;
  TaskGroup pool;
  {
    net::NetworkDiagnostics diagnostics({.pool = &pool,
                                         .connectLimit = std::chrono::milliseconds(200),
                                         .lookupLimit = std::chrono::milliseconds(200),
                                         .resolve = std::ref(resolver)});
    auto ping = diagnostics.PingPool("slow.farm.test", listening.port());
    EXPECT_FALSE(ping.success);
    EXPECT_NE(ping.error.find("lookup slow.farm.test: i/o timeout"), std::string::npos) << ping.error;
    auto lookup = diagnostics.NSLookup("slow.farm.test");
    EXPECT_EQ(lookup.status, "error");
    EXPECT_EQ(lookup.error, "DNS lookup failed: lookup slow.farm.test: i/o timeout");
  }
  resolver.release();  // the lookups given up on end on the pool, which outlives them
  pool.wait();
}

TEST(NetworkDiagnostics, LookupOfAnAddressAndOfAName) {
  net::NetworkDiagnostics injected({.resolve = [](const std::string& name) -> Result<std::vector<std::string>> {
    if (name == "pool.farm.test") return std::vector<std::string>{"127.76.0.2", "::1", "127.76.0.1"};
    return fail("no such host");
  }});
  auto byName = injected.NSLookup("pool.farm.test");
  EXPECT_EQ(byName.status, "success");
  EXPECT_TRUE(byName.success);
  EXPECT_EQ(byName.ips, (std::vector<std::string>{"127.76.0.2", "::1", "127.76.0.1"}));  // the resolver's order
  EXPECT_EQ(byName.hostname, "pool.farm.test");
  auto missing = injected.NSLookup("nowhere.farm.test");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error, "DNS lookup failed: lookup nowhere.farm.test: no such host");
  EXPECT_TRUE(missing.ips.empty());

  net::NetworkDiagnostics system;
  auto reverse = system.NSLookup("127.0.0.1");
  EXPECT_TRUE(reverse.success) << reverse.error;
  EXPECT_EQ(reverse.ips, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(reverse.hostname, "localhost");
  auto forward = system.NSLookup("localhost");
  EXPECT_TRUE(forward.success) << forward.error;
  EXPECT_NE(std::find(forward.ips.begin(), forward.ips.end(), "127.0.0.1"), forward.ips.end());
  EXPECT_EQ(std::set<std::string>(forward.ips.begin(), forward.ips.end()).size(), forward.ips.size())
      << "each address once";
}

// A reverse lookup runs on the lookup lane within the lookup limit, like a forward one, and an
// address without a name is a failure with the check's text, not its own text given back.
TEST(NetworkDiagnostics, ReverseLookupHasALimitAndFailsForAnAddressWithoutAName) {
  HeldResolver held;
  struct Case {
    const char* what;
    std::function<Result<std::string>(const std::string&)> reverse;
    net::DNSLookupResponse expected;
  } cases[] = {
      {"named",
       [](const std::string&) -> Result<std::string> { return std::string("miner-9.farm.test"); },
       {.status = "success", .success = true, .ips = {"127.76.0.9"}, .hostname = "miner-9.farm.test"}},
      {"no name",
       [](const std::string& address) -> Result<std::string> { return failf("lookup {}: no such host", address); },
       {.status = "error", .error = "Reverse DNS lookup failed: lookup 127.76.0.9: no such host"}},
      {"resolver hangs",
       [&held](const std::string& address) -> Result<std::string> {
         (void)held(address);
         return std::string("late.farm.test");
       },
       {.status = "error", .error = "Reverse DNS lookup failed: lookup 127.76.0.9: i/o timeout"}},
  };
  TaskGroup lane;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::NetworkDiagnostics diagnostics(
        {.pool = &lane, .lookupLimit = std::chrono::milliseconds(200), .reverse = c.reverse});
    const auto got = diagnostics.NSLookup("127.76.0.9");
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.success, c.expected.success);
    EXPECT_EQ(got.ips, c.expected.ips);
    EXPECT_EQ(got.hostname, c.expected.hostname);
    EXPECT_EQ(got.error, c.expected.error);
  }
  held.release();  // the lookup given up on ends on the lane, which outlives it
  lane.wait();
}

// The lookups have a lane of their own with a cap: a resolver that hangs takes its threads, and
// a lookup queued behind them fails at its own limit instead of waiting for theirs, then is not
// started at all once a thread comes free.
TEST(NetworkDiagnostics, LookupsQueuedBehindAHungResolverEndAtTheirLimit) {
  HeldResolver held;
  std::atomic<int> started{0};
  {
    net::NetworkDiagnostics diagnostics({.lookupThreads = 1,
                                         .lookupLimit = std::chrono::milliseconds(200),
                                         .resolve = [&](const std::string& name) {
                                           ++started;
                                           return held(name);
                                         }});
    EXPECT_EQ(diagnostics.NSLookup("first.farm.test").error, "DNS lookup failed: lookup first.farm.test: i/o timeout");
    EXPECT_EQ(diagnostics.NSLookup("second.farm.test").error, "DNS lookup failed: lookup second.farm.test: i/o timeout");
    held.release();  // the diagnostics' own lane is joined as they go
  }
  EXPECT_EQ(started.load(), 1) << "the lookup whose caller had given up was started anyway";
}

// The system's reverse lookup asks for a name and takes no number for one (NI_NAMEREQD). Run in
// a child process in a network namespace of its own, so that the question never leaves the
// computer: there the resolver reaches no server and an address outside the hosts file has no
// name, while 127.0.0.1 still has the one the hosts file gives it.
TEST(PlatformReverseLookup, AnAddressWithoutANameIsAFailure) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    auto nameless = platform::reverseLookup("127.76.0.9");
    if (nameless) ::_exit(1);
    if (nameless.error().message.rfind("lookup 127.76.0.9: ", 0) != 0) ::_exit(2);
    auto local = platform::reverseLookup("127.0.0.1");
    if (!local || *local != "localhost") ::_exit(3);
    net::NetworkDiagnostics diagnostics;
    auto answer = diagnostics.NSLookup("127.76.0.9");
    if (answer.success || answer.error.rfind("Reverse DNS lookup failed: lookup 127.76.0.9: ", 0) != 0) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a name was given for an address without one; 2: the error text; "
                                       "3: 127.0.0.1 lost its name; 4: the check's answer";
}

TEST(NetworkDiagnostics, FlushNamesTheCommandItRan) {
  std::vector<std::string> ran;
  auto runner = [&](platform::CommandOutcome outcome) {
    return [&ran, outcome](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
      ran = argv;
      EXPECT_EQ(limit, std::chrono::seconds(10));
      return outcome;
    };
  };
  net::NetworkDiagnostics flushed({.runCommand = runner({.status = {}, .output = "done"})});
  auto ok = flushed.FlushDNS("pool.farm.test", 3333);
  EXPECT_EQ(ran, platform::dnsFlushCommand());
  EXPECT_EQ(ran, (std::vector<std::string>{"resolvectl", "flush-caches"}));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.status, "success");
  EXPECT_EQ(ok.message, "DNS cache flushed successfully for pool.farm.test:3333 using: resolvectl flush-caches");
  EXPECT_EQ(ok.error, "");

  net::NetworkDiagnostics failing({.runCommand = runner({.status = fail("exit status 1"), .output = "Failed to flush"})});
  auto bad = failing.FlushDNS("pool.farm.test", 3333);
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.status, "error");
  EXPECT_EQ(bad.message, "Failed to execute: resolvectl flush-caches");
  EXPECT_EQ(bad.error, "Command failed: exit status 1, Output: Failed to flush");

  // a computer without the command: the real runner reports it, and the texts name it
  net::NetworkDiagnostics missing({.flushCommand = {"talvane-no-such-command", "flush-caches"}});
  auto absent = missing.FlushDNS("pool.farm.test", 3333);
  EXPECT_FALSE(absent.success);
  EXPECT_EQ(absent.message, "Failed to execute: talvane-no-such-command flush-caches");
  EXPECT_EQ(absent.error,
            "Command failed: exec: \"talvane-no-such-command\": executable file not found in $PATH, Output: ");
}

TEST(RunCommand, NoShellBothStreamsExitStatusAndLimit) {
  // arguments reach the program as they are: nothing is expanded or split
  auto literal = platform::runCommand({"printf", "%s|", "$(id) `id`", "a b;c", "*"}, std::chrono::seconds(10));
  ASSERT_TRUE(literal.status) << literal.status.error().message;
  EXPECT_EQ(literal.output, "$(id) `id`|a b;c|*|");

  // standard output and standard error are collected together; a non-zero exit is a failure
  auto failing = platform::runCommand({"sh", "-c", "echo out; echo err >&2; exit 3"}, std::chrono::seconds(10));
  ASSERT_FALSE(failing.status);
  EXPECT_EQ(failing.status.error().message, "exit status 3");
  EXPECT_EQ(failing.output, "out\nerr\n");

  // a program that outlives the limit is killed, and the caller does not wait for it
  auto slow = platform::runCommand({"sleep", "30"}, std::chrono::milliseconds(100));
  ASSERT_FALSE(slow.status);
  EXPECT_EQ(slow.status.error().message, "sleep did not finish within 100 ms and was killed");

  // a program that ends while something it started keeps the output open: its own status counts
  auto detached = platform::runCommand({"sh", "-c", "sleep 3 & echo started"}, std::chrono::milliseconds(300));
  EXPECT_TRUE(detached.status) << detached.status.error().message;
  EXPECT_EQ(detached.output, "started\n");
}

// The three endpoints on the REST frame.
class NetworkEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("netcheck-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    settings = testing::scratchSettings(dir, "127.76.0.1/32");
    ASSERT_TRUE(settings->InitializeConfig());
    asic = std::make_unique<miners::ASICService>(miners::ASICServiceOptions{.http = &http, .settings = settings.get()});
    handler = std::make_unique<web::api::APIHandler>(
        *asic, nullptr, *settings,
        web::api::APIHandlerOptions{
            .http = &http,
            // Reverse lookups answer from here: an address of 127.76/16 has no name in the hosts
            // file, and the system resolver would ask a DNS server beyond loopback for one.
            .diagnostics = {.io = &threads.io,
                            .reverse = [](const std::string& address) -> Result<std::string> {
                              if (address == "127.0.0.1") return std::string("localhost");
                              return failf("lookup {}: no name", address);
                            },
                            .runCommand = [](const std::vector<std::string>&, std::chrono::milliseconds) {
                              return platform::CommandOutcome{.status = fail("exit status 1"), .output = "denied"};
                            }}});
    handler->SetupRoutes(router);
  }
  void TearDown() override {
    handler.reset();
    asic.reset();
    fs::remove_all(dir);
  }
  web::Response post(const std::string& path, const std::string& body) {
    web::Request req;
    req.method = "POST";
    req.path = req.target = path;
    req.body = body;
    web::Response res;
    router.serve(req, res);
    return res;
  }

  IoThreads threads;
  fs::path dir;
  net::HttpClient http;
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<miners::ASICService> asic;
  std::unique_ptr<web::api::APIHandler> handler;
  web::Router router;
};

TEST_F(NetworkEndpoints, MalformedBodiesAreRefusedByEveryCheck) {
  const char* bodies[] = {
      R"({"address": "127.76.0.1", "port": 0})",
      R"({"address": "127.76.0.1", "port": 70000})",
      R"({"address": "127.76.0.1", "port": -1})",
      R"({"address": "127.76.0.1"})",
      R"({"address": "127.76.0.1", "port": "80"})",
      R"({"address": "127.76.0.1", "port": 80.5})",
      R"({"address": "", "port": 80})",
      R"({"port": 80})",
      "not json",
      "",
  };
  for (const char* path : {"/api/v1/ping", "/api/v1/dns/flush", "/api/v1/dns/lookup"}) {
    for (const char* body : bodies) {
      auto res = post(path, body);
      EXPECT_EQ(res.status, 400) << path << " " << body;
      auto j = nlohmann::json::parse(res.bodyView(), nullptr, false);
      EXPECT_EQ(j.value("code", 0), 2) << path << " " << body;
      EXPECT_EQ(j.value("error_code", ""), "binding_error") << path << " " << body;
    }
    // the bounds themselves are accepted
    EXPECT_EQ(post(path, R"({"address": "127.76.0.1", "port": 65535})").status, 200) << path;
  }
}

TEST_F(NetworkEndpoints, AnswersAre200WithTheOutcome) {
  Listener listening("127.76.0.1");
  const int closed = closedPort("127.76.0.2");
  auto ok = post("/api/v1/ping", R"({"address": "127.76.0.1", "port": )" + std::to_string(listening.port()) + "}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.bodyView()), (nlohmann::json{{"status", "success"}, {"success", true}}));

  auto refused = post("/api/v1/ping", R"({"address": "127.76.0.2", "port": )" + std::to_string(closed) + "}");
  EXPECT_EQ(refused.status, 200);
  auto refusedJson = nlohmann::json::parse(refused.bodyView());
  EXPECT_EQ(refusedJson["success"], false);
  EXPECT_EQ(refusedJson["status"], "error");
  EXPECT_EQ(refusedJson["error"].get<std::string>().rfind("Failed to connect to 127.76.0.2:" + std::to_string(closed), 0),
            0u);

  auto lookup = post("/api/v1/dns/lookup", R"({"address": "127.0.0.1", "port": 53})");
  EXPECT_EQ(lookup.status, 200);
  EXPECT_EQ(nlohmann::json::parse(lookup.bodyView()),
            (nlohmann::json{{"status", "success"}, {"success", true}, {"ips", {"127.0.0.1"}}, {"hostname", "localhost"}}));

  auto flush = post("/api/v1/dns/flush", R"({"address": "pool.farm.test", "port": 3333})");
  EXPECT_EQ(flush.status, 200);
  EXPECT_EQ(flush.bodyView(),
            R"({"status":"error","success":false,"message":"Failed to execute: resolvectl flush-caches",)"
            R"("error":"Command failed: exit status 1, Output: denied"})");
}

}  // namespace
}  // namespace talvane
