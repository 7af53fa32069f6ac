#include "telemetry/stats_collector.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/duration.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/periodic_task.h"
#include "core/result.h"
#include "core/settings.h"
#include "core/strings.h"
#include "miners/asic_service.h"
#include "net/http_client.h"
#include "telemetry/json_check.h"
#include "telemetry/upload_body.h"

namespace talvane::telemetry {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kInfoPath = "/api/v1/info";
constexpr std::string_view kSummaryPath = "/api/v1/summary";
constexpr std::string_view kFactoryInfoPath = "/api/v1/chains/factory-info";
constexpr std::string_view kMetricsPath = "/api/v1/metrics?time_slice=86400&step=60";
constexpr std::string_view kPerfSummaryPath = "/api/v1/perf-summary";
constexpr std::string_view kKeysPath = "/api/v1/apikeys";
constexpr std::string_view kUnlockPath = "/api/v1/unlock";
constexpr std::string_view kUploadPath = "/api/stat_exec_batch";
// Collectors cut off at the deadline are cancelled; their last callbacks come back at once.
constexpr auto kCancelDrainLimit = 5s;
// A day of one-minute metrics is about 100 KB; a device sending far more is not answering as a
// miner, and thousands of miners at once must not make the agent hold it.
constexpr std::size_t kDocumentLimit = 32u << 20;

// How a miner is asked and what becomes of it.
enum class Mode {
  Managed,       // the cycle's managed set: key check, key on every request, perf-summary fallbacks
  ViewOnly,      // the cycle's view-only set: no key, reported only with an unsupported build
  AfterInstall,  // right after a key install: the new key, no key check and no fallbacks
};

struct Credentials {
  std::string key;     // sent as x-api-key when non-empty
  std::string bearer;  // sent as "Authorization: Bearer ..." instead, when non-empty
};

struct Outcome {
  enum class Kind { Collected, KeyRejected, Failed, Unsupported, NotReported, Cancelled };
  Kind kind = Kind::Failed;
  MinerDocuments documents;
  std::string error;
};

}  // namespace

// State every collection of this collector shares; miner chains hold it while they run.
struct StatsCollector::Shared {
  miners::ASICService& miners;
  net::HttpClient& http;
  StatsCollectorOptions options;

  struct Token {
    std::string token;
    Clock::time_point expires;
  };
  std::mutex tokensMu;
  std::unordered_map<std::string, Token> unlockTokens;
  std::unordered_map<std::string, Clock::time_point> unlockFailUntil;

  mutable std::mutex statsMu;
  TelemetryStats stats;

  Shared(miners::ASICService& m, net::HttpClient& h, StatsCollectorOptions o)
      : miners(m), http(h), options(std::move(o)) {}

  void countUpload(bool managedList, std::size_t bytes, bool failed) {
    std::lock_guard lock(statsMu);
    auto& list = managedList ? stats.managed : stats.viewOnly;
    list.bytes += bytes;
    if (failed) ++list.failures;
  }

  // A cached unlock token for the address, or a fresh one from an unlock (unless a failed
  // unlock of the address is still cooling down).
  void bearerToken(const Context& ctx, const std::string& ip, bool forced,
                   std::function<void(Result<std::string>)> done) {
    const auto now = options.clock->now();
    {
      std::lock_guard lock(tokensMu);
      if (!forced) {
        if (const auto it = unlockTokens.find(ip); it != unlockTokens.end() && it->second.expires > now) {
          std::string token = it->second.token;
          done(std::move(token));
          return;
        }
      }
      if (const auto it = unlockFailUntil.find(ip); it != unlockFailUntil.end() && it->second > now) {
        done(failf("unlock on cooldown for {}", ip));
        return;
      }
    }
    unlock(ctx, ip, [this, ip, done = std::move(done)](Result<std::string> token) mutable {
      const auto at = options.clock->now();
      {
        std::lock_guard lock(tokensMu);
        if (!token) {
          if (token.error().kind != ErrorKind::Cancelled) unlockFailUntil[ip] = at + options.unlockCooldown;
        } else {
          unlockTokens[ip] = Token{*token, at + options.tokenLifetime};
          unlockFailUntil.erase(ip);
        }
      }
      done(std::move(token));
    });
  }

