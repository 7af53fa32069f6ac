#include "telemetry/stats_collector.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/chrono.h>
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
constexpr std::size_t kDocumentLimit = miners::kMinerDocumentLimit;
// What closes a body ("]}"); a farm id, when there is one, adds its own few bytes.
constexpr std::size_t kBodyCloseBytes = 2;
// Before a cycle has timed any miner: six requests at a LAN miner's few hundred milliseconds.
constexpr std::chrono::duration<double> kFirstMinerGuess{2.0};
// A small farm still asks this many at once, so a few switched-off miners cannot hold it up.
constexpr std::size_t kMinInFlight = 32;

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

  // What the last cycles tell the next one and the miner table: for each miner of the last
  // cycle the cycle in which it last answered (its place in the next order), when its
  // documents last reached the service and why the last cycle got nothing from it; and how
  // long a miner took on average.
  struct MinerTrack {
    std::uint64_t answeredCycle = 0;  // 0: never
    std::optional<std::chrono::system_clock::time_point> deliveredAt;
    std::string error;
  };
  std::mutex trackMu;
  std::uint64_t cycleNumber = 0;
  std::unordered_map<std::string, MinerTrack> track;
  double meanMinerSeconds = 0;

  Shared(miners::ASICService& m, net::HttpClient& h, StatsCollectorOptions o)
      : miners(m), http(h), options(std::move(o)) {}

  void countUploadBytes(bool managedList, std::size_t bytes) {
    std::lock_guard lock(statsMu);
    (managedList ? stats.managed : stats.viewOnly).bytes += bytes;
  }
  void countUploadFailure(bool managedList) {
    std::lock_guard lock(statsMu);
    ++(managedList ? stats.managed : stats.viewOnly).failures;
  }

  // Miners asked at once (trackMu held): enough to read the farm in half the deadline at the
  // pace of the last cycle, never more than the in-flight memory holds, never more than the farm.
  [[nodiscard]] std::size_t inFlightFor(std::size_t miners) const {
    if (options.minersInFlight > 0) return options.minersInFlight;
    const std::size_t memoryCap = std::max<std::size_t>(1, options.inFlightBytes / UploadBody::kRecordEstimate);
    const double perMiner = meanMinerSeconds > 0 ? meanMinerSeconds : kFirstMinerGuess.count();
    const double window = std::max(1.0, std::chrono::duration<double>(options.deadline).count() / 2);
    const auto need = static_cast<std::size_t>(std::ceil(static_cast<double>(miners) * perMiner / window));
    return std::max<std::size_t>(1, std::min({std::max(need, kMinInFlight), memoryCap, miners}));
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

  // Managed miners first show that they still accept the agent's key. Only a miner that
  // answers can refuse it: one that is busy (a firmware upload and a relayed request take both
  // of its connections) or switched off merely fails this cycle and stays on the managed list.
  void checkKey() {
    net::HttpRequest request = shared_->miners.minerRequest("GET", ip_, std::string(kKeysPath));
    request.context = ctx_;
    request.headers.emplace_back("X-API-KEY", key_);
    request.onData = [](std::string_view) { return true; };  // only the status counts
    shared_->miners.startToMiner(std::move(request), [self = shared_from_this()](net::HttpResult result) {
      if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
      if (!result) {
        return self->finish(Outcome::Kind::Failed,
                            Error{result.error().message}.wrap("failed to check the API key").message);
      }
      if (result->status != 200) return self->finish(Outcome::Kind::KeyRejected);
      self->getInfo();
    });
  }

  void getInfo() {
    getDocument(kInfoPath, withKey(), [self = shared_from_this()](Result<std::string> body) {
      if (self->cancelled()) return self->finish(Outcome::Kind::Cancelled);
      if (!body) return self->finish(Outcome::Kind::Failed, body.error().wrap("failed to get info data").message);
      self->documents_.info = std::move(*body);
      // A supported miner that is not managed is not reported: its other documents are not asked.
      if (self->mode_ == Mode::ViewOnly && self->supportedBuild()) return self->finish(Outcome::Kind::NotReported);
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
      // The farm's miner password goes only to a miner that names a build the agent manages;
      // any other device that asks for credentials simply goes without its performance summary.
      if (self->mode_ != Mode::Managed || !self->supportedBuild()) return self->complete();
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

  // The info document names a build the agent supports (an unnamed build is not one).
  [[nodiscard]] bool supportedBuild() const {
    const std::string build = miners::GetBuildNameFromInfo(documents_.info);
    return !build.empty() && shared_->miners.isSupportedBuildName(build);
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

// A full upload body and the miners whose records it holds.
struct ReadyBody {
  bool managedList = true;
  UploadBody body;
  std::vector<std::string> macs;
};

// The miners of one cycle (or one key install): started a window at a time, their records
// written into an upload body per list as they complete. A body that reaches the batch size is
// handed to the caller to send while collection goes on; while one waits to be sent no more
// miners are started, so memory holds the miners in flight and two batches, not the farm.
// Once closed (all done, the deadline, cancellation) the batch takes nothing more.
class Batch : public std::enable_shared_from_this<Batch> {
 public:
  Batch(std::shared_ptr<Shared> shared, Context ctx, std::string key, std::deque<Job> jobs, std::size_t inFlight)
      : shared_(std::move(shared)),
        ctx_(std::move(ctx)),
        key_(std::move(key)),
        jobs_(std::move(jobs)),
        total_(jobs_.size()),
        inFlight_(std::max<std::size_t>(1, inFlight)),
        perBody_(std::max<std::size_t>(1, shared_->options.uploadBatchBytes / UploadBody::kRecordEstimate + 1)) {
    for (const auto& job : jobs_) (job.mode == Mode::ViewOnly ? viewOnlyCount_ : managedCount_)++;
    managed_.body = UploadBody(std::min(managedCount_, perBody_));
    viewOnly_.body = UploadBody(std::min(viewOnlyCount_, perBody_));
    viewOnly_.managedList = false;
  }

  // Arms the deadline (if any) and starts the first window of miners. The deadline bounds the
  // time spent waiting on miners: while a full body waits for the uplink no miner is started,
  // so that wait moves the deadline on, up to `latest` after the start (a 100 Mbit/s uplink
  // needs most of a minute for a few thousand miners' day of metrics).
  void start(const std::optional<Clock::duration>& deadline, Clock::duration latest = {}) {
    if (deadline) {
      const auto now = shared_->options.clock->now();
      std::lock_guard lock(mu_);
      latest_ = now + std::max(*deadline, latest);
      armDeadline(now + *deadline);
    }
    launch();
  }

  // The next full body to send, or nothing once the collection is over (every miner done, the
  // deadline passed, or ctx cancelled). Bodies that filled before the deadline are still handed
  // out after it.
  std::optional<ReadyBody> nextFull() {
    std::optional<ReadyBody> out;
    {
      const auto wake = ctx_.onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !ready_.empty() || done_ == total_ || closed_ || ctx_.cancelled(); });
      if (ready_.empty() || ctx_.cancelled()) return std::nullopt;
      out = std::move(ready_.front());
      ready_.pop_front();
      if (ready_.empty() && heldSince_) {
        heldFor_ += shared_->options.clock->now() - *heldSince_;
        heldSince_.reset();
      }
    }
    launch();
    return out;
  }

  // Closes the batch, cancels what still runs and waits for it to let go. True when the
  // deadline cut the collection short.
  bool close() {
    bool timedOut = false;
    std::unique_ptr<Clock::Timer> timer;
    {
      std::lock_guard lock(mu_);
      timedOut = deadlinePassed_ && done_ < total_ && !ctx_.cancelled();
      closed_ = true;
      timer = std::move(timer_);
    }
    if (timer) timer->cancel();
    ctx_.cancel();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kCancelDrainLimit, [&] { return running_ == 0; });
    return timedOut;
  }

  // After close(): the bodies that did not fill up (and any full one not yet handed out),
  // managed first.
  std::vector<ReadyBody> takeRest() {
    std::lock_guard lock(mu_);
    std::vector<ReadyBody> out;
    for (auto& ready : ready_) out.push_back(std::move(ready));
    ready_.clear();
    for (auto* list : {&managed_, &viewOnly_}) {
      if (!list->body.empty()) out.push_back(std::move(*list));
    }
    std::stable_partition(out.begin(), out.end(), [](const ReadyBody& b) { return b.managedList; });
    return out;
  }

  [[nodiscard]] std::size_t failed() const {
    std::lock_guard lock(mu_);
    return failed_ + (total_ - std::min(total_, done_));
  }
  // MACs of the miners that answered in time (reported or not).
  [[nodiscard]] std::vector<std::string> answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // Why the miners that ended without a record gave none, by MAC.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // Mean time a miner took, over the miners that ended before the batch closed.
  [[nodiscard]] std::optional<double> meanMinerSeconds() const {
    std::lock_guard lock(mu_);
    if (timed_ == 0) return std::nullopt;
    return std::chrono::duration<double>(minerTime_).count() / static_cast<double>(timed_);
  }

 private:
  // (mu_ held) The deadline at `at`; when it comes, the time the collection has waited for the
  // uplink since it was armed moves it on, never past latest_.
  void armDeadline(Clock::time_point at) {
    timer_ = shared_->options.clock->callAt(at, [weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu_);
      if (self->closed_) return;
      const auto now = self->shared_->options.clock->now();
      const auto held = self->heldFor_ + (self->heldSince_ ? now - *self->heldSince_ : Clock::duration{});
      const auto extra = held - self->credited_;
      if (extra > Clock::duration{} && now < self->latest_) {
        self->credited_ = held;
        self->armDeadline(std::min(now + extra, self->latest_));
        return;
      }
      self->deadlinePassed_ = true;
      self->closed_ = true;  // what arrives from now on is late
      self->cv_.notify_all();
    });
  }

  void launch() {
    while (true) {
      std::optional<Job> job;
      {
        std::lock_guard lock(mu_);
        if (closed_ || jobs_.empty() || running_ >= inFlight_ || !ready_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
      }
      const std::string key = job->mode == Mode::ViewOnly ? std::string() : key_;
      const auto began = shared_->options.clock->now();
      auto chain = std::make_shared<MinerChain>(
          shared_, ctx_, job->mode, job->ip, key,
          [self = shared_from_this(), job = *job, began](Outcome outcome) {
            self->finished(job, began, std::move(outcome));
          });
      chain->start();
    }
  }

  void finished(const Job& job, Clock::time_point began, Outcome outcome) {
    const auto took = shared_->options.clock->now() - began;
    bool late = false;
    {
      std::lock_guard lock(mu_);
      late = closed_;
      if (!late) {
        ++done_;
        if (outcome.kind != Outcome::Kind::Cancelled) {
          minerTime_ += took;
          ++timed_;
        }
        if (outcome.kind == Outcome::Kind::Collected) {
          auto& list = job.mode == Mode::ViewOnly ? viewOnly_ : managed_;
          // A record that would take the body past the batch size starts the next batch.
          if (!list.body.empty() && list.body.size() + UploadBody::recordBytes(outcome.documents) +
                                            kBodyCloseBytes > shared_->options.uploadBatchBytes) {
            const std::size_t left = job.mode == Mode::ViewOnly ? viewOnlyCount_ : managedCount_;
            if (ready_.empty()) heldSince_ = shared_->options.clock->now();
            ready_.push_back(std::move(list));
            list = ReadyBody{.managedList = job.mode != Mode::ViewOnly, .body = UploadBody(std::min(left, perBody_))};
          }
          list.body.add(outcome.documents);
          list.macs.push_back(job.mac);
        }
        if (outcome.kind == Outcome::Kind::Collected || outcome.kind == Outcome::Kind::NotReported) {
          answered_.push_back(job.mac);
        } else {
          ++failed_;
          errors_.emplace_back(job.mac, errorText(outcome));
        }
      }
    }
    if (!late) report(job, outcome);
    {
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    }
    launch();
  }

  static std::string errorText(const Outcome& outcome) {
    switch (outcome.kind) {
      case Outcome::Kind::KeyRejected: return "the miner refused the agent's API key";
      case Outcome::Kind::Unsupported: return "unsupported firmware";
      case Outcome::Kind::Cancelled: return "collection cancelled";
      default: return outcome.error;
    }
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
  std::unique_ptr<Clock::Timer> timer_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  const std::size_t total_;
  const std::size_t inFlight_;
  const std::size_t perBody_;  // records a body is expected to hold
  std::size_t managedCount_ = 0;
  std::size_t viewOnlyCount_ = 0;
  std::size_t running_ = 0;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  bool closed_ = false;
  bool deadlinePassed_ = false;
  Clock::time_point latest_{};                    // the deadline never moves past this
  Clock::duration heldFor_{};                     // waited for the uplink, closed spells
  std::optional<Clock::time_point> heldSince_;    // a full body is waiting to be sent
  Clock::duration credited_{};                    // of heldFor_, already added to the deadline
  ReadyBody managed_;
  ReadyBody viewOnly_;
  std::deque<ReadyBody> ready_;
  std::vector<std::string> answered_;
  std::vector<std::pair<std::string, std::string>> errors_;
  Clock::duration minerTime_{};
  std::size_t timed_ = 0;
};

// POSTs one batch, each with its own time limit. An empty one is not sent.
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
  // Counted as it goes on the wire, so a scrape during a long upload already shows it.
  shared.countUploadBytes(managedList, request.body.size());
  const net::HttpResult result = shared.http.send(std::move(request));
  if (!result) {
    shared.countUploadFailure(managedList);
    return fail(Error{result.error().message}, "failed to send data to monitoring server");
  }
  if (result->status != 200) {
    shared.countUploadFailure(managedList);
    return failf("monitoring server returned status {}: {}", result->status, result->body);
  }
  return {};
}

// UTC, to the second: 2026-12-18T07:30:00Z.
std::string rfc3339(std::chrono::system_clock::time_point at) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
}

std::string elapsedText(Clock::duration elapsed) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return formatDuration(ms);
}

