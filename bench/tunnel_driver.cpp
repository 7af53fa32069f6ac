// Tunnel benchmark: the same GET of a simulated miner's summary, 64 in flight, made three ways
// in one run:
//   direct   the agent's HTTP client straight to the miner
//   control  relayed by the agent through its Control stream
//   api      relayed by the agent through its three API streams (requests spread over them)
// The relayed ways use the agent's real stream manager against a lean service written here
// (it only matches answers to requests, so it measures the agent rather than a recorder).
// Prints throughput and p50/p99 latency with their ratios to direct, checks that every relayed
// body is byte-identical to the miner's, and exits 1 when a goal is missed.
//
// Usage: tunnel_driver [requests per way, default 4000] [in flight, default 64] [direct|control|api]
// (the last one measures only that way, for profiling)
// Everything listens on 127.0.0.0/8.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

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
// request that waits for it. Each stream reads on its handler's thread; a worker with a request
// writes it itself, together with whatever other workers queued meanwhile, so no write waits for
// another thread and the service adds as little as possible to what is measured.
class RelayService final : public proto::StreamingProxyAgent::Service {
 public:
  struct Answer {
    int status = 0;
    std::string body;
  };

  grpc::Status EstablishConnection(grpc::ServerContext*,
                                   grpc::ServerReaderWriter<proto::OVRAMessage, proto::AgentMessage>* stream) override {
    ControlPeer peer(stream);
    attachControl(&peer);
    proto::AgentMessage in;
    while (stream->Read(&in)) received(&peer, in);
    detach(&peer);
    return grpc::Status::OK;
  }

  grpc::Status EstablishAPIStream(grpc::ServerContext*,
                                  grpc::ServerReaderWriter<proto::APIMessage, proto::APIMessage>* stream) override {
    ApiPeer peer(stream);
    proto::APIMessage in;
    while (stream->Read(&in)) received(&peer, in);
    detach(&peer);
    return grpc::Status::OK;
  }