  // Logs in with the miner's web password; the answer carries the token.
  void unlock(const Context& ctx, const std::string& ip, std::function<void(Result<std::string>)> done) {
    net::HttpRequest request = miners.minerRequest("POST", ip, std::string(kUnlockPath));
    request.context = ctx;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = jsonText(nlohmann::json{{"pw", miners.settings().GetASICPassword()}});
    miners.startToMiner(std::move(request), [done = std::move(done)](net::HttpResult result) {
      if (!result) {
        Error error{result.error().message};
        if (result.error().kind == net::HttpErrorKind::Cancelled) error.kind = ErrorKind::Cancelled;
        done(tl::unexpected(error.wrap("connection failed")));
        return;
      }
      switch (result->status) {
        case 200: break;
        case 401: done(failf("unlock failed with status {} (unauthorized)", result->status)); return;
        case 403:
          done(failf("unlock failed with status {} (incorrect password or ASIC is locked)", result->status));
          return;
        default: done(failf("unlock failed with status {}", result->status)); return;
      }
      // The parser's own message quotes the body, which holds the token: only the offset is kept.
      const auto doc = nlohmann::json::parse(result->body, nullptr, false);
      if (doc.is_discarded()) {
        done(fail("cannot decode unlock answer: invalid JSON"));
      } else if (doc.is_object() && doc.contains("token") && doc["token"].is_string()) {
        done(doc["token"].get<std::string>());
      } else if (doc.is_null() || (doc.is_object() && (!doc.contains("token") || doc["token"].is_null()))) {
        done(std::string());
      } else {
        done(fail("cannot decode unlock answer: token is not a string"));
      }
    });
  }
};

namespace {

using Shared = StatsCollector::Shared;

// One miner's chain of requests. Every step starts the next from the HTTP engine's callback;
// `done` is called exactly once, on the engine thread (or on the caller's thread when the first
// request cannot start).
class MinerChain : public std::enable_shared_from_this<MinerChain> {
 public:
  using Done = std::function<void(Outcome)>;

  MinerChain(std::shared_ptr<Shared> shared, Context ctx, Mode mode, std::string ip, std::string key, Done done)
      : shared_(std::move(shared)),
        ctx_(std::move(ctx)),
        mode_(mode),
        ip_(std::move(ip)),
        key_(std::move(key)),
        done_(std::move(done)) {}

  void start() {
    if (mode_ == Mode::Managed) {
      checkKey();
    } else {
      getInfo();
    }
  }

 private:
  using BodyStep = std::function<void(Result<std::string>)>;

  [[nodiscard]] Credentials withKey() const { return Credentials{.key = key_, .bearer = {}}; }

  // GET of a JSON document: status 200 and a body that is one JSON value, or an error.
  void getDocument(std::string_view path, const Credentials& credentials, BodyStep next) {
    net::HttpRequest request = shared_->miners.minerRequest("GET", ip_, std::string(path));
    request.context = ctx_;
    request.profile.maxBodyBytes = kDocumentLimit;
    if (!credentials.bearer.empty()) {
      request.headers.emplace_back("Authorization", "Bearer " + credentials.bearer);
    } else if (!credentials.key.empty()) {
      request.headers.emplace_back("x-api-key", credentials.key);
    }
    shared_->miners.startToMiner(std::move(request), [next = std::move(next)](net::HttpResult result) {
      if (!result) {
        Error error{result.error().message};
        if (result.error().kind == net::HttpErrorKind::Cancelled) error.kind = ErrorKind::Cancelled;
        next(tl::unexpected(std::move(error)));
        return;
      }
      if (result->status != 200) {
        next(failf("endpoint returned status {}", result->status));
        return;
      }
      if (const auto fault = jsonFault(result->body)) {
        next(failf("endpoint returned invalid JSON (at byte {} of {})", *fault, result->body.size()));
        return;
      }
      next(std::move(result->body));
    });
  }

