// Choice of the monitoring service endpoint. The service answers on several gRPC endpoints;
// the agent measures how fast each accepts a TCP connection, keeps the fastest, re-measures
// every ten minutes and switches only when another endpoint is clearly faster. A manual
// override from the settings pins one endpoint. The chosen endpoint also names the host of
// the service's HTTPS API, and every gRPC connection to the service is made with the dial
// options built here.
//
// Two pieces: the stateless serverpick functions (measurement, pick, dial options, HTTPS
// base) and ServerManager, which holds the current choice and runs the re-measurement loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"

namespace boost::asio {
class io_context;
}

namespace talvane {
class PeriodicTask;
}

// gRPC's headers stay out of the many files that only need the current endpoint; users of
// DialOptions include <grpcpp/security/credentials.h> and <grpcpp/support/channel_arguments.h>.
namespace grpc {
class ChannelCredentials;
class ChannelArguments;
}  // namespace grpc

namespace talvane::cloud {

// Everything a gRPC connection to the monitoring service is opened with. The fields are the
// settings; channelArguments() turns them into gRPC's channel arguments, so a caller that
// needs other values for one connection (the streams use larger windows and slower
// keepalive) changes the fields and builds the arguments again: its values then replace
// these instead of competing with them.
struct DialOptions {
  struct Keepalive {
    std::chrono::milliseconds time{0};     // ping after this long without activity
    std::chrono::milliseconds timeout{0};  // wait this long for the ping acknowledgement
    bool permitWithoutCalls = false;       // ping also while no call is active
  };

  std::shared_ptr<grpc::ChannelCredentials> credentials;  // TLS or plaintext
  bool tls = false;
  std::string serverName;  // the name the server certificate must carry (TLS only)

  // Unset fields keep gRPC's defaults.
  std::optional<int> streamWindowBytes;      // initial per-stream flow-control window
  std::optional<int> connectionWindowBytes;  // initial per-connection flow-control window
  std::optional<int> maxReceiveMessageBytes;
  std::optional<int> maxSendMessageBytes;
  std::optional<Keepalive> keepalive;

  [[nodiscard]] grpc::ChannelArguments channelArguments() const;
};

inline constexpr int kDialWindowBytes = 1 << 20;             // 1 MiB
inline constexpr int kMaxMessageBytes = 35 * (1 << 20);      // 35 MiB
inline constexpr std::chrono::seconds kKeepaliveTime{30};
inline constexpr std::chrono::seconds kKeepaliveTimeout{15};

// The full option set of every connection to the monitoring service: transport security
// (serverpick::GrpcDialOptions), 1 MiB flow-control windows, 35 MiB message limits in both
// directions and keepalive pings after 30 s of silence, 15 s to answer, also without calls.
DialOptions buildGrpcDialOptions(std::string_view addr);

namespace serverpick {

inline constexpr int kDialsPerCandidate = 5;
inline constexpr std::int64_t kFailedDialMS = 10000;  // the score of a connect that failed
inline constexpr std::chrono::seconds kDialTimeout{5};

// One measured endpoint.
struct CandidateResult {
  std::string Addr;          // "host:port" as listed
  std::int64_t MedianMS = 0;  // median connect time; failed connects count kFailedDialMS
  int DialsOK = 0;           // successful connects out of kDialsPerCandidate
  int Idx = 0;               // position in the candidate list
  bool operator==(const CandidateResult&) const = default;
};

struct Measurement {
  std::int64_t medianMS = 0;
  int dialsOK = 0;
};

// Measures one endpoint; benchmarkDialMS unless a test puts another in its place.
using MeasureFn = std::function<Measurement(const Context& ctx, const std::string& addr)>;
using DialFn = std::function<Result<void>(const Context& ctx, const std::string& addr)>;

struct PickResult {
  std::string winner;
  std::int64_t medianMS = 0;
  std::vector<CandidateResult> results;  // every candidate, fastest first
};

// The list used when the configured one is empty (a build setting).
std::vector<std::string> fallbackCandidates();
// Splits "host:port" items at commas, trims them and drops empty ones; an empty outcome
// becomes fallbackCandidates().
std::vector<std::string> parseGrpcCandidates(std::string_view text);
// The candidate list this build was made with.
std::vector<std::string> builtInCandidates();

// One address a host name stands for.
struct ResolvedAddress {
  std::string ip;  // an IPv4 or IPv6 literal
  std::uint16_t port = 0;
};
// Turns a host name and port (number or service name) into addresses, blocking the calling
// thread; an empty list or an error when the name is unknown.
using ResolveFn = std::function<Result<std::vector<ResolvedAddress>>(const std::string& host, const std::string& port)>;
// The system's resolver.
Result<std::vector<ResolvedAddress>> systemResolve(const std::string& host, const std::string& port);

struct TcpDialOptions {
  // Where the connect runs: the agent's shared I/O threads. The caller waits for the outcome, so
  // it must not be one of those threads. Null: the connect runs on the calling thread, on an
  // event loop of its own for this one call (callers that hold no I/O threads: tools, tests).
  boost::asio::io_context* io = nullptr;
  std::chrono::milliseconds timeout = kDialTimeout;
  ResolveFn resolve;  // null: systemResolve
};

// Opens a plain TCP connection to addr and closes it at once. Bounded by the timeout and by the
// context (cancellation and deadline), the name lookup included: the lookup runs on a thread of
// its own, and a resolver that hangs is left behind when the limit passes or the context ends.
// IP literals are not looked up. With the system resolver, lookups of the same name still in
// progress are shared, so a hung resolver holds one thread per name.
Result<void> tcpDial(const Context& ctx, const std::string& addr, const TcpDialOptions& options = {});

// Five connects one after another; each success is timed in whole milliseconds (truncated),
// each failure counts kFailedDialMS; the result is the middle value of the sorted five.
Measurement benchmarkDialMS(const Context& ctx, const std::string& addr, const TcpDialOptions& options = {});
Measurement benchmarkDialMS(const Context& ctx, const std::string& addr, const DialFn& dial, const Clock& clock);

// Measures every candidate strictly in list order, one at a time, and ranks them by median
// (stable: equal medians keep list order). An empty list is replaced by the fallback list.
// Fails when the context ends before the pass is complete, so an interrupted measurement
// never replaces a choice. measure defaults to benchmarkDialMS.
Result<PickResult> PickDetailed(const Context& ctx, std::vector<std::string> candidates,
                                const MeasureFn& measure = {});

// The switch rule of the periodic re-check: with a current endpoint whose median is above
// zero, a new winner must be at least 20 ms faster.
bool shouldSwitchServer(const std::string& bestAddr, std::int64_t bestMedianMS, std::int64_t newMedianMS);

// "host:port" split like a dialer does it ("[v6]:port" included); nullopt without a port or
// with an unbracketed colon in the host.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

// "https://" + host of the endpoint (the port is dropped); the whole text when it has no port.
std::string GrpcAddrToHTTPSBase(std::string_view addr);

// Transport security only: TLS when the address contains ":443", or when it has no ":" at all
// and names neither localhost nor 127.0.0.1; plaintext otherwise. The TLS server name is the
// host part. Roots are the platform's (a PEM file named by SSL_CERT_FILE is trusted as well).
DialOptions GrpcDialOptions(std::string_view addr);
// Same with the trusted roots given (nullopt: gRPC's default roots).
DialOptions GrpcDialOptions(std::string_view addr, std::optional<std::string> rootCertsPem);

// True when a connection to addr would carry the agent's key unencrypted past the machine: the
// endpoint gets no TLS (see GrpcDialOptions) and its host is not a loopback name or address.
bool sendsKeyInClear(std::string_view addr);

}  // namespace serverpick

inline constexpr std::chrono::seconds kBenchPeriod{600};

struct ServerManagerOptions {
  Clock::duration benchPeriod = kBenchPeriod;
  // The bench loop's timers. Null: the steady clock on `io`; the loop needs one or the other.
  std::shared_ptr<Clock> clock;
  // The shared I/O threads the connects of a measurement run on (see serverpick::TcpDialOptions).
  boost::asio::io_context* io = nullptr;
  // Starts one re-check somewhere it may block for a whole pass (the blocking pool). Empty: on
  // the clock's thread.
  std::function<void(std::function<void()>)> runOn;
  serverpick::MeasureFn measure;  // null: serverpick::benchmarkDialMS on io
};

// The current endpoint choice, one per process. All state is guarded by one reader/writer
// lock; the change callback always runs after the lock is released, on the caller's thread
// (the bench loop, or whoever changed the override), so it may call back into the manager.
class ServerManager {
 public:
  using OnChange = std::function<void(const std::string& addr)>;