// Managed and view-only miners side by side, in proportion, so neither list waits for the other.
std::deque<Job> interleave(const std::map<std::string, std::string>& managed,
                           const std::map<std::string, std::string>& viewOnly) {
  std::deque<Job> jobs;
  auto m = managed.begin();
  auto v = viewOnly.begin();
  std::size_t takenManaged = 0;
  std::size_t takenViewOnly = 0;
  while (m != managed.end() || v != viewOnly.end()) {
    const bool takeManaged =
        v == viewOnly.end() || (m != managed.end() && takenManaged * viewOnly.size() <= takenViewOnly * managed.size());
    if (takeManaged) {
      jobs.push_back(Job{m->first, m->second, Mode::Managed});
      ++m;
      ++takenManaged;
    } else {
      jobs.push_back(Job{v->first, v->second, Mode::ViewOnly});
      ++v;
      ++takenViewOnly;
    }
  }
  return jobs;
}

}  // namespace

std::size_t uploadBatchBytesFromEnvironment(
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  const std::size_t kDefault = StatsCollectorOptions{}.uploadBatchBytes;
  const auto text = getenv("TELEMETRY_BATCH_MB");
  if (!text || text->empty()) return kDefault;
  std::size_t megabytes = 0;
  const auto* end = text->data() + text->size();
  const auto [stop, ec] = std::from_chars(text->data(), end, megabytes);
  if (ec != std::errc() || stop != end || megabytes < 1 || megabytes > 1024) {
    log::info("TELEMETRY_BATCH_MB must be a whole number of megabytes from 1 to 1024, not \"{}\"; using {}",
              *text, kDefault >> 20);
    return kDefault;
  }
  return megabytes << 20;
}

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

  // Miners that were cut off or failed last time (or are new) go first, so a deadline that
  // cannot fit the whole farm cuts different miners each cycle instead of the same ones.
  std::deque<Job> jobs = interleave(managed, viewOnly);
  std::uint64_t cycle = 0;
  std::size_t inFlight = 0;
  {
    std::lock_guard lock(shared.trackMu);
    cycle = ++shared.cycleNumber;
    const auto answeredIn = [&](const Job& job) {
      const auto it = shared.track.find(job.mac);
      return it == shared.track.end() ? std::uint64_t{0} : it->second.answeredCycle;
    };
    std::stable_sort(jobs.begin(), jobs.end(),
                     [&](const Job& a, const Job& b) { return answeredIn(a) < answeredIn(b); });
    inFlight = shared.inFlightFor(jobs.size());
  }

  auto batch = std::make_shared<Batch>(shared_, ctx.withCancel(), key, jobs, inFlight);
  // Waiting for the uplink may take the collection up to the next cycle, no further.
  batch->start(shared.options.deadline, shared.options.interval);
  std::size_t delivered = 0;
  std::vector<std::string> deliveredMacs;
  std::vector<std::pair<std::string, std::string>> uploadErrors;
  const auto send = [&](ReadyBody ready, const std::string& elapsed) {
    if (ctx.cancelled()) return;
    const std::size_t count = ready.body.miners();
    auto sent = sendDataToMonitoring(shared, std::move(ready.body), "", ctx, ready.managedList);
    if (!sent) {
      if (ready.managedList) {
        log::info("Failed to send managed telemetry to monitoring: {}", sent.error().message);
      } else {
        log::info("Failed to send view-only telemetry to monitoring: {}", sent.error().message);
      }
      for (auto& mac : ready.macs) uploadErrors.emplace_back(std::move(mac), sent.error().message);
      return;
    }
    delivered += count;
    deliveredMacs.insert(deliveredMacs.end(), std::make_move_iterator(ready.macs.begin()),
                         std::make_move_iterator(ready.macs.end()));
    if (ready.managedList) {
      log::info("Managed telemetry sent: {} miner(s) in {}", count, elapsed);
    } else {
      log::info("View-only telemetry sent: {} miner(s) in {}", count, elapsed);
    }
  };
  while (auto full = batch->nextFull()) send(std::move(*full), elapsedText(shared.options.clock->now() - started));
  const bool timedOut = batch->close();
  if (timedOut) log::info("Telemetry collection timed out after {}", formatDuration(shared.options.deadline));
  const std::size_t failed = batch->failed();
  const auto answered = batch->answered();
  const auto errors = batch->errors();
  const auto meanMiner = batch->meanMinerSeconds();
  auto rest = batch->takeRest();
  batch.reset();
  const std::string elapsed = elapsedText(shared.options.clock->now() - started);
  for (auto& ready : rest) send(std::move(ready), elapsed);

  const auto wallNow = shared.options.wallClock ? shared.options.wallClock() : std::chrono::system_clock::now();
  std::unordered_map<std::string, miners::MinerTelemetry> table;
  if (!ctx.cancelled()) {
    // Only the miners of this cycle are remembered: the map never outgrows the farm.
    std::lock_guard lock(shared.trackMu);
    std::unordered_map<std::string, Shared::MinerTrack> next;
    next.reserve(jobs.size());
    for (const auto& job : jobs) {
      auto& t = next[job.mac];
      if (const auto it = shared.track.find(job.mac); it != shared.track.end()) t = std::move(it->second);
      // Not heard of in time and no reason given: the deadline cut it off.
      t.error = timedOut ? "cut off by the collection deadline" : std::string();
    }
    for (const auto& mac : answered) {
      auto& t = next[mac];
      t.answeredCycle = cycle;
      t.error.clear();
    }
    for (const auto& [mac, error] : errors) next[mac].error = error;
    for (const auto& [mac, error] : uploadErrors) next[mac].error = "upload failed: " + error;
    for (const auto& mac : deliveredMacs) next[mac].deliveredAt = wallNow;
    shared.track = std::move(next);
    if (meanMiner) shared.meanMinerSeconds = *meanMiner;
    table.reserve(shared.track.size());
    for (const auto& [mac, t] : shared.track) {
      table.emplace(mac, miners::MinerTelemetry{.deliveredAt = t.deliveredAt ? rfc3339(*t.deliveredAt) : std::string(),
                                                .error = t.error});
    }
  }
  if (!ctx.cancelled()) shared.miners.setMinerTelemetry(std::move(table));

  const std::chrono::duration<double> took = shared.options.clock->now() - started;
  std::lock_guard lock(shared.statsMu);
  ++shared.stats.cycles;
  shared.stats.lastCollected = delivered;
  shared.stats.lastFailed = failed;
  shared.stats.lastCycleSeconds = took.count();
  shared.stats.lastCycleTimestamp = std::chrono::duration<double>(wallNow.time_since_epoch()).count();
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
  std::size_t inFlight = 0;
  {
    std::lock_guard lock(shared.trackMu);
    inFlight = shared.inFlightFor(jobs.size());
  }
  auto batch = std::make_shared<Batch>(shared_, Context::background().withCancel(), key, std::move(jobs), inFlight);
  batch->start(std::nullopt);
  const auto send = [&](ReadyBody ready) {
    const std::size_t count = ready.body.miners();
    if (auto sent = sendDataToMonitoring(shared, std::move(ready.body), farmHashID, Context::background(), true);
        !sent) {
      log::info("Failed to send data to monitoring: {}", sent.error().message);
    } else {
      log::info("Sent data for {} miner(s) to monitoring", count);
    }
  };
  while (auto full = batch->nextFull()) send(std::move(*full));
  batch->close();
  auto rest = batch->takeRest();
  batch.reset();
  for (auto& ready : rest) send(std::move(ready));
}

TelemetryStats StatsCollector::stats() const {
  std::lock_guard lock(shared_->statsMu);
  return shared_->stats;
}

}  // namespace talvane::telemetry