  bool cancelled() const { return ctx_.cancelled(); }

  void finish(Outcome::Kind kind, std::string error = {}) {
    Outcome outcome;
    outcome.kind = cancelled() ? Outcome::Kind::Cancelled : kind;
    outcome.error = std::move(error);
    if (outcome.kind == Outcome::Kind::Collected) outcome.documents = std::move(documents_);
    Done done = std::move(done_);
    done(std::move(outcome));
  }

  // Managed miners first show that they still accept the agent's key.
  void checkKey() {
    net::HttpRequest request = shared_->miners.minerRequest("GET", ip_, std::string(kKeysPath));
    request.context = ctx_;
    request.headers.emplace_back("X-API-KEY", key_);
    request.onData = [](std::string_view) { return true; };  // only the status counts
    shared_->miners.startToMiner(std::move(request), [self = shared_from_this()](net::HttpResult result) {
      if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
      if (!result || result->status != 200) return self->finish(Outcome::Kind::KeyRejected);
      self->getInfo();
    });
  }

  void getInfo() {
    getDocument(kInfoPath, withKey(), [self = shared_from_this()](Result<std::string> body) {
      if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
      if (!body) return self->finish(Outcome::Kind::Failed, body.error().wrap("failed to get info data").message);
      self->documents_.info = std::move(*body);
      self->getSummary();
    });
  }

  void getSummary() {
    getDocument(kSummaryPath, withKey(), [self = shared_from_this()](Result<std::string> body) {
      if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
      if (!body) return self->finish(Outcome::Kind::Failed, body.error().wrap("failed to get summary data").message);
      self->documents_.summary = std::move(*body);
      self->getFactoryInfo();
    });
  }

  void getFactoryInfo() {
    getDocument(kFactoryInfoPath, withKey(), [self = shared_from_this()](Result<std::string> body) {
      if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
      if (!body) {
        return self->finish(Outcome::Kind::Failed, body.error().wrap("failed to get factory-info data").message);
      }
      self->documents_.factoryInfo = std::move(*body);
      self->getMetrics();
    });
  }

  // A failed metrics request is no failure of the miner: its metrics go up as {}.
  void getMetrics() {
    getDocument(kMetricsPath, withKey(), [self = shared_from_this()](Result<std::string> body) {
      if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
      if (body) {
        self->documents_.metrics = std::move(*body);
      } else if (self->mode_ == Mode::AfterInstall) {
        log::info("⚠️ Failed to get metrics data from {}: {}", self->ip_, body.error().message);
      }
      self->getPerfSummary();
    });
  }

  // The performance summary may need more than the key: a try without any credentials, then
  // a bearer token from an unlock. Failing all of them only leaves the field out.
  void getPerfSummary() {
    getDocument(kPerfSummaryPath, withKey(), [self = shared_from_this()](Result<std::string> body) {
      if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
      if (body) return self->gotPerfSummary(std::move(*body));
      if (self->mode_ == Mode::AfterInstall) {
        log::info("⚠️ Failed to get perf-summary data from {}: {}", self->ip_, body.error().message);
        return self->complete();
      }
      self->getPerfSummaryWithoutAuth();
    });
  }

  void getPerfSummaryWithoutAuth() {
    getDocument(kPerfSummaryPath, Credentials{}, [self = shared_from_this()](Result<std::string> body) {
      if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
      if (body) return self->gotPerfSummary(std::move(*body));
      self->getPerfSummaryWithToken(false);
    });
  }

  void getPerfSummaryWithToken(bool forced) {
    shared_->bearerToken(ctx_, ip_, forced, [self = shared_from_this(), forced](Result<std::string> token) {
      if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
      if (!token) return self->complete();
      self->getDocument(kPerfSummaryPath, Credentials{.key = {}, .bearer = *token},
                        [self, forced](Result<std::string> body) {
                          if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
                          if (body) return self->gotPerfSummary(std::move(*body));
                          // A cached token the miner no longer takes: unlock again, once.
                          if (!forced) return self->getPerfSummaryWithToken(true);
                          self->complete();
                        });
    });
  }

