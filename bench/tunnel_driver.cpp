// Tunnel benchmark: the same GET of a simulated miner's summary, 64 in flight, made three ways
// in one run:
//   direct   the agent's HTTP client straight to the miner
//   control  relayed by the agent through its Control stream
//   api      relayed by the agent through its three API streams (requests spread over them)
// The relayed ways use the agent's real stream manager against a lean service written here
// (it only matches answers to requests, so it measures the agent rather than a recorder).
// The measurement is repeated (5 times by default) and each figure is the median over the
// repetitions, so one busy moment of a shared machine does not decide the result; ratios are taken
// within each repetition, whose ways ran in the same minutes, before the median. Prints every
// repetition's ratios, then throughput and p50/p99 latency with their ratios to direct and the
// process CPU time per request of each way; checks that every relayed body of every repetition is
// byte-identical to the miner's, and exits 1 when a goal is missed. With BENCH_SMOKE set (and not
// "0") the timing goals are reported but not judged: it exits 1 only when a request failed, a body
// differed or a way was cut short.
//
// Usage: tunnel_driver [requests per way and repetition, default 16000] [in flight, default 64]
//                      [repetitions, default 5] [ways, e.g. "control" or "direct,api"]
// (the last one measures only those ways, for profiling)
// Everything listens on 127.0.0.0/8.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "cloud/stream_manager.h"
#include "fakes/miner_farm.h"
#include "net/http_client.h"
#include "streaming.grpc.pb.h"
#include "unit/cloud/farm_gateway.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace talvane;

constexpr auto kSummaryPath = "/api/v1/summary";
constexpr auto kRunLimit = 120s;  // per way and round, whatever the request count
constexpr std::size_t kRounds = 8;

// The service side: sends requests on the agent's streams and hands each answer to the
// request that waits for it. One thread drives every stream through a completion queue: it
// receives the answers and finishes the writes. A worker with a request starts the write itself
// when its stream is idle; otherwise the request joins the stream's queue and goes out when the
// write before it finishes, hinted as part of a burst. So the service adds as few thread hand-offs
// as it can to what is measured.
class RelayService {
 public:
  struct Answer {
    int status = 0;
    std::string body;
  };

  explicit RelayService(unsigned workers) {
    for (unsigned w = 0; w < workers; ++w) slots_.push_back(std::make_unique<Slot>());
  }

