// The agent's life as a whole process: the web interface serves at once while the monitoring
// service drops every packet, and an interrupt then stops it; the health endpoint answers while a
// stream is still being set up against a service that never answers; an interrupt in the middle
// of a scan, a tunnelled request and an open push channel stops it in order; a program the agent
// started holds none of its sockets once it has ended; and an idle agent runs only the threads
// the architecture note lists.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/miner_farm.h"
#include "fakes/mock_cloud.h"
#include "streaming.pb.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/http_get.h"

namespace talvane::testing {
namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using fakes::CloudStreamKind;
using fakes::MockCloud;
using testsupport::eventually;
namespace fs = std::filesystem;

constexpr auto kAgentKey = "lifecycle-key";

bool poolsOpen(const MockCloud& cloud) {
  return cloud.openStreams(CloudStreamKind::Control).size() == 1 && cloud.openStreams(CloudStreamKind::Api).size() == 3;
}

SimpleResponse postSettings(int port, const nlohmann::json& body) {
  return httpRequest("127.0.0.1", port, "POST", "/api/v1/settings", {{"Content-Type", "application/json"}}, body.dump());
}

// An endpoint that accepts TCP connections and never says a word: what a firewall that
// swallows HTTP/2, or a wrong service on the port, looks like to the agent.
class SilentEndpoint {
 public:
  SilentEndpoint() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.54.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentEndpoint() {
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.54.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_.load(); }
  // Connections the agent has opened and not yet closed.
  int open() {
    std::promise<int> count;
    asio::post(io_, [&] {
      int n = 0;
      for (auto& s : sockets_) {
        s->non_blocking(true);
        char byte;
        boost::system::error_code ec;
        s->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
        // Whatever the agent sent (its HTTP/2 preface) is there to peek; a closed peer reads as eof.
        if (!ec || ec == asio::error::would_block) ++n;
      }
      count.set_value(n);
    });
    return count.get_future().get();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      sockets_.push_back(std::make_unique<tcp::socket>(std::move(socket)));
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Runs fn on a thread that has joined the network namespace of process pid, so that it reaches
// an agent that runs in a network of its own.
template <typename Fn>
auto inNetworkOf(pid_t pid, Fn fn) -> decltype(fn()) {
  decltype(fn()) result{};
  std::string failure;
  std::thread([&] {
    const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      failure = std::strerror(errno);
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    result = fn();
  }).join();
  if (!failure.empty()) ADD_FAILURE() << "cannot join the agent's network: " << failure;
  return result;
}

// In the agent's own network, every packet to the monitoring endpoints this build knows (its gRPC
// candidates, and the HTTPS API and streams on 127.0.0.1:443) is dropped without an answer, as a
// firewall that swallows them does: each connect waits for its whole limit.
constexpr const char* kDropServicePackets =
    "nft add table inet agenttest && "
    "nft add chain inet agenttest out '{ type filter hook output priority 0; }' && "
    "nft add rule inet agenttest out ip daddr 127.0.0.1 tcp dport '{ 443, 50051, 50052, 50053 }' drop";

TEST(LifecycleProcess, TheWebInterfaceServesAtOnceWhileTheServiceDropsEveryPacket) {
  if (!AgentProcess::canIsolateNetwork() || !AgentProcess::canUseMountNamespace() ||
      std::system("command -v nft >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs network and mount namespaces and nft";
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.54.4.0/30"}, {"API_KEY", kAgentKey}},
                      .isolatedNetwork = true,
                      .mountSetup = kDropServicePackets});
  // Measuring the three candidates alone takes over a minute here (five connects of 5 s each):
  // the web interface does not wait for it.
  const auto port = agent.waitForWebPort(10s);
  ASSERT_TRUE(port) << agent.stderrText();
  const auto health = inNetworkOf(agent.pid(), [&] { return httpRequest("127.0.0.1", *port, "GET", "/api/v1/health"); });
  EXPECT_EQ(health.status, 503) << health.body;
  const auto healthBody = nlohmann::json::parse(health.body, nullptr, false);
  EXPECT_EQ(healthBody.value("message_code", ""), "health_connecting") << health.body;
  const auto miners = inNetworkOf(agent.pid(), [&] { return httpRequest("127.0.0.1", *port, "GET", "/api/v1/miners"); });
  EXPECT_EQ(miners.status, 200) << miners.body;
  EXPECT_EQ(agent.countLines("Could not select monitoring server automatically"), 0u)
      << "the endpoints were still being measured\n" << agent.stderrText();

  // Ctrl+C in the middle of the measurement ends it, and the agent, at once.
  agent.signal(SIGINT);
  const auto status = agent.waitForExit(10s);
  ASSERT_TRUE(status) << "the agent stops within 10 s\n" << agent.stderrText();
  EXPECT_EQ(*status, 0) << agent.stderrText();
  EXPECT_NE(agent.stderrText().find("Stopped"), std::string::npos) << agent.stderrText();
}

// The DNS flush starts a program that leaves another one running after the agent has gone (a
// resolver service started on demand does that). That one holds none of the agent's descriptors:
// the web port is free for the next agent, and it has nothing open but its standard streams.
TEST(LifecycleProcess, AProgramTheAgentStartedKeepsNoneOfItsSockets) {
  if (!AgentProcess::canUseMountNamespace()) GTEST_SKIP() << "needs a mount namespace";
  TempDir dir;
  const auto pidFile = dir.path() / "left-running.pid";
  {
    std::ofstream script(dir.path() / "resolvectl");
    script << "#!/bin/sh\nsleep 120 </dev/null >/dev/null 2>&1 &\necho $! > '" << pidFile.string() << "'\n";
  }
  fs::permissions(dir.path() / "resolvectl", fs::perms::owner_all);
  // The flush command is looked up on the agent's search path, whose first folder shows the
  // script above in the agent's own view of the file system.
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.54.5.0/30"}, {"SCAN_INTERVAL", "3600"}},
                      .mountSetup = "mount -t tmpfs -o size=64k tmpfs /usr/sbin && cp resolvectl /usr/sbin/resolvectl"});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  const auto flushed = httpRequest("127.0.0.1", *port, "POST", "/api/v1/dns/flush", {{"Content-Type", "application/json"}},
                                   R"({"address": "pool.farm.test", "port": 3333})");
  ASSERT_EQ(flushed.status, 200) << flushed.body;
  EXPECT_EQ(nlohmann::json::parse(flushed.body).value("success", false), true) << flushed.body;
  pid_t leftRunning = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pidFile);
    return static_cast<bool>(in >> leftRunning) && leftRunning > 0;
  }));
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } killAtEnd{leftRunning};

  agent.signal(SIGINT);
  ASSERT_EQ(agent.waitForExit(), 0) << agent.stderrText();
  ASSERT_EQ(::kill(leftRunning, 0), 0) << "the program the agent left running has ended";
  std::vector<std::string> descriptors;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(leftRunning) + "/fd")) {
    std::error_code ec;
    descriptors.push_back(fd.path().filename().string() + " -> " + fs::read_symlink(fd.path(), ec).string());
  }
  EXPECT_EQ(descriptors.size(), 3u) << "more than its standard streams is open:\n"
                                    << ::testing::PrintToString(descriptors);

  asio::io_context io;
  tcp::acceptor next(io);
  next.open(tcp::v4());
  next.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  next.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(*port)), ec);
  if (!ec) next.listen(asio::socket_base::max_listen_connections, ec);
  EXPECT_FALSE(ec) << "the web port is still taken after the agent ended: " << ec.message();
}