  void gotPerfSummary(std::string body) {
    documents_.perfSummary = std::move(body);
    complete();
  }

  // All five asked: the build decides whether the record is reported.
  void complete() {
    const std::string build = miners::GetBuildNameFromInfo(documents_.info);
    const bool supported = build.empty() || shared_->miners.isSupportedBuildName(build);
    if (mode_ == Mode::ViewOnly) {
      // A supported miner that is not managed is not reported; another firmware, or none named, is.
      return finish(!build.empty() && supported ? Outcome::Kind::NotReported : Outcome::Kind::Collected);
    }
    finish(supported ? Outcome::Kind::Collected : Outcome::Kind::Unsupported);
  }

  std::shared_ptr<Shared> shared_;
  Context ctx_;
  Mode mode_;
  std::string ip_;
  std::string key_;
  Done done_;
  MinerDocuments documents_;
};

struct Job {
  std::string mac;
  std::string ip;
  Mode mode;
};

// The miners of one cycle (or one key install): started a window at a time, their records
// written into the two upload bodies as they complete, until every miner is done or the batch
// is closed. A closed batch takes nothing more.
class Batch : public std::enable_shared_from_this<Batch> {
 public:
  Batch(std::shared_ptr<Shared> shared, Context ctx, std::string key, std::deque<Job> jobs, std::size_t managedCount,
        std::size_t viewOnlyCount)
      : shared_(std::move(shared)),
        ctx_(std::move(ctx)),
        key_(std::move(key)),
        jobs_(std::move(jobs)),
        total_(jobs_.size()),
        managed_(managedCount),
        viewOnly_(viewOnlyCount) {}

  void launch() {
    while (true) {
      std::optional<Job> job;
      {
        std::lock_guard lock(mu_);
        if (closed_ || jobs_.empty() || running_ >= std::max<std::size_t>(1, shared_->options.minersInFlight)) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
      }
      const std::string key = job->mode == Mode::ViewOnly ? std::string() : key_;
      auto chain = std::make_shared<MinerChain>(
          shared_, ctx_, job->mode, job->ip, key,
          [self = shared_from_this(), job = *job](Outcome outcome) { self->finished(job, std::move(outcome)); });
      chain->start();
    }
  }