  explicit ServerManager(std::vector<std::string> candidates, ServerManagerOptions options = {});
  ~ServerManager();  // stops the bench loop
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // Called with the new effective endpoint whenever it changes.
  void SetOnChange(OnChange callback);

  // One full measurement pass, blocking; installs the winner without calling back. On error
  // nothing changes. With I/O threads given, they must be running already: a connect they never
  // carry out scores as a failure once its limit passes.
  Result<void> InitialPick(const Context& ctx);

  // The bench loop: re-measures on every tick of the bench period (the first tick one period
  // after the start) and switches when the rule allows, until stopped or ctx ends. Ticks missed
  // during a long pass make one re-check at once, then the loop returns to its grid. A second
  // start while the loop runs does nothing; a start after a stop begins a new loop. Throws
  // std::logic_error when the manager was given neither a clock nor I/O threads.
  void startBenchLoop(const Context& ctx);
  // Cancels the loop (and a measurement in progress) and waits until its pass has ended.
  void stopBenchLoop();

  // The effective endpoint: the manual override when set, else the last applied pick (empty
  // until a pick succeeded).
  [[nodiscard]] std::string GetBestAddr() const;
  // The HTTPS API base of the effective endpoint, or the built-in default without one.
  [[nodiscard]] std::string GetHTTPSBase() const;
  // Median of the last applied pick.
  [[nodiscard]] std::int64_t GetMedianMS() const;
  [[nodiscard]] bool IsManualOverride() const;
  void SetManualOverride(const std::string& addr);
  void ClearManualOverride();
  [[nodiscard]] std::vector<std::string> GetCandidates() const;

 private:
  void applyPick(const std::string& addr, std::int64_t medianMS, bool notify);
  void benchOnce(const Context& ctx);
  void benchRun(const Context& ctx, Clock::time_point firstTick);
  std::function<void(std::function<void()>)> countedRunner();
  serverpick::MeasureFn measureFn() const;

  const ServerManagerOptions options_;
  const std::shared_ptr<Clock> clock_;

  mutable std::shared_mutex mu_;  // guards the fields below
  std::vector<std::string> candidates_;
  std::string bestAddr_;
  std::int64_t bestMedianMS_ = 0;
  std::string manualOverride_;
  OnChange onChange_;

  std::mutex loopMu_;  // guards the loop's context and task
  std::optional<Context> loopCtx_;
  std::unique_ptr<PeriodicTask> benchTask_;

  // Passes in progress: the loop's runs use this object, so it outlives every one of them even
  // when one overruns the task's stop limit.
  std::mutex passMu_;
  std::condition_variable passDone_;
  int passes_ = 0;
};

}  // namespace talvane::cloud