TEST(LifecycleProcess, HealthAnswersWhileTheControlStreamDialsASilentEndpoint) {
  SilentEndpoint silent;
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(), .env = {{"SCAN_NETWORKS", "127.54.1.0/30"}, {"API_KEY", kAgentKey}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  // The settings answer before the new streams are set up.
  ASSERT_EQ(postSettings(*port, {{"grpc_server", silent.address()}}).status, 200);
  ASSERT_TRUE(eventually([&] { return silent.accepted() > 0; })) << agent.stderrText();

  // While the agent waits for the silent endpoint, health answers: the dial holds no lock the
  // health check needs.
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    const auto health = httpRequest("127.0.0.1", *port, "GET", "/api/v1/health");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    RecordProperty("health_ms_" + std::to_string(i), std::to_string(took.count()));
    EXPECT_TRUE(health.status == 200 || health.status == 503) << health.status;
    EXPECT_NE(health.body.find("\"status\""), std::string::npos) << health.body;
  }
  EXPECT_GT(silent.open(), 0) << "the health answers came while the dial was still waiting";
  agent.signal(SIGINT);
  EXPECT_EQ(agent.waitForExit(), 0) << agent.stderrText();
}

// A push channel client: the browser's live view of the miner table.
class PushChannel {
 public:
  explicit PushChannel(int port) : ws_(io_) {
    tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/v1/miners/ws");
  }
  std::string read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context io_;
  boost::beast::websocket::stream<tcp::socket> ws_;
};