  // Shuts the server down, then its completion queue, which is drained before the server goes.
  ~RelayService() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    gate_.close(*cq_);
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mu_);
      control_ = nullptr;
      api_.clear();
      peers_.clear();  // their calls are over: every operation on them has completed
    }
    server_.reset();
  }

  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Starts the service on a plaintext loopback port and returns its address. The agent dials TLS
  // to any address containing ":443", so an ephemeral port such as 44395 would make the service
  // unreachable: such a port is given back and another taken.
  std::optional<std::string> listen() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      int port = 0;
      grpc::ServerBuilder builder;
      builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      // An asynchronous service serves one server only, so each attempt gets its own.
      grpc_ = std::make_unique<proto::StreamingProxyAgent::AsyncService>();
      builder.RegisterService(grpc_.get());
      builder.SetMaxReceiveMessageSize(64 << 20);
      cq_ = builder.AddCompletionQueue();
      server_ = builder.BuildAndStart();
      const std::string addr = fmt::format("127.0.0.1:{}", port);
      if (server_ && port != 0 && !cloud::buildGrpcDialOptions(addr).tls) {
        start();
        return addr;
      }
      if (server_) server_->Shutdown();
      drain();
      server_.reset();
      if (port == 0) break;
    }
    return std::nullopt;
  }

  bool waitForStreams(std::size_t apiStreams, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return control_ && api_.size() >= apiStreams; });
  }

  // Sends one request for a worker (which has one at a time) and waits for its answer. IDs never
  // repeat within a run, so an answer that comes after its wait gave up matches no later request.
  std::optional<Answer> request(bool viaControl, unsigned worker, const std::string& mac) {
    Slot& slot = *slots_.at(worker);
    const std::string id = fmt::format("{}-{}-{}", viaControl ? "c" : "a", worker, ++slot.sent);
    std::promise<Answer> promise;
    auto future = promise.get_future();
    {
      std::lock_guard lock(slot.mu);
      slot.id = id;
      slot.promise = std::move(promise);
    }
    bool sent = false;
    if (viaControl) {
      proto::OVRAMessage message;
      auto* r = message.mutable_http_request();
      r->set_request_id(id);
      auto* http = r->mutable_http_request();
      http->set_mac(mac);
      http->set_method("GET");
      http->set_path(kSummaryPath);
      ControlPeer* control = nullptr;
      {
        std::lock_guard lock(mu_);
        control = control_;
      }
      sent = control && control->send(std::move(message));
    } else {
      proto::APIMessage message;
      message.set_request_id(id);
      auto* http = message.mutable_http_request();
      http->set_target_mac(mac);
      http->set_method("GET");
      http->set_path(kSummaryPath);
      ApiPeer* target = nullptr;
      {
        std::lock_guard lock(mu_);
        if (!api_.empty()) target = api_[worker % api_.size()];
      }
      if (target) {
        message.set_stream_id(target->streamId);
        sent = target->send(std::move(message));
      }
    }
    // Waited for like the direct way's answers: a future, woken once by the answer.
    if (!sent || future.wait_for(30s) != std::future_status::ready) {
      std::lock_guard lock(slot.mu);
      slot.id.clear();
      return std::nullopt;
    }
    return future.get();
  }

 private:
  void start() {
    acceptControl();
    acceptAPI();
    thread_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_->Next(&tag, &ok)) static_cast<Op*>(tag)->done(ok);
    });
  }

  // Empties a queue nothing else reads (the thread has not started).
  void drain() {
    cq_->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
    }
  }

  // What to do when an operation on the completion queue finishes.
  struct Op {
    std::function<void(bool)> done;
  };

  // Operations may be started on the queue until it is shut down and never after (gRPC aborts
  // the process): the completion thread goes on reading and finishing streams while the
  // service stops. Every start holds the gate shared; the shutdown holds it alone.
  class QueueGate {
   public:
    template <typename F>
    void start(F&& operation) {
      std::shared_lock lock(mu_);
      if (open_) operation();
    }
    void close(grpc::ServerCompletionQueue& cq) {
      std::unique_lock lock(mu_);
      open_ = false;
      cq.Shutdown();
    }

   private:
    std::shared_mutex mu_;
    bool open_ = true;
  };

  // One stream of the agent. Peers are kept until the service stops, so a pointer taken under
  // mu_ stays valid while a worker writes.
  template <typename Out, typename In>
  struct Peer {
    grpc::ServerContext context;
    grpc::ServerAsyncReaderWriter<Out, In> stream{&context};
    In in;  // the message being received
    Op accepted, read, written, finished;
    std::string streamId;
    QueueGate* gate = nullptr;  // the service's

    // Starts the write at once when the stream is idle; otherwise the write finishing starts it.
    bool send(Out message) {
      std::lock_guard lock(mu);
      if (broken) return false;
      queue.push_back(std::move(message));
      if (!writing) {
        writing = true;
        writeFrontLocked();
      }
      return true;
    }

    void onWritten(bool ok) {
      std::lock_guard lock(mu);
      queue.pop_front();
      if (!ok) broken = true;
      if (!broken && !queue.empty()) {
        writeFrontLocked();
        return;
      }
      writing = false;
      queue.clear();
      if (ending) finishLocked();
    }

    // The agent ended the stream (or the server stops): finished once no write is in flight.
    void onReadFailed() {
      std::lock_guard lock(mu);
      broken = true;
      ending = true;
      if (!writing) finishLocked();
    }

   private:
    void writeFrontLocked() {
      grpc::WriteOptions options;
      if (queue.size() > 1) options.set_buffer_hint();  // more follows at once
      gate->start([&] { stream.Write(queue.front(), options, &written); });
    }

    void finishLocked() {
      if (finishing) return;
      finishing = true;
      gate->start([&] { stream.Finish(grpc::Status::OK, &finished); });
    }

    std::mutex mu;  // guards what follows
    std::deque<Out> queue;  // its front is being written while writing
    bool writing = false;
    bool broken = false;
    bool ending = false;
    bool finishing = false;
  };
  using ControlPeer = Peer<proto::OVRAMessage, proto::AgentMessage>;
  using ApiPeer = Peer<proto::APIMessage, proto::APIMessage>;

  // Waits for the agent to open a stream of this kind, then reads it until it ends; each stream
  // accepted makes room for the next one.
  template <typename P>
  void accept(std::function<void(P*)> request, std::function<void(P*)> attach, std::function<void(P*)> received,
              std::function<void(P*)> detach) {
    auto* peer = keep(std::make_shared<P>());
    peer->accepted.done = [=, this](bool ok) {
      if (!ok) return;  // shutting down
      accept<P>(request, attach, received, detach);
      peer->read.done = [=, this](bool readOk) {
        if (!readOk) {
          detach(peer);
          peer->onReadFailed();
          return;
        }
        received(peer);
        gate_.start([&] { peer->stream.Read(&peer->in, &peer->read); });
      };
      peer->written.done = [peer](bool writeOk) { peer->onWritten(writeOk); };
      peer->finished.done = [](bool) {};
      attach(peer);  // workers may write from now on
      gate_.start([&] { peer->stream.Read(&peer->in, &peer->read); });
    };
    gate_.start([&] { request(peer); });
  }

  void acceptControl() {
    accept<ControlPeer>(
        [this](ControlPeer* p) {
          grpc_->RequestEstablishConnection(&p->context, &p->stream, cq_.get(), cq_.get(), &p->accepted);
        },
        [this](ControlPeer* p) {
          std::lock_guard lock(mu_);
          control_ = p;  // the agent keeps one Control stream; the newest is the one in use
          changed_.notify_all();
        },
        [this](ControlPeer* p) {
          if (!p->in.has_http_response()) return;
          const auto& r = p->in.http_response();
          fulfil(r.request_id(), {r.http_response().status_code(), r.http_response().body()});
        },
        [this](ControlPeer* p) {
          std::lock_guard lock(mu_);
          if (control_ == p) control_ = nullptr;
        });
  }

  void acceptAPI() {
    accept<ApiPeer>(
        [this](ApiPeer* p) {
          grpc_->RequestEstablishAPIStream(&p->context, &p->stream, cq_.get(), cq_.get(), &p->accepted);
        },
        [](ApiPeer*) {},  // in use once it registers
        [this](ApiPeer* p) {
          if (p->in.has_http_request() && p->in.http_request().method() == "REGISTER") {
            std::lock_guard lock(mu_);
            p->streamId = p->in.stream_id();
            if (std::find(api_.begin(), api_.end(), p) == api_.end()) api_.push_back(p);
            changed_.notify_all();
          } else if (p->in.has_http_response()) {
            fulfil(p->in.request_id(), {p->in.http_response().status_code(), p->in.http_response().body()});
          }
        },
        [this](ApiPeer* p) {
          std::lock_guard lock(mu_);
          std::erase(api_, p);
        });
  }

  template <typename P>
  P* keep(std::shared_ptr<P> peer) {
    peer->gate = &gate_;
    std::lock_guard lock(mu_);
    peers_.push_back(peer);
    return peer.get();
  }

  // Each worker waits in a slot of its own, named in the request ID ("c-<worker>-<n>"), so
  // answers reach their worker without a lock shared by all of them.
  struct Slot {
    std::uint64_t sent = 0;  // requests made by the slot's worker (only it counts them)
    std::mutex mu;
    std::string id;  // the request awaited, empty when none
    std::promise<Answer> promise;
  };

  void fulfil(const std::string& id, Answer answer) {
    const auto first = id.find('-');
    const auto second = id.find('-', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
    const auto worker = std::stoul(id.substr(first + 1, second - first - 1));
    if (worker >= slots_.size()) return;
    Slot& slot = *slots_[worker];
    std::promise<Answer> promise;
    {
      std::lock_guard lock(slot.mu);
      if (slot.id != id) return;  // given up on
      slot.id.clear();
      promise = std::move(slot.promise);
    }
    promise.set_value(std::move(answer));
  }

  std::unique_ptr<proto::StreamingProxyAgent::AsyncService> grpc_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  QueueGate gate_;  // of cq_
  std::unique_ptr<grpc::Server> server_;
  std::thread thread_;  // drives cq_

  std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  ControlPeer* control_ = nullptr;
  std::vector<ApiPeer*> api_;
  std::vector<std::shared_ptr<void>> peers_;  // every peer of either kind, until the service stops
  std::vector<std::unique_ptr<Slot>> slots_;  // one per worker, fixed for the run
};