  // Waits until every miner is done, the deadline (if any) has passed, or ctx is cancelled;
  // then closes the batch, cancels what still runs and waits for it to let go.
  // True when the deadline cut the collection short.
  bool wait(const std::optional<Clock::duration>& deadline) {
    std::unique_ptr<Clock::Timer> timer;
    if (deadline) {
      timer = shared_->options.clock->callAfter(*deadline, [self = shared_from_this()] {
        std::lock_guard lock(self->mu_);
        self->deadlinePassed_ = true;
        self->cv_.notify_all();
      });
    }
    const auto wake = ctx_.onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    bool timedOut = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_ == total_ || deadlinePassed_ || ctx_.cancelled(); });
      timedOut = done_ < total_ && deadlinePassed_ && !ctx_.cancelled();
      closed_ = true;
    }
    if (timer) timer->cancel();
    ctx_.cancel();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kCancelDrainLimit, [&] { return running_ == 0; });
    return timedOut;
  }

  // After wait(): the records that arrived in time.
  UploadBody takeManaged() {
    std::lock_guard lock(mu_);
    return std::move(managed_);
  }
  UploadBody takeViewOnly() {
    std::lock_guard lock(mu_);
    return std::move(viewOnly_);
  }
  [[nodiscard]] std::size_t failed() const {
    std::lock_guard lock(mu_);
    return failed_ + (total_ - std::min(total_, done_));
  }

 private:
  void finished(const Job& job, Outcome outcome) {
    bool late = false;
    {
      std::lock_guard lock(mu_);
      late = closed_;
      if (!late && outcome.kind == Outcome::Kind::Collected) {
        (job.mode == Mode::ViewOnly ? viewOnly_ : managed_).add(outcome.documents);
      }
      if (!late && outcome.kind != Outcome::Kind::Collected && outcome.kind != Outcome::Kind::NotReported) ++failed_;
      if (!late) ++done_;
    }
    if (!late) report(job, outcome);
    {
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    }
    launch();
  }

  // What a miner that delivered nothing leaves behind: a log line, and for a managed miner
  // that refused the key or runs another build, its place on the managed list.
  void report(const Job& job, const Outcome& outcome) {
    auto& miners = shared_->miners;
    switch (outcome.kind) {
      case Outcome::Kind::KeyRejected:
        log::info("API key invalid for miner {} ({}), removing from monitoring", job.mac, job.ip);
        if (miners.isManagedMAC(job.mac)) miners.RemoveManagedMAC(job.mac);
        break;
      case Outcome::Kind::Failed:
        if (job.mode != Mode::ViewOnly)
          log::info("Could not collect data from {} ({}): {}", job.mac, job.ip, outcome.error);
        break;
      case Outcome::Kind::Unsupported:
        log::info("Miner {} ({}) removed from monitoring: unsupported firmware", job.mac, job.ip);
        if (job.mode == Mode::AfterInstall || miners.isManagedMAC(job.mac)) miners.RemoveManagedMAC(job.mac);
        break;
      case Outcome::Kind::Collected:
      case Outcome::Kind::NotReported:
      case Outcome::Kind::Cancelled: break;
    }
  }

  std::shared_ptr<Shared> shared_;
  Context ctx_;
  std::string key_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  const std::size_t total_;
  std::size_t running_ = 0;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  bool closed_ = false;
  bool deadlinePassed_ = false;
  UploadBody managed_;
  UploadBody viewOnly_;
};

// POSTs one finished batch. An empty one is not sent.
Result<> sendDataToMonitoring(Shared& shared, UploadBody body, std::string_view farmHashID, const Context& ctx,
                              bool managedList) {
  if (body.empty()) return {};
  net::HttpRequest request;
  request.method = "POST";
  request.url = (shared.options.httpsBase ? shared.options.httpsBase() : std::string()) + std::string(kUploadPath);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.finish(farmHashID);
  request.profile.total = shared.options.uploadLimit;
  // The whole body goes at once; waiting for "100 Continue" would only delay it.
  request.profile.expectContinue = 0ms;
  request.profile.maxBodyBytes = 1 << 20;
  request.context = ctx;
  const std::size_t bytes = request.body.size();
  const net::HttpResult result = shared.http.send(std::move(request));
  if (!result) {
    shared.countUpload(managedList, bytes, true);
    return fail(Error{result.error().message}, "failed to send data to monitoring server");
  }
  if (result->status != 200) {
    shared.countUpload(managedList, bytes, true);
    return failf("monitoring server returned status {}: {}", result->status, result->body);
  }
  shared.countUpload(managedList, bytes, false);
  return {};
}

std::string elapsedText(Clock::duration elapsed) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return formatDuration(ms);
}

}  // namespace

StatsCollector::StatsCollector(miners::ASICService& asicService, net::HttpClient& http, StatsCollectorOptions options)
    : shared_(std::make_shared<Shared>(asicService, http, std::move(options))) {}

StatsCollector::~StatsCollector() { Stop(); }

void StatsCollector::Start() {
  if (task_) return;
  const auto& o = shared_->options;
  task_ = std::make_unique<PeriodicTask>(
      PeriodicTaskOptions{.name = "Telemetry",
                          .period = o.interval,
                          .firstDelay = o.interval,
                          .clock = o.clock,
                          .runOn = o.runOn,
                          .stopLimit = std::chrono::duration_cast<std::chrono::milliseconds>(kCancelDrainLimit * 2)},
      [this](const Context& ctx) { collectAndSendData(ctx); });
  task_->start();
}

void StatsCollector::Stop() {
  if (task_) task_->stop();
}