TEST(LifecycleProcess, InterruptDuringAScanATunnelledRequestAndAPushChannelStopsInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated miners listen on port 80";
  fakes::MinerFarm farm;
  const auto miners = farm.addRange(
      fakes::RangeSpec{.first = "127.54.2.1", .count = 3, .mix = {.supported = 0, .managed = 1}, .agentKey = kAgentKey});
  MockCloud cloud;
  TempDir dir;
  // Requests to miners may take a minute: the work below is still in flight when the agent is
  // told to stop.
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.54.2.0/29"},
                              {"API_KEY", kAgentKey},
                              {"SCAN_INTERVAL", "3600"},
                              {"AGENT_TEST_MINER_TIMEOUT_MS", "60000"}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  ASSERT_TRUE(waitForStartupLink(*port)) << agent.stderrText();
  ASSERT_EQ(postSettings(*port, {{"grpc_server", cloud.address()}}).status, 200);
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud); })) << agent.stderrText();
  ASSERT_TRUE(agent.waitForLine("Scan finished — discovered: 3,")) << agent.stderrText();

  // The push channel is open and has its first table.
  PushChannel push(*port);
  EXPECT_NE(push.read().find(miners[0].mac), std::string::npos);

  // One miner stops answering its summary, another its identity: a tunnelled request to the
  // first stays in flight, and so does the scan that asks the second who it is.
  ASSERT_TRUE(farm.setFault(miners[1].ip, fakes::FaultSpec{.mode = fakes::Fault::Hang, .pathPrefix = "/api/v1/summary"}));
  ASSERT_TRUE(farm.setFault(miners[2].ip, fakes::FaultSpec{.mode = fakes::Fault::Hang, .pathPrefix = "/api/v1/info"}));
  // Sent on the newest Control stream, and again on its successor if the agent was still
  // replacing its streams after the settings change and closed that one first.
  std::thread tunnelled;
  std::atomic<bool> answered{false};
  // Ending the service's streams frees its side of the request, however the test ends.
  struct EndTunnel {
    MockCloud& cloud;
    std::thread& thread;
    ~EndTunnel() {
      cloud.endAllStreams();
      if (thread.joinable()) thread.join();
    }
  } endTunnel{cloud, tunnelled};
  const auto reachedMiner = [&] { return farm.stats(miners[1].ip).count("/api/v1/summary") > 0; };
  for (int attempt = 0; attempt < 5 && !reachedMiner(); ++attempt) {
    if (tunnelled.joinable()) tunnelled.join();
    ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud); })) << agent.stderrText();
    const int control = cloud.openStreams(CloudStreamKind::Control).back();
    answered = false;
    tunnelled = std::thread([&, control, attempt] {
      const auto id = "slow" + std::to_string(attempt);
      (void)cloud.controlRequest(control, fakes::controlHttpRequest(id, miners[1].mac, "GET", "/api/v1/summary"), 60s);
      answered = true;
    });
    eventually([&] { return reachedMiner() || answered.load(); });
  }
  ASSERT_TRUE(reachedMiner()) << agent.stderrText();
  const auto scansBefore = agent.countLines("Scanning networks:");
  const auto infoBefore = farm.stats(miners[2].ip).count("/api/v1/info");
  ASSERT_EQ(startScan(*port).status, 202);
  ASSERT_TRUE(agent.waitForCount("Scanning networks:", scansBefore + 1)) << agent.stderrText();
  ASSERT_TRUE(eventually([&] { return farm.stats(miners[2].ip).count("/api/v1/info") > infoBefore; }))
      << agent.stderrText();

  agent.signal(SIGINT);
  const auto status = agent.waitForExit(10s);
  ASSERT_EQ(status, 0) << "the agent stops within 10 s\n" << agent.stderrText();

  // Every step is said, in the order the components depend on each other.
  const std::string log = agent.stderrText();
  const char* steps[] = {"Shutting down...",          "⏹ Web server stopped", "⏹ Scan loop stopped",
                         "🛑 Shutting down StreamManager...", "✅ StreamManager shutdown complete",
                         "⏹ Network threads stopped", "⏹ Outbound requests stopped", "Stopped"};
  std::size_t at = 0;
  for (const char* step : steps) {
    const auto found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log.substr(at);
    at = found;
  }
  EXPECT_EQ(log.find("did not stop within"), std::string::npos) << log;
}