struct WayResult {
  std::size_t done = 0;
  std::size_t failed = 0;
  std::size_t mismatched = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // of the whole process: agent, simulated miner and stand-in service
  std::vector<double> latenciesMS;

  void add(const WayResult& round) {
    done += round.done;
    failed += round.failed;
    mismatched += round.mismatched;
    seconds += round.seconds;
    cpuSeconds += round.cpuSeconds;
    latenciesMS.insert(latenciesMS.end(), round.latenciesMS.begin(), round.latenciesMS.end());
  }

  [[nodiscard]] double throughput() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
  [[nodiscard]] double cpuMicrosPerRequest() const { return done > 0 ? cpuSeconds * 1e6 / static_cast<double>(done) : 0; }
};

// One way's figures in one repetition, with its ratios to the direct way of that repetition.
struct WaySummary {
  std::size_t done = 0, failed = 0, mismatched = 0;
  double throughput = 0, p50 = 0, p99 = 0, cpuMicros = 0;
  double tputRatio = 0, p50Ratio = 0, p99Ratio = 0;

  void compareWith(const WaySummary& direct) {
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    tputRatio = ratio(throughput, direct.throughput);
    p50Ratio = ratio(p50, direct.p50);
    p99Ratio = ratio(p99, direct.p99);
  }
};