  bool waitForStreams(std::size_t apiStreams, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return control_ && api_.size() >= apiStreams; });
  }

  explicit RelayService(unsigned workers) {
    for (unsigned w = 0; w < workers; ++w) slots_.push_back(std::make_unique<Slot>());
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
  // One stream of the agent, for the workers that write on it. Streams live for the whole
  // run, so a pointer taken under mu_ stays valid while a worker writes.
  template <typename Out, typename In>
  class Peer {
   public:
    explicit Peer(grpc::ServerReaderWriter<Out, In>* stream) : stream_(stream) {}

    // Whoever finds no writer at work writes everything queued until the queue is empty.
    bool send(Out message) {
      std::unique_lock lock(mu_);
      if (broken_) return false;
      queue_.push_back(std::move(message));
      if (writing_) return true;
      writing_ = true;
      while (!queue_.empty() && !broken_) {
        std::deque<Out> batch;
        batch.swap(queue_);
        lock.unlock();
        bool ok = true;
        for (std::size_t i = 0; i < batch.size() && ok; ++i) {
          grpc::WriteOptions options;
          if (i + 1 < batch.size()) options.set_buffer_hint();  // the rest follows at once
          ok = stream_->Write(batch[i], options);
        }
        lock.lock();
        if (!ok) broken_ = true;
      }
      writing_ = false;
      return !broken_;
    }

    std::string streamId;

   private:
    grpc::ServerReaderWriter<Out, In>* const stream_;
    std::mutex mu_;  // guards the queue and the flags
    std::deque<Out> queue_;
    bool writing_ = false;
    bool broken_ = false;
  };
  using ControlPeer = Peer<proto::OVRAMessage, proto::AgentMessage>;
  using ApiPeer = Peer<proto::APIMessage, proto::APIMessage>;

  void attachControl(ControlPeer* peer) {
    std::lock_guard lock(mu_);
    control_ = peer;
    changed_.notify_all();
  }

  void received(ControlPeer*, const proto::AgentMessage& in) {
    if (!in.has_http_response()) return;
    const auto& r = in.http_response();
    fulfil(r.request_id(), {r.http_response().status_code(), r.http_response().body()});
  }

  void received(ApiPeer* peer, const proto::APIMessage& in) {
    if (in.has_http_request() && in.http_request().method() == "REGISTER") {
      std::lock_guard lock(mu_);
      peer->streamId = in.stream_id();
      api_.push_back(peer);
      changed_.notify_all();
    } else if (in.has_http_response()) {
      fulfil(in.request_id(), {in.http_response().status_code(), in.http_response().body()});
    }
  }

  void detach(ControlPeer* peer) {
    std::lock_guard lock(mu_);
    if (control_ == peer) control_ = nullptr;
  }

  void detach(ApiPeer* peer) {
    std::lock_guard lock(mu_);
    std::erase(api_, peer);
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

  std::mutex mu_;
  std::condition_variable changed_;
  ControlPeer* control_ = nullptr;
  std::vector<ApiPeer*> api_;
  std::vector<std::unique_ptr<Slot>> slots_;  // one per worker, fixed for the run
};

struct WayResult {
  std::string name;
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
  [[nodiscard]] double percentile(double p) const {
    if (latenciesMS.empty()) return 0;
    auto sorted = latenciesMS;
    std::sort(sorted.begin(), sorted.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
  }
};

// CPU time used so far by every thread of the process.
double processCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Runs `one` count times with inFlight workers; one(worker) returns the body or nullopt on failure.
// The clock runs from the moment every worker is ready, so starting threads is not measured.
template <typename One>
WayResult runWay(std::string name, std::size_t count, unsigned inFlight, const std::string& expected, One one) {
  WayResult result{.name = std::move(name)};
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
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 4000;
  const unsigned inFlight = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 64;
  const std::string only = argc > 3 ? argv[3] : "";  // profiling aid: measure only this way

  fakes::MinerFarm farm(fakes::MinerFarm::Options{.port = 0});
  auto miner = farm.addRange(
      fakes::RangeSpec{.first = "127.41.0.1", .count = 1, .mix = {.supported = 0, .managed = 1}, .agentKey = cloudtest::kAgentKey}).at(0);
  net::HttpClient http;

  RelayService service(inFlight);
  // The agent dials TLS to any address containing ":443", so an ephemeral port such as 44395
  // would make this plaintext service unreachable: such a port is given back and another taken.
  std::unique_ptr<grpc::Server> server;
  std::string addr;
  for (int attempt = 0; attempt < 20 && !server; ++attempt) {
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    builder.SetMaxReceiveMessageSize(64 << 20);
    server = builder.BuildAndStart();
    if (!server || port == 0) {
      server.reset();
      break;
    }
    addr = fmt::format("127.0.0.1:{}", port);
    if (cloud::buildGrpcDialOptions(addr).tls) {
      server->Shutdown();
      server.reset();
    }
  }
  if (!server) {
    std::fprintf(stderr, "cannot start the relay service on a plaintext loopback port\n");
    return 2;
  }

  cloudtest::FarmGateway gateway(farm, http);
  auto manager = cloud::StreamManager::NewStreamManager(
      addr, "bench-node", cloud::buildGrpcDialOptions(addr), cloud::StreamManagerDeps{{&gateway, {}}, [] { return ""; }});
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
  runWay("warm-up", 200, inFlight, expected, direct);
  runWay("warm-up", 200, inFlight, expected, relayed(true));
  runWay("warm-up", 200, inFlight, expected, relayed(false));

  // The ways take turns in rounds, so a change in the machine's load during the run (it is
  // shared) weighs on all of them alike instead of on whichever way ran at that moment.
  std::vector<WayResult> results{{.name = "direct"}, {.name = "control"}, {.name = "api"}};
  const auto wanted = [&](const WayResult& way) { return only.empty() || only == way.name; };
  const std::size_t perRound = std::max<std::size_t>(1, count / kRounds);
  for (std::size_t done = 0; done < count; done += perRound) {
    const std::size_t n = std::min(perRound, count - done);
    if (wanted(results[0])) results[0].add(runWay("direct", n, inFlight, expected, direct));
    if (wanted(results[1])) results[1].add(runWay("control", n, inFlight, expected, relayed(true)));
    if (wanted(results[2])) results[2].add(runWay("api", n, inFlight, expected, relayed(false)));
  }

  const auto& base = results[0];
  std::printf("%zu requests per way, %u in flight, body %zu bytes\n\n", count, inFlight, expected.size());
  std::printf("%-8s %8s %9s %9s %9s %10s %8s %8s %11s %7s %9s\n", "way", "done", "req/s", "p50 ms", "p99 ms",
              "tput/dir", "p50/dir", "p99/dir", "cpu us/req", "failed", "mismatch");
  bool ok = base.failed == 0 && base.mismatched == 0;
  for (const auto& r : results) {
    const double tputRatio = base.throughput() > 0 ? r.throughput() / base.throughput() : 0;
    const double p50Ratio = base.percentile(0.5) > 0 ? r.percentile(0.5) / base.percentile(0.5) : 0;
    const double p99Ratio = base.percentile(0.99) > 0 ? r.percentile(0.99) / base.percentile(0.99) : 0;
    std::printf("%-8s %8zu %9.0f %9.2f %9.2f %9.2fx %7.2fx %7.2fx %11.0f %7zu %9zu\n", r.name.c_str(), r.done,
                r.throughput(), r.percentile(0.5), r.percentile(0.99), tputRatio, p50Ratio, p99Ratio,
                r.cpuMicrosPerRequest(), r.failed, r.mismatched);
    if (&r != &base) ok = ok && r.failed == 0 && r.mismatched == 0 && p50Ratio <= 2.0 && tputRatio >= 0.5;
  }
  std::printf("\ngoals (relayed p50 <= 2x direct, throughput >= 50%% of direct, identical bodies): %s\n",
              ok ? "met" : "MISSED");

  manager->Shutdown();
  server->Shutdown(std::chrono::system_clock::now() + 2s);
  return ok ? 0 : 1;
}
