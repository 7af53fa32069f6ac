#include "cloud/server_manager.h"
#include "net/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <grpc/grpc.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "core/build_settings.h"
#include "core/log.h"
#include "core/periodic_task.h"
#include "core/strings.h"

namespace talvane::cloud {

namespace {

Error contextError(const Context& ctx) {
  if (ctx.cancelled()) return Error{"context canceled", ErrorKind::Cancelled};
  return Error{"context deadline exceeded", ErrorKind::Timeout};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return buffer.str();
}

// The platform trust store is gRPC's default; a PEM bundle named by SSL_CERT_FILE is trusted
// instead, as the HTTPS client does, so a test service with its own certificate can be used.
std::optional<std::string> rootsFromEnvironment() {
  const char* file = std::getenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe): read only
  if (file == nullptr || *file == '\0') return std::nullopt;
  return readFile(file);
}

}  // namespace

// ---- dial options ------------------------------------------------------------------------------

grpc::ChannelArguments DialOptions::channelArguments() const {
  grpc::ChannelArguments args;
  if (tls && !serverName.empty()) args.SetSslTargetNameOverride(serverName);
  if (streamWindowBytes) args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, *streamWindowBytes);
  if (streamWindowBytes || connectionWindowBytes) {
    // Fixed windows as configured: without this gRPC resizes them from bandwidth probes.
    // gRPC sizes the connection window from the stream windows; it has no separate setting.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  }
  if (maxReceiveMessageBytes) args.SetMaxReceiveMessageSize(*maxReceiveMessageBytes);
  if (maxSendMessageBytes) args.SetMaxSendMessageSize(*maxSendMessageBytes);
  if (keepalive) {
    const auto timeMS = static_cast<int>(keepalive->time.count());
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, timeMS);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepalive->timeout.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, keepalive->permitWithoutCalls ? 1 : 0);
    if (keepalive->permitWithoutCalls) {
      // gRPC otherwise stops pinging an idle connection after two pings, and spaces pings
      // without data by five minutes.
      args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
      args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, timeMS);
    }
  }
  return args;
}

DialOptions buildGrpcDialOptions(std::string_view addr) {
  DialOptions options = serverpick::GrpcDialOptions(addr);
  options.streamWindowBytes = kDialWindowBytes;
  options.connectionWindowBytes = kDialWindowBytes;
  options.maxReceiveMessageBytes = kMaxMessageBytes;
  options.maxSendMessageBytes = kMaxMessageBytes;
  options.keepalive = DialOptions::Keepalive{kKeepaliveTime, kKeepaliveTimeout, true};
  return options;
}

namespace serverpick {

// ---- candidates --------------------------------------------------------------------------------

std::vector<std::string> fallbackCandidates() { return text::splitTrimmed(build::kDefaultGrpcCandidates, ','); }

std::vector<std::string> parseGrpcCandidates(std::string_view text) {
  auto items = text::splitTrimmed(text, ',');
  if (items.empty()) return fallbackCandidates();
  return items;
}

std::vector<std::string> builtInCandidates() { return parseGrpcCandidates(build::kGrpcCandidates); }

// ---- measurement -------------------------------------------------------------------------------

namespace {

// A name lookup running on a thread of its own. Whoever waits for it may give up at any time;
// the thread and the waiters share it, so it lives as long as the last of them.
struct Lookup {
  std::mutex mu;
  std::condition_variable_any done;
  std::optional<Result<std::vector<ResolvedAddress>>> result;
};

std::shared_ptr<Lookup> startLookup(const std::string& host, const std::string& port, ResolveFn resolve) {
  auto lookup = std::make_shared<Lookup>();
  // Detached on purpose: a resolver that hangs must hold neither the measurement nor shutdown,
  // and the thread touches nothing but what it owns.
  std::thread([lookup, host, port, resolve = std::move(resolve)] {
    Result<std::vector<ResolvedAddress>> result = fail("no address");
    try {
      result = resolve(host, port);
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    std::lock_guard lock(lookup->mu);
    lookup->result = std::move(result);
    lookup->done.notify_all();
  }).detach();
  return lookup;
}

// System lookups still in progress, by name and port: a dial of a name that is being looked up
// waits for that lookup instead of starting another, so a resolver that hangs costs one thread
// per name however often the name is dialed meanwhile.
std::shared_ptr<Lookup> systemLookup(const std::string& host, const std::string& port) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<Lookup>> inFlight;
  const std::string key = host + ' ' + port;
  std::lock_guard lock(mu);
  std::erase_if(inFlight, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = inFlight.find(key); it != inFlight.end()) {
    if (auto lookup = it->second.lock()) {
      std::lock_guard lookupLock(lookup->mu);
      if (!lookup->result) return lookup;
    }
  }
  auto lookup = startLookup(host, port, systemResolve);
  inFlight[key] = lookup;
  return lookup;
}

// One connect on an event loop that other threads run. The caller waits for `result` and may
// give up at any time (limit, cancellation); it then closes the socket through the strand, and
// the pending handler keeps the operation alive until the loop has finished with it.
struct ConnectOp : std::enable_shared_from_this<ConnectOp> {
  explicit ConnectOp(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)), socket(strand) {}