// A way's figures without the ratios; its latencies are sorted once for both percentiles.
WaySummary summarise(const WayResult& way) {
  auto sorted = way.latenciesMS;
  std::sort(sorted.begin(), sorted.end());
  const auto percentile = [&](double p) {
    if (sorted.empty()) return 0.0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
  };
  return {.done = way.done,
          .failed = way.failed,
          .mismatched = way.mismatched,
          .throughput = way.throughput(),
          .p50 = percentile(0.5),
          .p99 = percentile(0.99),
          .cpuMicros = way.cpuMicrosPerRequest()};
}

// The middle value; the mean of the two middle ones for an even count.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// CPU time used so far by every thread of the process.
double processCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Runs `one` count times with inFlight workers; one(worker) returns the body or nullopt on failure.
// The clock runs from the moment every worker is ready, so starting threads is not measured.
template <typename One>
WayResult runWay(std::size_t count, unsigned inFlight, const std::string& expected, One one) {
  WayResult result;
  std::mutex mu;
  std::atomic<std::size_t> next{0};
  std::latch ready(inFlight);
  std::latch go(1);
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < inFlight; ++w) {
    workers.emplace_back([&, w] {
      std::vector<double> mine;
      std::size_t failed = 0, mismatched = 0;
      ready.count_down();
      go.wait();
      const auto stopAt = Clock::now() + kRunLimit;
      for (std::size_t i = next++; i < count && Clock::now() < stopAt; i = next++) {
        const auto t0 = Clock::now();
        auto body = one(w);
        const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!body) {
          ++failed;
          continue;
        }
        if (*body != expected) ++mismatched;
        mine.push_back(ms);
      }
      std::lock_guard lock(mu);
      result.latenciesMS.insert(result.latenciesMS.end(), mine.begin(), mine.end());
      result.failed += failed;
      result.mismatched += mismatched;
    });
  }
  ready.wait();
  const double cpuAtStart = processCpuSeconds();
  const auto start = Clock::now();
  go.count_down();
  for (auto& t : workers) t.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpuSeconds = processCpuSeconds() - cpuAtStart;
  result.done = result.latenciesMS.size();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 16000;
  const unsigned inFlight = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 64;
  const std::size_t repetitions = std::max<std::size_t>(1, argc > 3 ? std::stoul(argv[3]) : 5);
  const std::string only = argc > 4 ? argv[4] : "";  // profiling aid: measure only these ways

  fakes::MinerFarm farm(fakes::MinerFarm::Options{.port = 0});
  auto miner = farm.addRange(
      fakes::RangeSpec{.first = "127.41.0.1", .count = 1, .mix = {.supported = 0, .managed = 1}, .agentKey = cloudtest::kAgentKey}).at(0);
  net::HttpClient http;

  RelayService service(inFlight);
  const auto listening = service.listen();
  if (!listening) {
    std::fprintf(stderr, "cannot start the relay service on a plaintext loopback port\n");
    return 2;
  }
  const std::string addr = *listening;

  cloudtest::FarmGateway gateway(farm, http);
  // Options named rather than defaulted: g++ 12 at -O2 takes the defaulted argument's contexts
  // for uninitialised.
  cloud::StreamManagerOptions managerOptions;
  auto manager = cloud::StreamManager::NewStreamManager(addr, "bench-node", cloud::buildGrpcDialOptions(addr),
                                                        cloud::StreamManagerDeps{{&gateway, {}}, [] { return ""; }},
                                                        std::move(managerOptions));
  if (!service.waitForStreams(3, 20s)) {
    std::fprintf(stderr, "the agent's streams did not come up\n");
    return 2;
  }

  net::HttpRequest probe;
  probe.url = miner.url(kSummaryPath);
  probe.headers.emplace_back("X-API-KEY", cloudtest::kAgentKey);
  auto reference = http.send(probe);
  if (!reference || reference->status != 200) {
    std::fprintf(stderr, "the simulated miner does not answer: %s\n",
                 reference ? fmt::format("HTTP {}", reference->status).c_str() : reference.error().message.c_str());
    return 2;
  }
  const std::string expected = reference->body;

  auto direct = [&](unsigned) -> std::optional<std::string> {
    net::HttpRequest request;
    request.url = miner.url(kSummaryPath);
    request.headers.emplace_back("X-API-KEY", cloudtest::kAgentKey);
    auto r = http.send(std::move(request));
    if (!r || r->status != 200) return std::nullopt;
    return std::move(r->body);
  };
  auto relayed = [&](bool viaControl) {
    return [&, viaControl](unsigned worker) -> std::optional<std::string> {
      auto answer = service.request(viaControl, worker, miner.mac);
      if (!answer || answer->status != 200) return std::nullopt;
      return std::move(answer->body);
    };
  };

  // A short warm-up of every way so connections and threads exist before measuring.
  runWay(200, inFlight, expected, direct);
  runWay(200, inFlight, expected, relayed(true));
  runWay(200, inFlight, expected, relayed(false));

  const std::vector<std::string> names{"direct", "control", "api"};
  const auto wanted = [&](const std::string& way) {
    return only.empty() || ("," + only + ",").find("," + way + ",") != std::string::npos;
  };
  std::vector<std::vector<WaySummary>> runs;  // [repetition][way]
  for (std::size_t rep = 0; rep < repetitions; ++rep) {
    // The ways take turns in rounds, so a change in the machine's load during the repetition
    // weighs on all of them alike instead of on whichever way ran at that moment.
    std::vector<WayResult> results(names.size());
    const std::size_t perRound = std::max<std::size_t>(1, count / kRounds);
    for (std::size_t done = 0; done < count; done += perRound) {
      const std::size_t n = std::min(perRound, count - done);
      if (wanted(names[0])) results[0].add(runWay(n, inFlight, expected, direct));
      if (wanted(names[1])) results[1].add(runWay(n, inFlight, expected, relayed(true)));
      if (wanted(names[2])) results[2].add(runWay(n, inFlight, expected, relayed(false)));
    }
    std::vector<WaySummary> summaries;
    for (const auto& r : results) summaries.push_back(summarise(r));
    for (auto& summary : summaries) summary.compareWith(summaries[0]);
    runs.push_back(std::move(summaries));
  }

  std::printf("%zu requests per way in each of %zu repetitions, %u in flight, body %zu bytes\n\n", count,
              repetitions, inFlight, expected.size());
  std::printf("%-10s", "repetition");
  for (std::size_t w = 1; w < names.size(); ++w) std::printf(" %12s %7s", (names[w] + " tput").c_str(), "p50");
  std::printf("\n");
  for (std::size_t rep = 0; rep < runs.size(); ++rep) {
    std::printf("%-10zu", rep + 1);
    for (std::size_t w = 1; w < names.size(); ++w) {
      std::printf(" %11.2fx %6.2fx", runs[rep][w].tputRatio, runs[rep][w].p50Ratio);
    }
    std::printf("\n");
  }

  std::printf("\nmedians over the repetitions (done, failed and mismatch are totals):\n");
  std::printf("%-8s %8s %9s %9s %9s %10s %8s %8s %11s %7s %9s\n", "way", "done", "req/s", "p50 ms", "p99 ms",
              "tput/dir", "p50/dir", "p99/dir", "cpu us/req", "failed", "mismatch");
  const char* smoke = std::getenv("BENCH_SMOKE");
  const bool judgeTimes = !smoke || !*smoke || std::string_view(smoke) == "0";
  bool complete = true;  // every request answered, every body identical, no way cut short
  bool fastEnough = true;
  for (std::size_t w = 0; w < names.size(); ++w) {
    const auto med = [&](double WaySummary::*field) {
      std::vector<double> values;
      for (const auto& run : runs) values.push_back(run[w].*field);
      return median(values);
    };
    std::size_t done = 0, failed = 0, mismatched = 0;
    for (const auto& run : runs) {
      done += run[w].done;
      failed += run[w].failed;
      mismatched += run[w].mismatched;
    }
    const double tputRatio = med(&WaySummary::tputRatio);
    const double p50Ratio = med(&WaySummary::p50Ratio);
    std::printf("%-8s %8zu %9.0f %9.2f %9.2f %9.2fx %7.2fx %7.2fx %11.0f %7zu %9zu\n", names[w].c_str(), done,
                med(&WaySummary::throughput), med(&WaySummary::p50), med(&WaySummary::p99), tputRatio, p50Ratio,
                med(&WaySummary::p99Ratio), med(&WaySummary::cpuMicros), failed, mismatched);
    complete = complete && failed == 0 && mismatched == 0 && done == count * repetitions;  // none cut short
    if (w > 0) fastEnough = fastEnough && p50Ratio <= 2.0 && tputRatio >= 0.5;
  }
  const bool ok = complete && (fastEnough || !judgeTimes);
  std::printf("\ngoals (relayed p50 <= 2x direct, throughput >= 50%% of direct, identical bodies): %s%s\n",
              complete && fastEnough ? "met" : "MISSED",
              complete && !fastEnough && !judgeTimes ? " (times not judged in a smoke run)" : "");

  manager->Shutdown();
  return ok ? 0 : 1;
}