void StatsCollector::collectAndSendData(const Context& ctx) {
  Shared& shared = *shared_;
  const auto started = shared.options.clock->now();
  const std::string key = shared.miners.settings().GetConfig().ApiKey;
  if (key.empty()) return;  // no telemetry at all without the agent's key
  const auto managed = shared.miners.GetASICsForStatsCollection();
  const auto viewOnly = shared.miners.GetMonitorOnlyASICs();
  if (managed.empty() && viewOnly.empty()) return;

  std::deque<Job> jobs;
  for (const auto& [mac, ip] : managed) jobs.push_back(Job{mac, ip, Mode::Managed});
  for (const auto& [mac, ip] : viewOnly) jobs.push_back(Job{mac, ip, Mode::ViewOnly});
  auto batch =
      std::make_shared<Batch>(shared_, ctx.withCancel(), key, std::move(jobs), managed.size(), viewOnly.size());
  batch->launch();
  if (batch->wait(shared.options.deadline)) {
    log::info("Telemetry collection timed out after {}", formatDuration(shared.options.deadline));
  }
  UploadBody managedBody = batch->takeManaged();
  UploadBody viewOnlyBody = batch->takeViewOnly();
  const std::size_t collected = managedBody.miners() + viewOnlyBody.miners();
  const std::size_t failed = batch->failed();
  batch.reset();
  const std::string elapsed = elapsedText(shared.options.clock->now() - started);

  if (!ctx.cancelled()) {
    if (!managedBody.empty()) {
      const std::size_t count = managedBody.miners();
      if (auto sent = sendDataToMonitoring(shared, std::move(managedBody), "", ctx, true); !sent) {
        log::info("Failed to send managed telemetry to monitoring: {}", sent.error().message);
      } else {
        log::info("Managed telemetry sent: {} miner(s) in {}", count, elapsed);
      }
    }
    if (!viewOnlyBody.empty()) {
      const std::size_t count = viewOnlyBody.miners();
      if (auto sent = sendDataToMonitoring(shared, std::move(viewOnlyBody), "", ctx, false); !sent) {
        log::info("Failed to send view-only telemetry to monitoring: {}", sent.error().message);
      } else {
        log::info("View-only telemetry sent: {} miner(s) in {}", count, elapsed);
      }
    }
  }

  const std::chrono::duration<double> cycle = shared.options.clock->now() - started;
  std::lock_guard lock(shared.statsMu);
  ++shared.stats.cycles;
  shared.stats.lastCollected = collected;
  shared.stats.lastFailed = failed;
  shared.stats.lastCycleSeconds = cycle.count();
}

void StatsCollector::sendASICsDataToMonitoring(const std::vector<std::string>& macs, const std::string& farmHashID,
                                               const std::string& key) {
  if (macs.empty()) return;
  Shared& shared = *shared_;
  log::info("Collecting data from {} miner(s)...", macs.size());
  std::deque<Job> jobs;
  for (const auto& mac : macs) {
    std::string ip = shared.miners.GetIPByMAC(mac);
    if (!ip.empty()) jobs.push_back(Job{mac, std::move(ip), Mode::AfterInstall});
  }
  if (jobs.empty()) return;
  const std::size_t count = jobs.size();
  auto batch = std::make_shared<Batch>(shared_, Context::background().withCancel(), key, std::move(jobs), count, 0);
  batch->launch();
  batch->wait(std::nullopt);
  UploadBody body = batch->takeManaged();
  batch.reset();
  if (body.empty()) return;
  const std::size_t sentCount = body.miners();
  if (auto sent = sendDataToMonitoring(shared, std::move(body), farmHashID, Context::background(), true); !sent) {
    log::info("Failed to send data to monitoring: {}", sent.error().message);
  } else {
    log::info("Sent data for {} miner(s) to monitoring", sentCount);
  }
}

TelemetryStats StatsCollector::stats() const {
  std::lock_guard lock(shared_->statsMu);
  return shared_->stats;
}

}  // namespace talvane::telemetry