  void start(std::vector<boost::asio::ip::tcp::endpoint> endpoints) {
    boost::asio::dispatch(strand, [self = shared_from_this(), endpoints = std::move(endpoints)] {
      boost::asio::async_connect(self->socket, endpoints,
                                 [self](const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint&) {
                                   boost::system::error_code ignored;
                                   self->socket.close(ignored);  // measured: the connection is not used
                                   std::lock_guard lock(self->mu);
                                   self->result = ec;
                                   self->done.notify_all();
                                 });
    });
  }
  void abandon() {
    boost::asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket.close(ignored);
    });
  }

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::ip::tcp::socket socket;
  std::mutex mu;
  std::condition_variable_any done;
  std::optional<boost::system::error_code> result;
};

// Runs op on `io`, which other threads run, and waits for its outcome until `deadline` or the
// context's end. Nullopt when it gave up.
std::optional<boost::system::error_code> awaitConnect(const std::shared_ptr<ConnectOp>& op, const Context& ctx,
                                                      std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(op->mu);
  if (op->done.wait_until(lock, ctx.token(), deadline, [&] { return op->result.has_value(); })) return op->result;
  lock.unlock();
  op->abandon();
  return std::nullopt;
}

// Same on an event loop of the calling thread, for callers without shared I/O threads.
std::optional<boost::system::error_code> connectHere(std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                                                     const Context& ctx,
                                                     std::chrono::steady_clock::time_point deadline) {
  boost::asio::io_context io;
  auto op = std::make_shared<ConnectOp>(io);
  op->start(std::move(endpoints));
  {
    auto onCancel = ctx.onCancel([&io] { io.stop(); });
    io.run_until(deadline);
  }
  std::optional<boost::system::error_code> result;
  {
    std::lock_guard lock(op->mu);
    result = op->result;
  }
  if (!result) {
    // Ends the connect still pending and lets its handler run, so nothing is left queued.
    boost::system::error_code ignored;
    op->socket.close(ignored);
    io.restart();
    io.run();
  }
  return result;
}

}  // namespace

Result<std::vector<ResolvedAddress>> systemResolve(const std::string& host, const std::string& port) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, port, ec);
  if (ec) return fail(ec.message());
  std::vector<ResolvedAddress> addresses;
  for (const auto& entry : results) {
    addresses.push_back({entry.endpoint().address().to_string(), entry.endpoint().port()});
  }
  return addresses;
}

Result<void> tcpDial(const Context& ctx, const std::string& addr, const TcpDialOptions& options) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  const std::string prefix = "dial tcp " + addr;
  if (ctx.expired()) return tl::unexpected(contextError(ctx).wrap(prefix));
  auto hostPort = splitHostPort(addr);
  if (!hostPort) return failf("dial tcp {}: missing port in address", addr);
  const auto& [host, port] = *hostPort;

  // One limit covers the lookup and the connect.
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.timeout);
  bool deadlineBinds = false;
  if (auto left = ctx.remaining(); left && *left < limit) {
    limit = *left;
    deadlineBinds = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto limitPassed = [&] {
    if (deadlineBinds) return tl::unexpected(Error{prefix + ": context deadline exceeded", ErrorKind::Timeout});
    return tl::unexpected(Error{prefix + ": i/o timeout", ErrorKind::Timeout});
  };

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literalError;
  const auto literal = asio::ip::make_address(host, literalError);
  const auto literalPort = net::parsePort(port);
  if (!literalError && literalPort) {
    endpoints.emplace_back(literal, *literalPort);
  } else {
    auto lookup = options.resolve ? startLookup(host, port, options.resolve) : systemLookup(host, port);
    std::unique_lock lock(lookup->mu);
    if (!lookup->done.wait_until(lock, ctx.token(), deadline, [&] { return lookup->result.has_value(); })) {
      if (ctx.cancelled()) return tl::unexpected(contextError(ctx).wrap(prefix));
      return limitPassed();
    }
    const auto& resolved = *lookup->result;
    if (!resolved) return tl::unexpected(resolved.error().wrap(fmt::format("{}: lookup {}", prefix, host)));
    for (const auto& address : *resolved) {
      boost::system::error_code ec;
      const auto ip = asio::ip::make_address(address.ip, ec);
      if (!ec) endpoints.emplace_back(ip, address.port);
    }
    if (endpoints.empty()) return failf("{}: lookup {}: no such host", prefix, host);
  }

  std::optional<boost::system::error_code> outcome;
  if (options.io != nullptr) {
    auto op = std::make_shared<ConnectOp>(*options.io);
    op->start(std::move(endpoints));
    outcome = awaitConnect(op, ctx, deadline);
  } else {
    outcome = connectHere(std::move(endpoints), ctx, deadline);
  }
  if (!outcome) {
    if (ctx.cancelled()) return tl::unexpected(contextError(ctx).wrap(prefix));
    return limitPassed();
  }
  if (*outcome) {
    const auto& ec = *outcome;
    ErrorKind kind = ErrorKind::Other;
    if (ec == asio::error::connection_refused) {
      kind = ErrorKind::Refused;
    } else if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
               ec == asio::error::network_down) {
      kind = ErrorKind::Unreachable;
    }
    return tl::unexpected(Error{fmt::format("{}: connect: {}", prefix, ec.message()), kind, ec.value()});
  }
  return {};
}

