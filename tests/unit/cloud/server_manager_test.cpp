// Endpoint selection: the connect measurement against loopback listeners, the ranking and the
// switch rule with injected measurements, the re-check loop in simulated time, the manual
// override, and the dial options against an in-process gRPC service.
#include "cloud/server_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include "core/build_settings.h"
#include "core/task_group.h"
#include "streaming.grpc.pb.h"
#include "support/captured_log.h"
#include "support/eventually.h"

namespace talvane::cloud {
namespace {

using namespace std::chrono_literals;
using serverpick::CandidateResult;
using serverpick::Measurement;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- helpers -------------------------------------------------------------------------------------

// A loopback listener on an ephemeral port. Connections complete in the kernel's backlog;
// nothing is accepted.
class Listener {
 public:
  explicit Listener(int backlog = asio::socket_base::max_listen_connections, const char* ip = "127.0.0.1")
      : acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4(ip), 0));
    acceptor_.listen(backlog);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string addr() const { return acceptor_.local_endpoint().address().to_string() + ":" + std::to_string(port()); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// A loopback port nobody listens on (bound once to learn a free number, then released).
std::string closedAddr(const char* ip = "127.0.0.1") {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4(ip), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return std::string(ip) + ":" + std::to_string(port);
}

// Connects that hang: a listener with a backlog of zero takes one pending connection, and two
// handshakes started and never completed by this side fill its queue (the event loop never
// runs; starting the operation sends the handshake). Further handshakes stay unanswered.
class FullListener {
 public:
  explicit FullListener(const char* ip = "127.0.0.1") : listener_(0, ip) {
    for (int i = 0; i < 2; ++i) {
      held_.push_back(std::make_unique<tcp::socket>(io_));
      held_.back()->async_connect(tcp::endpoint(asio::ip::make_address_v4(ip), listener_.port()),
                                  [](const boost::system::error_code&) {});
    }
  }
  std::string addr() const { return listener_.addr(); }
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  asio::io_context io_;
  std::vector<std::unique_ptr<tcp::socket>> held_;
};

// The agent's shared I/O threads in small: one event loop run by two threads.
class IoThreads {
 public:
  IoThreads() : work_(asio::make_work_guard(io_)) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread threads_[2];
};

// Runs the loop's passes when the test says so, on the test's thread: the time a pass takes
// is then whatever the test moves the clock by before it runs the pass.
class HeldRuns {
 public:
  std::function<void(std::function<void()>)> runOn() {
    return [this](std::function<void()> run) {
      std::lock_guard lock(mutex_);
      runs_.push_back(std::move(run));
    };
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return runs_.size();
  }
  // Runs the passes handed over so far; false when there was none.
  bool runAll() {
    std::vector<std::function<void()>> runs;
    {
      std::lock_guard lock(mutex_);
      runs.swap(runs_);
    }
    for (auto& run : runs) run();
    return !runs.empty();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> runs_;
};

// Measurements by table instead of by network; records the order of the calls and whether
// two ever overlapped.
class FakeMeasure {
 public:
  explicit FakeMeasure(std::map<std::string, std::int64_t> medians) : medians_(std::move(medians)) {}

  serverpick::MeasureFn fn() {
    return [this](const Context& ctx, const std::string& addr) {
      if (inFlight_.fetch_add(1) > 0) overlapped_ = true;
      Measurement m;
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(addr);
        auto it = medians_.find(addr);
        m.medianMS = it == medians_.end() ? serverpick::kFailedDialMS : it->second;
        m.dialsOK = m.medianMS == serverpick::kFailedDialMS ? 0 : 5;
        hook = hook_;
      }
      if (hook) hook();
      inFlight_.fetch_sub(1);
      return m;
    };
  }
  void set(std::map<std::string, std::int64_t> medians) {
    std::lock_guard lock(mutex_);
    medians_ = std::move(medians);
  }
  void onCall(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::int64_t> medians_;
  std::vector<std::string> calls_;
  std::function<void()> hook_;
  std::atomic<int> inFlight_{0};
  std::atomic<bool> overlapped_{false};
};

// A name server that answers only when the test lets it (or never, like one that dropped the
// query). Lookups run on threads the dial leaves behind, so the state outlives the test's
// objects; release() lets every lookup end.
class HeldResolver {
 public:
  explicit HeldResolver(std::vector<serverpick::ResolvedAddress> answer = {}) : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
  }
  ~HeldResolver() { release(); }
  HeldResolver(const HeldResolver&) = delete;
  HeldResolver& operator=(const HeldResolver&) = delete;

  serverpick::ResolveFn fn() const {
    return [state = state_](const std::string& host, const std::string&) -> Result<std::vector<serverpick::ResolvedAddress>> {
      std::unique_lock lock(state->mu);
      state->asked.push_back(host);
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
      return state->answer;
    };
  }
  bool waitForLookups(std::size_t n) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, 20s, [&] { return state_->asked.size() >= n; });
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(state_->mu);
    return state_->asked;
  }
  void release() const {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> asked;
    std::vector<serverpick::ResolvedAddress> answer;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// Change notifications, in order.
class Changes {
 public:
  ServerManager::OnChange fn() {
    return [this](const std::string& addr) {
      std::lock_guard lock(mutex_);
      seen_.push_back(addr);
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The texts of the "[server]" lines among captured stderr lines ("YYYY/MM/DD HH:MM:SS text").
std::vector<std::string> serverLines(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream lines(captured);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > 20 && line.compare(20, 8, "[server]") == 0) out.push_back(line.substr(20));
  }
  return out;
}

// ---- candidates and addresses --------------------------------------------------------------------

TEST(ServerPick, CandidateListParsing) {
  const auto fallback = serverpick::fallbackCandidates();
  ASSERT_EQ(fallback.size(), 3u);
  for (const auto& addr : fallback) {
    // This repository is built against loopback only.
    EXPECT_TRUE(addr.starts_with("127.")) << addr;
    EXPECT_TRUE(serverpick::splitHostPort(addr).has_value()) << addr;
  }

  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"127.0.0.1:1, 127.0.0.2:2", {"127.0.0.1:1", "127.0.0.2:2"}},
      {" \t127.0.0.1:1 ,, ,127.0.0.2:2,", {"127.0.0.1:1", "127.0.0.2:2"}},
      {"mon.example:443", {"mon.example:443"}},
      {"", fallback},
      {" , ,", fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverpick::parseGrpcCandidates(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(serverpick::builtInCandidates(), serverpick::parseGrpcCandidates(build::kGrpcCandidates));
}

TEST(ServerPick, HostPortSplitAndHTTPSBase) {
  struct Case {
    const char* addr;
    std::optional<std::pair<std::string, std::string>> split;
    const char* httpsBase;
  };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"mon.example:5443", P{"mon.example", "5443"}, "https://mon.example"},
      {"mon.example:443", P{"mon.example", "443"}, "https://mon.example"},
      {"127.0.0.1:50051", P{"127.0.0.1", "50051"}, "https://127.0.0.1"},
      {"mon.example", std::nullopt, "https://mon.example"},
      {"[::1]:443", P{"::1", "443"}, "https://::1"},
      {":443", P{"", "443"}, "https://:443"},  // no host: the whole text
      {"a:b:443", std::nullopt, "https://a:b:443"},
      {"[::1]", std::nullopt, "https://[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(serverpick::splitHostPort(c.addr), c.split);
    EXPECT_EQ(serverpick::GrpcAddrToHTTPSBase(c.addr), c.httpsBase);
  }
}

// ---- dial options --------------------------------------------------------------------------------

TEST(DialOptions, TransportSecurityFollowsTheAddress) {
  struct Case {
    const char* addr;
    bool tls;
    const char* serverName;
  };
  const Case cases[] = {
      {"10.1.2.3:8080", false, ""},
      {"127.0.0.1:50051", false, ""},
      {"localhost", false, ""},
      {"127.0.0.1", false, ""},
      {"mon.example:50051", false, ""},
      {"10.1.2.3:443", true, "10.1.2.3"},
      {"127.0.0.1:443", true, "127.0.0.1"},
      {"localhost:443", true, "localhost"},
      {"mon.example:443", true, "mon.example"},
      {"mon.example", true, "mon.example"},  // no port: TLS, the whole text as server name
      {"mon.example:4430", true, "mon.example"},  // ":443" anywhere in the text
      {"[::1]:443", true, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const DialOptions options = serverpick::GrpcDialOptions(c.addr, std::nullopt);
    EXPECT_EQ(options.tls, c.tls);
    EXPECT_EQ(options.serverName, c.serverName);
    ASSERT_NE(options.credentials, nullptr);
    // Transport security alone: nothing else is set.
    EXPECT_FALSE(options.streamWindowBytes || options.connectionWindowBytes || options.maxReceiveMessageBytes ||
                 options.maxSendMessageBytes || options.keepalive);
  }
}

struct ArgValues {
  std::map<std::string, std::vector<int>> ints;
  std::map<std::string, std::vector<std::string>> strings;
};

ArgValues argValues(const grpc::ChannelArguments& args) {
  ArgValues out;
  const grpc_channel_args c = args.c_channel_args();
  for (std::size_t i = 0; i < c.num_args; ++i) {
    const grpc_arg& arg = c.args[i];
    if (arg.type == GRPC_ARG_INTEGER) out.ints[arg.key].push_back(arg.value.integer);
    if (arg.type == GRPC_ARG_STRING) out.strings[arg.key].push_back(arg.value.string);
  }
  return out;
}

TEST(DialOptions, FullSetForTheMonitoringService) {
  const DialOptions options = buildGrpcDialOptions("mon.example:443");
  EXPECT_TRUE(options.tls);
  EXPECT_EQ(options.serverName, "mon.example");
  EXPECT_EQ(options.streamWindowBytes, 1048576);
  EXPECT_EQ(options.connectionWindowBytes, 1048576);
  EXPECT_EQ(options.maxReceiveMessageBytes, 36700160);
  EXPECT_EQ(options.maxSendMessageBytes, 36700160);
  ASSERT_TRUE(options.keepalive);
  EXPECT_EQ(options.keepalive->time, 30s);
  EXPECT_EQ(options.keepalive->timeout, 15s);
  EXPECT_TRUE(options.keepalive->permitWithoutCalls);

  const ArgValues values = argValues(options.channelArguments());
  const std::map<std::string, int> expected = {
      {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1048576},
      {GRPC_ARG_HTTP2_BDP_PROBE, 0},
      {GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 36700160},
      {GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, 36700160},
      {GRPC_ARG_KEEPALIVE_TIME_MS, 30000},
      {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 15000},
      {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
      {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0},
  };
  for (const auto& [key, value] : expected) {
    auto it = values.ints.find(key);
    ASSERT_NE(it, values.ints.end()) << key;
    EXPECT_THAT(it->second, ElementsAre(value)) << key;
  }
  ASSERT_TRUE(values.strings.count(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG));
  EXPECT_THAT(values.strings.at(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG), ElementsAre("mon.example"));

  // A connection that needs other values changes the fields; its values replace the base ones.
  DialOptions stream = options;
  stream.streamWindowBytes = 4 << 20;
  stream.keepalive->time = 120s;
  const ArgValues streamValues = argValues(stream.channelArguments());
  EXPECT_THAT(streamValues.ints.at(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES), ElementsAre(4 << 20));
  EXPECT_THAT(streamValues.ints.at(GRPC_ARG_KEEPALIVE_TIME_MS), ElementsAre(120000));

  // Plaintext endpoints carry no TLS server name.
  const ArgValues plain = argValues(buildGrpcDialOptions("127.0.0.1:50051").channelArguments());
  EXPECT_EQ(plain.strings.count(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG), 0u);
}

// The farm list of a big farm can exceed gRPC's default 4 MiB receive limit; the dial options
// must let it through. Checked against an in-process service on a loopback port, with the
// default channel as the control.
class BigFarmService final : public proto::StreamingProxyAgent::Service {
 public:
  grpc::Status GetFarmASICs(grpc::ServerContext*, const proto::GetFarmASICsRequest*,
                            proto::GetFarmASICsResponse* response) override {
    response->set_success(true);
    response->add_macs(std::string(5 << 20, 'A'));
    return grpc::Status::OK;
  }
};

TEST(DialOptions, LargeAnswersPassAConnectionMadeWithThem) {
  BigFarmService service;
  // Any address containing ":443" dials TLS, so an ephemeral port such as 44321 would make
  // this plaintext server unreachable: pick again until the port does not start with 443.
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    if (!std::to_string(port).starts_with("443")) break;
    server->Shutdown();
    server.reset();
  }
  ASSERT_NE(server, nullptr);
  ASSERT_NE(port, 0);
  const std::string target = "127.0.0.1:" + std::to_string(port);

  const DialOptions options = buildGrpcDialOptions(target);
  ASSERT_FALSE(options.tls);
  struct Case {
    const char* name;
    std::shared_ptr<grpc::Channel> channel;
    grpc::StatusCode expected;
  };
  const Case cases[] = {
      {"agent options", grpc::CreateCustomChannel(target, options.credentials, options.channelArguments()),
       grpc::StatusCode::OK},
      {"gRPC defaults", grpc::CreateChannel(target, grpc::InsecureChannelCredentials()),
       grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = proto::StreamingProxyAgent::NewStub(c.channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    proto::GetFarmASICsResponse response;
    const grpc::Status status = stub->GetFarmASICs(&context, proto::GetFarmASICsRequest{}, &response);
    EXPECT_EQ(status.error_code(), c.expected) << status.error_message();
    if (c.expected == grpc::StatusCode::OK) {
      ASSERT_EQ(response.macs_size(), 1);
      EXPECT_EQ(response.macs(0).size(), std::size_t{5 << 20});
    }
  }
  server->Shutdown(std::chrono::system_clock::now() + 5s);
}

// ---- connect measurement -------------------------------------------------------------------------

// Where a connect runs: on an event loop of the calling thread, or on shared I/O threads while
// the caller waits.
struct DialSite {
  const char* name;
  bool shared;
};
constexpr DialSite kDialSites[] = {{"own event loop", false}, {"shared I/O threads", true}};

TEST(ServerPick, TcpDialAgainstLoopback) {
  for (const auto& site : kDialSites) {
    SCOPED_TRACE(site.name);
    std::optional<IoThreads> threads;
    if (site.shared) threads.emplace();
    const serverpick::TcpDialOptions options{.io = site.shared ? &threads->io() : nullptr};
    Listener open(asio::socket_base::max_listen_connections, "127.51.0.1");
    const std::string closed = closedAddr("127.51.0.2");

    EXPECT_TRUE(serverpick::tcpDial(Context::background(), open.addr(), options));

    auto refused = serverpick::tcpDial(Context::background(), closed, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
    EXPECT_THAT(refused.error().message, HasSubstr("dial tcp " + closed + ": connect: "));

    auto noPort = serverpick::tcpDial(Context::background(), "127.51.0.1", options);
    ASSERT_FALSE(noPort);
    EXPECT_THAT(noPort.error().message, HasSubstr("missing port"));

    // A cancelled context makes no attempt, even to an open endpoint.
    const Context cancelled = Context::background().withCancel();
    cancelled.cancel();
    auto aborted = serverpick::tcpDial(cancelled, open.addr(), options);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(aborted.error().message, "dial tcp " + open.addr() + ": context canceled");
  }
}

TEST(ServerPick, TcpDialEndsAtItsLimitOrTheContext) {
  for (const auto& site : kDialSites) {
    SCOPED_TRACE(site.name);
    std::optional<IoThreads> threads;
    if (site.shared) threads.emplace();
    asio::io_context* io = site.shared ? &threads->io() : nullptr;
    FullListener full("127.51.0.3");

    auto timedOut = serverpick::tcpDial(Context::background(), full.addr(), {.io = io, .timeout = 300ms});
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(timedOut.error().message, "dial tcp " + full.addr() + ": i/o timeout");

    // The context's deadline binds when it comes first.
    auto deadline =
        serverpick::tcpDial(Context::background().withTimeout(300ms), full.addr(), {.io = io, .timeout = 60s});
    ASSERT_FALSE(deadline);
    EXPECT_EQ(deadline.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(deadline.error().message, "dial tcp " + full.addr() + ": context deadline exceeded");

    // Cancelling ends a connect in progress (the 60 s limit would otherwise report a timeout).
    const Context ctx = Context::background().withCancel();
    auto pending =
        std::async(std::launch::async, [&] { return serverpick::tcpDial(ctx, full.addr(), {.io = io, .timeout = 60s}); });
    pending.wait_for(100ms);  // usually lets the connect start; the outcome is the same either way
    ctx.cancel();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    auto cancelled = pending.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
  }
}

// The caller of a connect on shared I/O threads never depends on them to come back: with the
// threads busy or gone, the dial still ends at its limit or with its context.
TEST(ServerPick, TcpDialOnIdleSharedThreadsStillEndsAtItsLimit) {
  asio::io_context nobodyRunsIt;
  Listener open(asio::socket_base::max_listen_connections, "127.51.0.4");

  auto limited = std::async(std::launch::async, [&] {
    return serverpick::tcpDial(Context::background(), open.addr(), {.io = &nobodyRunsIt, .timeout = 200ms});
  });
  ASSERT_EQ(limited.wait_for(30s), std::future_status::ready) << "the dial waited for the I/O threads";
  auto timedOut = limited.get();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message, "dial tcp " + open.addr() + ": i/o timeout");

  const Context ctx = Context::background().withCancel();
  auto pending = std::async(std::launch::async, [&] {
    return serverpick::tcpDial(ctx, open.addr(), {.io = &nobodyRunsIt, .timeout = 60s});
  });
  ctx.cancel();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);

  // Once the loop runs, the connects it was handed end without touching the gone callers.
  nobodyRunsIt.run_for(1s);
  EXPECT_TRUE(nobodyRunsIt.stopped());
}

// A name lookup belongs to the connect it serves: it is bounded by the same limit and ended by
// the same context, so a name server that never answers cannot hold a measurement (or the
// shutdown waiting for it) for longer than the connect limit.
TEST(ServerPick, TcpDialBoundsTheNameLookupByItsLimitAndTheContext) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> contextTimeout;
    std::chrono::milliseconds limit;
    bool cancelOnceAsked;
    ErrorKind kind;
    std::string says;
  };
  const Case cases[] = {
      {"the dial's limit", std::nullopt, 300ms, false, ErrorKind::Timeout, "i/o timeout"},
      {"the context's deadline", 300ms, 60s, false, ErrorKind::Timeout, "context deadline exceeded"},
      {"the context's cancellation", std::nullopt, 60s, true, ErrorKind::Cancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Context ctx = Context::background().withCancel();
    HeldResolver silent;
    auto pending = std::async(std::launch::async, [&] {
      // The deadline starts with the dial, so that it cannot pass before the lookup is asked.
      const Context dialCtx = c.contextTimeout ? ctx.withTimeout(*c.contextTimeout) : ctx;
      return serverpick::tcpDial(dialCtx, "monitoring.invalid:443", {.timeout = c.limit, .resolve = silent.fn()});
    });
    const bool asked = silent.waitForLookups(1);
    if (c.cancelOnceAsked) ctx.cancel();
    const bool ended = pending.wait_for(30s) == std::future_status::ready;
    silent.release();  // lets the lookup thread (and a dial that waits for it) end
    ASSERT_TRUE(asked);
    ASSERT_TRUE(ended) << "the dial waited for the name server";
    const auto dialed = pending.get();
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().kind, c.kind);
    EXPECT_EQ(dialed.error().message, "dial tcp monitoring.invalid:443: " + c.says);
    EXPECT_THAT(silent.asked(), ElementsAre("monitoring.invalid"));
  }
}

TEST(ServerPick, TcpDialConnectsToWhatTheNameResolvesToAndLooksUpNoLiteral) {
  Listener open;
  HeldResolver resolver({{"127.0.0.1", open.port()}});
  resolver.release();

  const serverpick::TcpDialOptions options{.resolve = resolver.fn()};
  EXPECT_TRUE(serverpick::tcpDial(Context::background(), "monitoring.invalid:" + std::to_string(open.port()), options));
  EXPECT_TRUE(serverpick::tcpDial(Context::background(), open.addr(), options));
  (void)serverpick::tcpDial(Context::background(), "[::1]:9", options);  // refused or unreachable
  EXPECT_THAT(resolver.asked(), ElementsAre("monitoring.invalid")) << "IP literals are not looked up";

  const serverpick::ResolveFn unknown = [](const std::string&, const std::string&)
      -> Result<std::vector<serverpick::ResolvedAddress>> { return fail("no such host"); };
  auto failed = serverpick::tcpDial(Context::background(), "monitoring.invalid:443", {.resolve = unknown});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "dial tcp monitoring.invalid:443: lookup monitoring.invalid: no such host");
}

// Stopping the re-check loop ends a measurement stuck on a name server that does not answer.
TEST(ServerManager, StoppingEndsAMeasurementWaitingForTheNameServer) {
  HeldResolver silent;
  TaskGroup pool;
  ServerManagerOptions options;
  auto clock = std::make_shared<ManualClock>();
  options.clock = clock;
  options.runOn = [&pool](std::function<void()> run) { pool.spawn(std::move(run)); };
  options.measure = [resolve = silent.fn()](const Context& ctx, const std::string& addr) {
    return serverpick::benchmarkDialMS(ctx, addr, {.timeout = 60s, .resolve = resolve});
  };
  auto manager = std::make_unique<ServerManager>(std::vector<std::string>{"monitoring.invalid:443"}, options);
  manager->startBenchLoop(Context::background());
  clock->advance(kBenchPeriod);
  const bool asked = silent.waitForLookups(1);

  auto stopped = std::async(std::launch::async, [&] { manager.reset(); });
  const bool ended = stopped.wait_for(30s) == std::future_status::ready;
  silent.release();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(ended) << "stopping waited for the name server";
}

TEST(ServerPick, BenchmarkMediansFromTimedConnects) {
  struct Attempt {
    Clock::duration takes;
    bool ok;
  };
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    std::int64_t median;
    int dialsOK;
  };
  const auto us = [](int n) { return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(n)); };
  const Case cases[] = {
      {"all succeed", {{us(5000), true}, {us(1000), true}, {us(4000), true}, {us(2000), true}, {us(3000), true}}, 3, 5},
      // 4.9 ms counts 4 (truncated): the sorted values are 1 4 4 9 10000.
      {"truncated milliseconds",
       {{us(4900), true}, {us(4200), true}, {us(9000), true}, {us(1999), true}, {us(0), false}},
       4,
       4},
      {"two failures", {{us(7000), true}, {us(0), false}, {us(3000), true}, {us(0), false}, {us(12000), true}}, 12, 3},
      {"three failures outweigh", {{us(1000), true}, {us(0), false}, {us(0), false}, {us(0), false}, {us(2000), true}},
       10000,
       2},
      {"all fail", {{us(0), false}, {us(0), false}, {us(0), false}, {us(0), false}, {us(0), false}}, 10000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    std::size_t next = 0;
    std::vector<std::string> dialed;
    const Context ctx = Context::background().withCancel();
    const Measurement m = serverpick::benchmarkDialMS(
        ctx, "127.0.0.1:9",
        [&](const Context& dialCtx, const std::string& addr) -> Result<void> {
          EXPECT_FALSE(dialCtx.cancelled());
          dialed.push_back(addr);
          const Attempt a = c.attempts.at(next++);
          clock.advance(a.takes);
          if (a.ok) return {};
          return fail("dial tcp 127.0.0.1:9: connect: connection refused");
        },
        clock);
    EXPECT_EQ(m.medianMS, c.median);
    EXPECT_EQ(m.dialsOK, c.dialsOK);
    EXPECT_EQ(dialed, std::vector<std::string>(5, "127.0.0.1:9"));
  }
}

TEST(ServerPick, BenchmarkAndPickAgainstLoopback) {
  Listener open;
  const std::string closed = closedAddr();

  const Measurement up = serverpick::benchmarkDialMS(Context::background(), open.addr());
  EXPECT_EQ(up.dialsOK, 5);
  // A success can take at most the 5 s connect limit, so it always scores below a failure.
  EXPECT_LE(up.medianMS, 5000);
  const Measurement down = serverpick::benchmarkDialMS(Context::background(), closed);
  EXPECT_EQ(down.dialsOK, 0);
  EXPECT_EQ(down.medianMS, serverpick::kFailedDialMS);

  auto pick = serverpick::PickDetailed(Context::background(), {closed, open.addr()});
  ASSERT_TRUE(pick) << pick.error().message;
  EXPECT_EQ(pick->winner, open.addr());
  ASSERT_EQ(pick->results.size(), 2u);
  EXPECT_EQ(pick->results[0].Addr, open.addr());
  EXPECT_EQ(pick->results[0].Idx, 1);
  EXPECT_EQ(pick->results[0].DialsOK, 5);
  EXPECT_EQ(pick->results[1], (CandidateResult{closed, serverpick::kFailedDialMS, 0, 0}));
}

// ---- ranking and switch rule ---------------------------------------------------------------------

TEST(ServerPick, RanksByMedianKeepingListOrderOnTies) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::map<std::string, std::int64_t> medians;
    std::vector<CandidateResult> ranked;
  };
  const Case cases[] = {
      {"fastest first, ties in list order",
       {"a:1", "b:1", "c:1"},
       {{"a:1", 30}, {"b:1", 10}, {"c:1", 10}},
       {{"b:1", 10, 5, 1}, {"c:1", 10, 5, 2}, {"a:1", 30, 5, 0}}},
      {"all unreachable: the first listed wins",
       {"a:1", "b:1", "c:1"},
       {},
       {{"a:1", 10000, 0, 0}, {"b:1", 10000, 0, 1}, {"c:1", 10000, 0, 2}}},
      {"zero median wins", {"a:1", "b:1"}, {{"a:1", 3}, {"b:1", 0}}, {{"b:1", 0, 5, 1}, {"a:1", 3, 5, 0}}},
      {"single candidate", {"only:1"}, {{"only:1", 77}}, {{"only:1", 77, 5, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMeasure measure(c.medians);
    auto pick = serverpick::PickDetailed(Context::background(), c.candidates, measure.fn());
    ASSERT_TRUE(pick) << pick.error().message;
    EXPECT_EQ(pick->results, c.ranked);
    EXPECT_EQ(pick->winner, c.ranked.front().Addr);
    EXPECT_EQ(pick->medianMS, c.ranked.front().MedianMS);
    // One candidate after the other, in list order.
    EXPECT_EQ(measure.calls(), c.candidates);
    EXPECT_FALSE(measure.overlapped());
  }
}

TEST(ServerPick, EmptyListMeasuresTheFallbackList) {
  FakeMeasure measure({});
  auto pick = serverpick::PickDetailed(Context::background(), {}, measure.fn());
  ASSERT_TRUE(pick) << pick.error().message;
  EXPECT_EQ(measure.calls(), serverpick::fallbackCandidates());
  EXPECT_EQ(pick->winner, serverpick::fallbackCandidates().front());
}

TEST(ServerPick, ContextEndingInterruptsThePick) {
  // Ended before the pass: nothing is measured.
  const Context done = Context::background().withCancel();
  done.cancel();
  FakeMeasure before({});
  auto early = serverpick::PickDetailed(done, {"a:1", "b:1"}, before.fn());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::Cancelled);
  EXPECT_THAT(before.calls(), IsEmpty());

  // Ended during the pass: the rest is skipped and no ranking comes out of it.
  const Context ctx = Context::background().withCancel();
  FakeMeasure during({{"a:1", 5}, {"b:1", 6}, {"c:1", 7}});
  during.onCall([&] {
    if (during.calls().size() == 2) ctx.cancel();
  });
  auto late = serverpick::PickDetailed(ctx, {"a:1", "b:1", "c:1"}, during.fn());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "server benchmark interrupted: context canceled");
  EXPECT_THAT(during.calls(), ElementsAre("a:1", "b:1"));
}

TEST(ServerPick, SwitchNeedsTwentyMillisecondsOfImprovement) {
  struct Case {
    const char* bestAddr;
    std::int64_t bestMedian;
    std::int64_t newMedian;
    bool switches;
  };
  const Case cases[] = {
      {"a:1", 40, 21, false}, {"a:1", 40, 20, true},  {"a:1", 40, 0, true},    {"a:1", 40, 39, false},
      {"a:1", 40, 60, false}, {"a:1", 0, 5000, true}, {"a:1", 0, 0, true},     {"", 40, 9999, true},
      {"a:1", 1, 10000, false}, {"a:1", 10000, 9980, true}, {"a:1", 10000, 9981, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverpick::shouldSwitchServer(c.bestAddr, c.bestMedian, c.newMedian), c.switches)
        << c.bestAddr << " " << c.bestMedian << " -> " << c.newMedian;
  }
}

// ---- ServerManager -------------------------------------------------------------------------------

const std::vector<std::string> kCandidates = {"127.0.0.1:50051", "127.0.0.2:50052", "127.0.0.3:50053"};

TEST(ServerManager, InitialPickInstallsTheWinnerQuietly) {
  FakeMeasure measure({{kCandidates[0], 80}, {kCandidates[1], 15}, {kCandidates[2], 15}});
  ServerManager manager(kCandidates, {.clock = nullptr, .measure = measure.fn()});
  Changes changes;
  manager.SetOnChange(changes.fn());

  EXPECT_EQ(manager.GetBestAddr(), "");
  EXPECT_EQ(manager.GetHTTPSBase(), build::kMonitoringHttpsBase);

  talvane::testsupport::captureLog();
  auto result = manager.InitialPick(Context::background());
  const std::string log = talvane::testsupport::capturedLog();
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(manager.GetBestAddr(), "127.0.0.2:50052");
  EXPECT_EQ(manager.GetMedianMS(), 15);
  EXPECT_EQ(manager.GetHTTPSBase(), "https://127.0.0.2");
  EXPECT_FALSE(manager.IsManualOverride());
  EXPECT_EQ(manager.GetCandidates(), kCandidates);
  EXPECT_THAT(changes.seen(), IsEmpty());
  EXPECT_THAT(serverLines(log), ElementsAre("[server] pick addr=127.0.0.2:50052 median_ms=15 winner",
                                            "[server] pick addr=127.0.0.3:50053 median_ms=15",
                                            "[server] pick addr=127.0.0.1:50051 median_ms=80"));
}

TEST(ServerManager, FailedInitialPickChangesNothing) {
  FakeMeasure measure({{kCandidates[0], 5}});
  ServerManager manager(kCandidates, {.clock = nullptr, .measure = measure.fn()});
  Changes changes;
  manager.SetOnChange(changes.fn());
  const Context ctx = Context::background().withCancel();
  ctx.cancel();

  talvane::testsupport::captureLog();
  auto result = manager.InitialPick(ctx);
  const std::string log = talvane::testsupport::capturedLog();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(manager.GetBestAddr(), "");
  EXPECT_EQ(manager.GetMedianMS(), 0);
  EXPECT_EQ(manager.GetHTTPSBase(), build::kMonitoringHttpsBase);
  EXPECT_THAT(changes.seen(), IsEmpty());
  EXPECT_THAT(serverLines(log), IsEmpty());
}

// One re-check at the first tick, 600 s after the loop started, for each situation.
TEST(ServerManager, RecheckSwitchesOnlyWhenClearlyFaster) {
  const std::string a = kCandidates[0], b = kCandidates[1], c = kCandidates[2];
  struct Case {
    const char* name;
    std::map<std::string, std::int64_t> initial;
    std::map<std::string, std::int64_t> recheck;
    std::string override;  // set before the callback is registered, as start-up does
    std::string bestAddr;  // after the tick (the override cleared again)
    std::int64_t median;
    std::vector<std::string> changes;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"19 ms faster: stay", {{a, 40}, {b, 60}, {c, 70}}, {{a, 40}, {b, 21}, {c, 70}}, "", a, 40, {}, {}},
      {"20 ms faster: switch",
       {{a, 40}, {b, 60}, {c, 70}},
       {{a, 40}, {b, 20}, {c, 70}},
       "",
       b,
       20,
       {b},
       {"[server] switch from=" + a + " to=" + b + " median_ms=20 reason=bench",
        "[server] pick addr=" + b + " median_ms=20 winner", "[server] pick addr=" + a + " median_ms=40",
        "[server] pick addr=" + c + " median_ms=70"}},
      {"current median 0: any other winner switches",
       {{a, 0}, {b, 60}, {c, 70}},
       {{a, 90}, {b, 80}, {c, 85}},
       "",
       b,
       80,
       {b},
       {"[server] switch from=" + a + " to=" + b + " median_ms=80 reason=bench",
        "[server] pick addr=" + b + " median_ms=80 winner", "[server] pick addr=" + c + " median_ms=85",
        "[server] pick addr=" + a + " median_ms=90"}},
      {"same winner: the stored median stays", {{a, 40}, {b, 60}, {c, 70}}, {{a, 5}, {b, 60}, {c, 70}}, "", a, 40, {},
       {}},
      {"override pins the endpoint",
       {{a, 40}, {b, 60}, {c, 70}},
       {{a, 40}, {b, 1}, {c, 70}},
       "pinned.example:443",
       a,
       40,
       {a},  // only from clearing the override: bestAddr is still the old pick
       {"[server] bench: manual override active (pinned.example:443), skip switch"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeMeasure measure(tc.initial);
    auto clock = std::make_shared<ManualClock>();
    ServerManager manager(kCandidates, {.clock = clock, .measure = measure.fn()});
    ASSERT_TRUE(manager.InitialPick(Context::background()));
    if (!tc.override.empty()) manager.SetManualOverride(tc.override);
    Changes changes;
    std::vector<std::string> seenFromCallback;
    manager.SetOnChange([&](const std::string& addr) {
      changes.fn()(addr);
      // The callback may read the manager: no lock is held while it runs.
      seenFromCallback.push_back(manager.GetBestAddr());
    });

    talvane::testsupport::captureLog();
    manager.startBenchLoop(Context::background());
    clock->advance(599s);
    EXPECT_EQ(measure.calls().size(), kCandidates.size()) << "no re-check before the first tick";
    measure.set(tc.recheck);
    clock->advance(1s);
    manager.stopBenchLoop();
    const std::string log = talvane::testsupport::capturedLog();

    EXPECT_EQ(measure.calls().size(), 2 * kCandidates.size());
    EXPECT_EQ(serverLines(log), tc.logs);
    if (!tc.override.empty()) {
      EXPECT_EQ(manager.GetBestAddr(), tc.override);
      EXPECT_EQ(manager.GetHTTPSBase(), "https://pinned.example");
      manager.ClearManualOverride();
    }
    EXPECT_EQ(manager.GetBestAddr(), tc.bestAddr);
    EXPECT_EQ(manager.GetMedianMS(), tc.median);
    EXPECT_EQ(changes.seen(), tc.changes);
    EXPECT_EQ(seenFromCallback, tc.changes);
  }
}

// The loop's rhythm in simulated time: each pass takes the time given, and the passes start on
// the grid of ticks one period apart, except that a pass which ends after the next tick was due
// is followed at once by one more, as a ticker holding one missed tick would.
TEST(ServerManager, RecheckRhythmFollowsTheTicks) {
  struct Case {
    const char* name;
    std::vector<int> passSeconds;  // how long each pass takes, in order (later ones take none)
    int untilSecond;
    std::vector<int> startSeconds;  // when passes start, after the loop's start
  };
  const Case cases[] = {
      {"one pass per period", {}, 35, {10, 20, 30}},
      {"a short pass keeps the grid", {4, 4}, 35, {10, 20, 30}},
      {"missed ticks make one pass at once", {35}, 55, {10, 45, 50}},
      {"a pass ending on a tick", {10}, 35, {10, 20, 30}},
      {"the pass made at once overruns too", {35, 12}, 65, {10, 45, 57, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    HeldRuns runs;
    std::vector<int> starts;
    const auto start = clock->now();
    ServerManagerOptions options{.benchPeriod = 10s, .clock = clock, .runOn = runs.runOn()};
    options.measure = [&](const Context&, const std::string&) {
      starts.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count()));
      if (starts.size() <= c.passSeconds.size()) clock->advance(std::chrono::seconds(c.passSeconds[starts.size() - 1]));
      return Measurement{40, 5};
    };
    ServerManager manager({"127.51.1.1:443"}, options);
    manager.startBenchLoop(Context::background());
    manager.startBenchLoop(Context::background());  // already running: no second loop
    while (clock->now() - start < std::chrono::seconds(c.untilSecond)) {
      clock->advance(1s);
      runs.runAll();
    }
    manager.stopBenchLoop();
    EXPECT_EQ(starts, c.startSeconds);
    EXPECT_FALSE(runs.runAll()) << "a pass was handed over after the loop stopped";
  }
}

TEST(ServerManager, ALoopStartedAgainAfterAStopBeginsAFreshPeriod) {
  auto clock = std::make_shared<ManualClock>();
  FakeMeasure measure({{kCandidates[0], 40}});
  ServerManager manager(kCandidates, {.benchPeriod = 10s, .clock = clock, .measure = measure.fn()});
  manager.startBenchLoop(Context::background());
  clock->advance(10s);
  EXPECT_EQ(measure.calls().size(), kCandidates.size());
  manager.stopBenchLoop();
  clock->advance(15s);
  EXPECT_EQ(measure.calls().size(), kCandidates.size()) << "a stopped loop measured";

  manager.startBenchLoop(Context::background());
  clock->advance(9s);
  EXPECT_EQ(measure.calls().size(), kCandidates.size());
  clock->advance(1s);
  EXPECT_EQ(measure.calls().size(), 2 * kCandidates.size());

  // A loop whose context ended is not running: a new start replaces it.
  manager.stopBenchLoop();
  const Context ended = Context::background().withCancel();
  manager.startBenchLoop(ended);
  ended.cancel();
  clock->advance(10s);
  EXPECT_EQ(measure.calls().size(), 2 * kCandidates.size()) << "a loop measured after its context ended";
  manager.startBenchLoop(Context::background());
  clock->advance(10s);
  EXPECT_EQ(measure.calls().size(), 3 * kCandidates.size());
}

// As the agent runs it: the steady clock on shared I/O threads, and passes on a blocking pool,
// never on an I/O thread (a pass blocks for as long as its connects take).
TEST(ServerManager, RecheckRunsOnThePoolWithTheClockOfTheIoThreads) {
  IoThreads threads;
  TaskGroup pool;
  std::mutex mutex;
  std::vector<std::thread::id> measuredOn;
  std::vector<std::thread::id> ioThreadIds;
  // Learn the I/O threads' ids by asking each of them (two posts may land on one thread, so ask
  // until both are known).
  ASSERT_TRUE(talvane::testsupport::eventually([&] {
    std::promise<std::thread::id> id;
    asio::post(threads.io(), [&] { id.set_value(std::this_thread::get_id()); });
    const auto seen = id.get_future().get();
    if (std::find(ioThreadIds.begin(), ioThreadIds.end(), seen) == ioThreadIds.end()) ioThreadIds.push_back(seen);
    return ioThreadIds.size() == 2;
  }));

  ServerManagerOptions options{.benchPeriod = 1ms,
                               .io = &threads.io(),
                               .runOn = [&pool](std::function<void()> run) { pool.spawn(std::move(run)); }};
  options.measure = [&](const Context&, const std::string&) {
    std::lock_guard lock(mutex);
    measuredOn.push_back(std::this_thread::get_id());
    return Measurement{40, 5};
  };
  ServerManager manager({"127.51.1.2:443"}, options);
  manager.startBenchLoop(Context::background());
  EXPECT_TRUE(talvane::testsupport::eventually([&] {
    std::lock_guard lock(mutex);
    return measuredOn.size() >= 2;
  }));
  manager.stopBenchLoop();
  std::lock_guard lock(mutex);
  for (const auto& id : measuredOn) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(std::count(ioThreadIds.begin(), ioThreadIds.end(), id), 0) << "a pass ran on an I/O thread";
  }
}

// The loop keeps no timer thread of its own: without a clock or the I/O threads it cannot run,
// and saying so beats a loop that silently never ticks.
TEST(ServerManager, TheLoopNeedsAClockOrTheIoThreads) {
  FakeMeasure measure({{kCandidates[0], 40}});
  ServerManager manager(kCandidates, {.benchPeriod = 1ms, .measure = measure.fn()});
  EXPECT_THROW(manager.startBenchLoop(Context::background()), std::logic_error);
  ASSERT_TRUE(manager.InitialPick(Context::background())) << "the rest works without one";
}

TEST(ServerManager, StoppingInterruptsAMeasurementInProgress) {
  std::mutex mutex;
  std::condition_variable entered;
  bool inMeasurement = false;
  std::atomic<bool> sawCancel{false};
  TaskGroup pool;
  auto clock = std::make_shared<ManualClock>();
  ServerManagerOptions options;
  options.clock = clock;
  options.runOn = [&pool](std::function<void()> run) { pool.spawn(std::move(run)); };
  options.measure = [&](const Context& ctx, const std::string&) {
    {
      std::lock_guard lock(mutex);
      inMeasurement = true;
    }
    entered.notify_all();
    std::mutex waitMutex;
    std::condition_variable_any cancelled;
    std::unique_lock lock(waitMutex);
    sawCancel = cancelled.wait_for(lock, ctx.token(), 30s, [] { return false; }) || ctx.cancelled();
    return Measurement{serverpick::kFailedDialMS, 0};
  };

  talvane::testsupport::captureLog();
  {
    ServerManager manager(kCandidates, options);
    manager.startBenchLoop(Context::background());
    clock->advance(kBenchPeriod);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(entered.wait_for(lock, 20s, [&] { return inMeasurement; }));
  }  // destruction stops the loop and waits for its pass
  const std::string log = talvane::testsupport::capturedLog();
  EXPECT_TRUE(sawCancel);
  EXPECT_THAT(serverLines(log),
              ElementsAre("[server] pick err=server benchmark interrupted: context canceled"));
}

TEST(ServerManager, ManualOverrideAndItsNotifications) {
  FakeMeasure measure({{kCandidates[0], 12}});
  ServerManager manager(kCandidates, {.clock = nullptr, .measure = measure.fn()});
  ASSERT_TRUE(manager.InitialPick(Context::background()));

  // Without a callback the override still works.
  manager.SetManualOverride("10.9.8.7:8080");
  EXPECT_TRUE(manager.IsManualOverride());
  EXPECT_EQ(manager.GetBestAddr(), "10.9.8.7:8080");
  manager.ClearManualOverride();
  EXPECT_FALSE(manager.IsManualOverride());

  Changes changes;
  manager.SetOnChange(changes.fn());
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> notified;
    std::string effective;
    bool pinned;
    std::string httpsBase;
  };
  const std::string best = kCandidates[0];
  const Step steps[] = {
      {"clear without override", [&] { manager.ClearManualOverride(); }, {}, best, false, "https://127.0.0.1"},
      {"set", [&] { manager.SetManualOverride("mon.example:443"); }, {"mon.example:443"}, "mon.example:443", true,
       "https://mon.example"},
      {"same again", [&] { manager.SetManualOverride("mon.example:443"); }, {}, "mon.example:443", true,
       "https://mon.example"},
      {"another", [&] { manager.SetManualOverride("mon.example"); }, {"mon.example"}, "mon.example", true,
       "https://mon.example"},
      {"clear", [&] { manager.ClearManualOverride(); }, {best}, best, false, "https://127.0.0.1"},
      {"clear twice", [&] { manager.ClearManualOverride(); }, {}, best, false, "https://127.0.0.1"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(changes.take(), step.notified);
    EXPECT_EQ(manager.GetBestAddr(), step.effective);
    EXPECT_EQ(manager.IsManualOverride(), step.pinned);
    EXPECT_EQ(manager.GetHTTPSBase(), step.httpsBase);
    EXPECT_EQ(manager.GetMedianMS(), 12);
  }
}

TEST(ServerManager, ClearingWithoutAnyPickReportsNoEndpoint) {
  ServerManager manager(kCandidates);
  Changes changes;
  manager.SetOnChange(changes.fn());
  manager.SetManualOverride("127.0.0.1:50051");
  manager.ClearManualOverride();
  EXPECT_THAT(changes.seen(), ElementsAre("127.0.0.1:50051", ""));
  EXPECT_EQ(manager.GetHTTPSBase(), build::kMonitoringHttpsBase);
}

}  // namespace
}  // namespace talvane::cloud