// The thread table of docs/architecture.md: name -> most threads of that name.
std::map<std::string, int> threadTable() {
  std::ifstream in(std::filesystem::path(AGENT_SOURCE_DIR) / "docs" / "architecture.md");
  std::map<std::string, int> table;
  const std::regex row(R"(^\|\s*`([^`]+)`[^|]*\|\s*(?:\d+\s*(?:-|–)\s*)?(\d+)\s*\|)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) table[m[1]] = std::stoi(m[2]);
  }
  return table;
}

std::map<std::string, int> threadsOf(pid_t pid) {
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.empty()) ++names[name];
  }
  return names;
}

TEST(LifecycleProcess, AnIdleLinkedAgentRunsTheThreadsTheArchitectureNoteLists) {
  const auto table = threadTable();
  ASSERT_FALSE(table.empty()) << "no thread table in docs/architecture.md";
  // gRPC's own threads are counted apart; the note names them too.
  const std::vector<std::string> grpcThreads = {"default-executo", "event_engine", "grpc_global_tim",
                                                "resolver-execut", "timer_manager", "global-executor"};
  MockCloud cloud;
  TempDir dir;
  AgentProcess agent({.workDir = dir.path(),
                      .env = {{"SCAN_NETWORKS", "127.54.3.0/30"}, {"API_KEY", kAgentKey}, {"SCAN_INTERVAL", "3600"}}});
  const auto port = agent.waitForWebPort();
  ASSERT_TRUE(port) << agent.stderrText();
  ASSERT_TRUE(waitForStartupLink(*port)) << agent.stderrText();
  ASSERT_EQ(postSettings(*port, {{"grpc_server", cloud.address()}}).status, 200);
  ASSERT_TRUE(cloud.waitFor([&] { return poolsOpen(cloud); })) << agent.stderrText();
  ASSERT_TRUE(agent.waitForLine("Scan finished — discovered: 0,")) << agent.stderrText();

  const auto isGrpc = [&](const std::string& name) {
    return std::find(grpcThreads.begin(), grpcThreads.end(), name) != grpcThreads.end();
  };
  int own = 0;
  std::map<std::string, int> seen;
  // Threads of finished work end on their own a little later: wait for the idle picture.
  const bool matches = eventually([&] {
    seen = threadsOf(agent.pid());
    own = 0;
    bool listed = true;
    for (const auto& [name, n] : seen) {
      if (!isGrpc(name)) own += n;
      listed = listed && table.count(name) && n <= table.at(name);
    }
    return listed && own <= 10;
  });
  std::ostringstream listing;
  for (const auto& [name, n] : seen) listing << name << " x" << n << (table.count(name) ? "" : " (not in the note)") << "\n";
  RecordProperty("own_threads", std::to_string(own));
  EXPECT_TRUE(matches) << "an idle agent runs at most 10 threads of its own, each as the note lists it:\n"
                       << listing.str();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.waitForExit(), 0) << agent.stderrText();
}

}  // namespace
}  // namespace talvane::testing