namespace {

template <typename Now>
Measurement timedDials(const Context& ctx, const std::string& addr, const DialFn& dial, const Now& now) {
  std::array<std::int64_t, kDialsPerCandidate> values{};
  int ok = 0;
  for (auto& value : values) {
    const auto start = now();
    if (dial(ctx, addr)) {
      value = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
      ++ok;
    } else {
      value = kFailedDialMS;
    }
  }
  std::sort(values.begin(), values.end());
  return Measurement{values[values.size() / 2], ok};
}

}  // namespace

Measurement benchmarkDialMS(const Context& ctx, const std::string& addr, const DialFn& dial, const Clock& clock) {
  return timedDials(ctx, addr, dial, [&clock] { return clock.now(); });
}

Measurement benchmarkDialMS(const Context& ctx, const std::string& addr, const TcpDialOptions& options) {
  return timedDials(
      ctx, addr, [&options](const Context& c, const std::string& a) { return tcpDial(c, a, options); },
      [] { return std::chrono::steady_clock::now(); });
}

Result<PickResult> PickDetailed(const Context& ctx, std::vector<std::string> candidates, const MeasureFn& measure) {
  if (candidates.empty()) candidates = fallbackCandidates();
  if (candidates.empty()) return fail("no monitoring server candidates");

  std::vector<CandidateResult> rows;
  rows.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (ctx.expired()) return tl::unexpected(contextError(ctx).wrap("server benchmark interrupted"));
    const Measurement m = measure ? measure(ctx, candidates[i]) : benchmarkDialMS(ctx, candidates[i]);
    rows.push_back(CandidateResult{candidates[i], m.medianMS, m.dialsOK, static_cast<int>(i)});
  }
  // Measurements cut short by the context all score as failures; they must not rank anything.
  if (ctx.expired()) return tl::unexpected(contextError(ctx).wrap("server benchmark interrupted"));

  std::stable_sort(rows.begin(), rows.end(),
                   [](const CandidateResult& a, const CandidateResult& b) { return a.MedianMS < b.MedianMS; });
  PickResult result;
  result.winner = rows.front().Addr;
  result.medianMS = rows.front().MedianMS;
  result.results = std::move(rows);
  return result;
}

bool shouldSwitchServer(const std::string& bestAddr, std::int64_t bestMedianMS, std::int64_t newMedianMS) {
  if (!bestAddr.empty() && bestMedianMS > 0 && newMedianMS > bestMedianMS - 20) return false;
  return true;
}

// ---- addresses ---------------------------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  const auto parts = net::splitAuthority(addr);
  if (!parts || !parts->hasPort) return std::nullopt;  // malformed, or missing port
  return std::make_pair(std::string(parts->host), std::string(parts->port));
}

std::string GrpcAddrToHTTPSBase(std::string_view addr) {
  if (auto hostPort = splitHostPort(addr); hostPort && !hostPort->first.empty()) return "https://" + hostPort->first;
  return "https://" + std::string(addr);
}

namespace {
// The endpoint rule: TLS on ":443", or for a bare host name that is not a loopback one.
bool usesTLS(std::string_view addr) {
  const bool hasColon = contains(addr, ":");
  return contains(addr, ":443") || (!hasColon && !contains(addr, "localhost") && !contains(addr, "127.0.0.1"));
}
}  // namespace

DialOptions GrpcDialOptions(std::string_view addr, std::optional<std::string> rootCertsPem) {
  DialOptions options;
  options.tls = usesTLS(addr);
  if (!options.tls) {
    options.credentials = grpc::InsecureChannelCredentials();
    return options;
  }
  auto hostPort = splitHostPort(addr);
  options.serverName = hostPort ? hostPort->first : std::string(addr);
  grpc::SslCredentialsOptions ssl;
  if (rootCertsPem) ssl.pem_root_certs = std::move(*rootCertsPem);
  options.credentials = grpc::SslCredentials(ssl);
  return options;
}

DialOptions GrpcDialOptions(std::string_view addr) { return GrpcDialOptions(addr, rootsFromEnvironment()); }

bool sendsKeyInClear(std::string_view addr) {
  if (addr.empty() || usesTLS(addr)) return false;
  std::string host(addr);
  if (auto hostPort = splitHostPort(addr)) host = hostPort->first;
  host = text::toLower(host);
  // Only a hop that never leaves the machine may carry the key unencrypted.
  const bool dottedDigits = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  const bool loopback = host == "localhost" || host == "::1" || (dottedDigits && text::startsWith(host, "127."));
  return !loopback;
}

}  // namespace serverpick

// ---- ServerManager -----------------------------------------------------------------------------

namespace {

void logPickResult(const serverpick::PickResult& pick) {
  for (const auto& row : pick.results) {
    if (row.Addr == pick.winner) {
      log::info("[server] pick addr={} median_ms={} winner", row.Addr, row.MedianMS);
    } else {
      log::info("[server] pick addr={} median_ms={}", row.Addr, row.MedianMS);
    }
  }
}

}  // namespace

namespace {

std::shared_ptr<Clock> benchClock(const ServerManagerOptions& options) {
  if (options.clock) return options.clock;
  if (options.io != nullptr) return steadyClockOn(*options.io);
  return nullptr;
}

}  // namespace

ServerManager::ServerManager(std::vector<std::string> candidates, ServerManagerOptions options)
    : options_(std::move(options)), clock_(benchClock(options_)), candidates_(std::move(candidates)) {}

ServerManager::~ServerManager() { stopBenchLoop(); }

serverpick::MeasureFn ServerManager::measureFn() const {
  if (options_.measure) return options_.measure;
  return [io = options_.io](const Context& ctx, const std::string& addr) {
    return serverpick::benchmarkDialMS(ctx, addr, serverpick::TcpDialOptions{.io = io});
  };
}

void ServerManager::SetOnChange(OnChange callback) {
  std::unique_lock lock(mu_);
  onChange_ = std::move(callback);
}

Result<void> ServerManager::InitialPick(const Context& ctx) {
  auto pick = serverpick::PickDetailed(ctx, GetCandidates(), measureFn());
  if (!pick) return tl::unexpected(pick.error());
  applyPick(pick->winner, pick->medianMS, false);
  logPickResult(*pick);
  return {};
}

void ServerManager::benchOnce(const Context& ctx) {
  auto pick = serverpick::PickDetailed(ctx, GetCandidates(), measureFn());
  if (!pick) {
    log::info("[server] pick err={}", pick.error().message);
    return;
  }
  std::string best;
  std::int64_t bestMedian = 0;
  std::string override;
  {
    std::shared_lock lock(mu_);
    best = bestAddr_;
    bestMedian = bestMedianMS_;
    override = manualOverride_;
  }
  if (!override.empty()) {
    log::info("[server] bench: manual override active ({}), skip switch", override);
    return;
  }
  // The same winner keeps its stored median: the choice did not change.
  if (pick->winner.empty() || pick->winner == best) return;
  if (!serverpick::shouldSwitchServer(best, bestMedian, pick->medianMS)) return;
  log::info("[server] switch from={} to={} median_ms={} reason=bench", best, pick->winner, pick->medianMS);
  applyPick(pick->winner, pick->medianMS, true);
  logPickResult(*pick);
}

// One run of the loop's task. The task keeps the grid of ticks (one period apart from the
// first); a pass that ends after the next tick was due makes one more pass at once, as a
// ticker that holds one missed tick would, and the task then waits for the next tick after
// now.
void ServerManager::benchRun(const Context& ctx, Clock::time_point firstTick) {
  const auto period = std::max<Clock::duration>(options_.benchPeriod, std::chrono::milliseconds(1));
  auto lastTickBy = [&](Clock::time_point t) {
    if (t < firstTick) return firstTick;
    return firstTick + ((t - firstTick) / period) * period;
  };
  auto due = lastTickBy(clock_->now());
  while (!ctx.expired()) {
    benchOnce(ctx);
    const auto now = clock_->now();
    if (now < due + period) break;
    due = lastTickBy(now);
  }
}

// The task's runs, counted from the moment one is handed over until it has returned.
std::function<void(std::function<void()>)> ServerManager::countedRunner() {
  return [this, runOn = options_.runOn](std::function<void()> run) {
    {
      std::lock_guard lock(passMu_);
      ++passes_;
    }
    auto counted = [this, run = std::move(run)] {
      run();
      std::lock_guard lock(passMu_);
      --passes_;
      passDone_.notify_all();
    };
    if (!runOn) return counted();
    try {
      runOn(std::move(counted));
    } catch (...) {
      std::lock_guard lock(passMu_);
      --passes_;
      passDone_.notify_all();
      throw;
    }
  };
}

void ServerManager::startBenchLoop(const Context& ctx) {
  if (!clock_) throw std::logic_error("the bench loop needs a clock or the I/O threads to keep its time");
  std::unique_ptr<PeriodicTask> previous;
  std::lock_guard lock(loopMu_);
  if (benchTask_ && loopCtx_ && !loopCtx_->expired()) return;
  previous = std::move(benchTask_);  // ended with the context it ran under
  const auto period = std::max<Clock::duration>(options_.benchPeriod, std::chrono::milliseconds(1));
  loopCtx_ = ctx.withCancel();
  const auto firstTick = clock_->now() + period;
  benchTask_ = std::make_unique<PeriodicTask>(
      PeriodicTaskOptions{.name = "BenchLoop",
                          .period = period,
                          .firstDelay = period,
                          .clock = clock_,
                          .runOn = countedRunner(),
                          .parent = *loopCtx_},
      [this, firstTick](const Context& runCtx) { benchRun(runCtx, firstTick); });
  benchTask_->start();
}

void ServerManager::stopBenchLoop() {
  std::unique_ptr<PeriodicTask> task;
  {
    std::lock_guard lock(loopMu_);
    if (loopCtx_) loopCtx_->cancel();
    task = std::move(benchTask_);
  }
  if (task) task->stop();
  // A pass that overran the task's stop limit still uses this object.
  std::unique_lock lock(passMu_);
  passDone_.wait(lock, [&] { return passes_ == 0; });
}

void ServerManager::applyPick(const std::string& addr, std::int64_t medianMS, bool notify) {
  OnChange callback;
  {
    std::unique_lock lock(mu_);
    const std::string previous = bestAddr_;
    bestAddr_ = addr;
    bestMedianMS_ = medianMS;
    if (notify && onChange_ && addr != previous && manualOverride_.empty()) callback = onChange_;
  }
  if (callback) callback(addr);
}

std::string ServerManager::GetBestAddr() const {
  std::shared_lock lock(mu_);
  return manualOverride_.empty() ? bestAddr_ : manualOverride_;
}

std::string ServerManager::GetHTTPSBase() const {
  const std::string addr = GetBestAddr();
  if (addr.empty()) return std::string(build::kMonitoringHttpsBase);
  return serverpick::GrpcAddrToHTTPSBase(addr);
}

std::int64_t ServerManager::GetMedianMS() const {
  std::shared_lock lock(mu_);
  return bestMedianMS_;
}

bool ServerManager::IsManualOverride() const {
  std::shared_lock lock(mu_);
  return !manualOverride_.empty();
}

void ServerManager::SetManualOverride(const std::string& addr) {
  OnChange callback;
  {
    std::unique_lock lock(mu_);
    const std::string previous = manualOverride_;
    manualOverride_ = addr;
    if (onChange_ && addr != previous) callback = onChange_;
  }
  if (callback) callback(addr);
}

void ServerManager::ClearManualOverride() {
  OnChange callback;
  std::string best;
  {
    std::unique_lock lock(mu_);
    const bool hadOverride = !manualOverride_.empty();
    manualOverride_.clear();
    best = bestAddr_;
    if (hadOverride && onChange_) callback = onChange_;
  }
  if (callback) callback(best);
}

std::vector<std::string> ServerManager::GetCandidates() const {
  std::shared_lock lock(mu_);
  return candidates_;
}

}  // namespace talvane::cloud
