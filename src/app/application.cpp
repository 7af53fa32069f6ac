#include "app/application.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/stream_manager_holder.h"
#include "app/test_settings.h"
#include "cloud/partner_list.h"
#include "cloud/server_manager.h"
#include "core/build_settings.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/task_group.h"
#include "core/thread_name.h"
#include "firmware/catalog.h"
#include "firmware/firmware_cache.h"
#include "firmware/local_downloads.h"
#include "flashing/agent_local_routes.h"
#include "flashing/firmware_flasher.h"
#include "flashing/flash_tracker.h"
#include "miners/asic_service.h"
#include "miners/farm_manager.h"
#include "miners/scan_manager.h"
#include "net/http_client.h"
#include "net/ports.h"
#include "platform/allocator.h"
#include "platform/console.h"
#include "platform/system.h"
#include "telemetry/stats_collector.h"
#include "web/api/api_error.h"
#include "web/api/api_handler.h"
#include "web/api/settings_checks.h"
#include "web/api/result_codes.h"
#include "web/asset_tree.h"
#include "web/auth.h"
#include "web/frontend_routes.h"
#include "web/metrics_handler.h"
#include "web/middleware.h"
#include "web/push_hub.h"
#include "web/router.h"
#include "web/server.h"
#include "web/swagger_routes.h"

namespace talvane::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr std::uint16_t kFirstWebPort = 8082;
constexpr std::uint16_t kWebPortsTried = 101;  // 8082 to 8182
constexpr auto kShutdownLimit = 30s;
constexpr int kIoThreads = 2;
// Background work (sweeps, telemetry, farm runs, stream maintenance, reconnections) shares a few
// threads that are started when needed and end when idle. No request handler runs there.
constexpr int kPoolThreads = 8;
// Request handlers that wait briefly on disks or the monitoring service (settings, health,
// metrics, the catalog) have a lane of their own...
constexpr int kRequestThreads = 8;
// ...and those that talk to miners or run for long (key batches, deletions, network checks,
// download starts) another: at most this many run or wait at once, the next is answered "busy".
constexpr int kLongOperations = 8;
// The start-up's endpoint choice and stream set-up are cancelled at shutdown; their dials end
// at once, so this is a bound, not a wait.
constexpr auto kConnectStopLimit = 5s;
constexpr auto kPoolDrainLimit = 10s;
constexpr auto kScanStopLimit = 5s;
// Downloads in flight are cancelled at shutdown; their files are removed as they end.
constexpr auto kDownloadStopLimit = 5s;
constexpr auto kFlashStopLimit = 10s;

SettingsEnvironment platformEnvironment() {
  return SettingsEnvironment{
      .getenv = platform::getEnv,
      .hostName = platform::hostName,
      .unixNow = platform::unixNow,
      .writeFileAtomically = platform::writeFileAtomically,
  };
}

// Runs one shutdown step and says when it is done and how long it took.
// A start-up that failed tears down what it built without these lines.
template <typename Fn>
void shutdownStep(bool say, std::string_view what, Fn&& fn) {
  const auto started = std::chrono::steady_clock::now();
  fn();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (say) log::info("⏹ {} ({} ms)", what, ms.count());
}
}  // namespace

// Members are declared in start-up order.
struct Application::Components {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> ioThreads;
  std::shared_ptr<Clock> clock = steadyClockOn(io);
  TaskGroup pool{{.name = "pool", .maxThreads = kPoolThreads}};
  TaskGroup requestLane{{.name = "rest", .maxThreads = kRequestThreads}};
  TaskGroup minerLane{{.name = "rest-miners", .maxThreads = kLongOperations}};
  std::optional<asio::signal_set> signals{std::in_place, io, SIGINT, SIGTERM};
  std::promise<void> stopRequested;
  std::atomic<bool> stopAsked{false};
  // Console close, log-off and shut-down (Windows) ask for the same shutdown as Ctrl+C.
  std::unique_ptr<platform::ConsoleStopHandler> consoleStop;

  TestSettings test;
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<cloud::ServerManager> serverManager;
  std::string agentVersion;
  std::unique_ptr<net::HttpClient> http;
  std::unique_ptr<miners::ASICService> asicService;
  std::unique_ptr<firmwarecache::FirmwareCache> firmwareCache;
  std::unique_ptr<firmware::FirmwareCatalog> firmwareCatalog;
  std::unique_ptr<miners::ScanManager> scanManager;
  std::unique_ptr<cloud::PartnerRefresh> partners;
  std::unique_ptr<miners::FarmManager> farmManager;
  std::unique_ptr<web::WSManager> wsManager;
  std::unique_ptr<firmware::LocalDownloads> localDownloads;
  std::unique_ptr<flashing::FirmwareFlashTracker> flashTracker;
  std::unique_ptr<flashing::FirmwareFlasher> firmwareFlasher;
  std::unique_ptr<web::WebAccess> webAccess;  // outlives the router, whose guard refers to it
  web::Router router;
  std::unique_ptr<web::api::APIHandler> apiHandler;
  std::unique_ptr<StreamManagerHolder> streams;
  std::unique_ptr<web::HttpServer> server;
  std::unique_ptr<Clock::Timer> browserTimer;
  std::unique_ptr<telemetry::StatsCollector> statsCollector;

  // The start-up's background part: endpoint choice, partner list, streams. Cancelled by stop().
  Context connectCtx = Context::background().withCancel();
  std::atomic<bool> connecting{false};
  std::promise<void> connectDone;
  std::future<void> connectEnded;  // valid once the background part was started
  // The loops started after the background part; once stop() closes them, they never start.
  std::mutex loopsMu;
  bool loopsClosed = false;

  bool started = false;  // start() began: there is something to stop
  bool running = false;  // start() completed
  bool stopped = false;

  // Hands one piece of blocking work to the pool.
  std::function<void(std::function<void()>)> runBlocking() {
    return [this](std::function<void()> work) { pool.spawn(std::move(work)); };
  }

  void startIoThreads() {
    for (int i = 0; i < kIoThreads; ++i) {
      ioThreads.emplace_back([this] {
        nameThisThread("io");
        io.run();
      });
    }
  }

  // Waits for the first signal, which asks for the ordered shutdown. Later ones are held by
  // the signal set, which nobody waits on any more, until stop() ignores them: a second Ctrl+C
  // cannot cut the shutdown short. (Waiting again from the handler would race with stop()
  // removing the set.)
  void awaitSignal() {
    signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) requestStop();
    });
  }

  // The first request of any kind starts the shutdown; later ones change nothing.
  void requestStop() {
    if (!stopAsked.exchange(true)) stopRequested.set_value();
  }
};

Application::Application(BuildInfo build) : build_(std::move(build)), c_(std::make_unique<Components>()) {}

Application::~Application() {
  stop();
  // Whatever never started still has its io threads to end.
  c_->work.reset();
  c_->io.stop();
  for (auto& t : c_->ioThreads) t.join();
  c_->ioThreads.clear();
}

int Application::run() {
  if (auto failed = start()) return *failed;
  waitForStopSignal();
  stop();
  return 0;
}

void Application::waitForStopSignal() {
  c_->awaitSignal();
  c_->stopRequested.get_future().wait();
}

std::optional<int> Application::start() {
  auto& c = *c_;
  installThreadNamer(platform::setThreadName);
  platform::useUtf8Console();
  log::info("Starting Talvane Agent...");
  // Checked before any thread starts: a bad mode stops the process at once.
  const std::string mode = build_.routerMode.empty() ? "release" : build_.routerMode;
  if (mode != "debug" && mode != "release" && mode != "test") {
    log::info("panic: router mode unknown: {} (available mode: debug release test)", mode);
    log::exitNow(2);
  }
  c.started = true;
  c.consoleStop = std::make_unique<platform::ConsoleStopHandler>([&c] { c.requestStop(); });
  const auto fail = [this](int status) -> std::optional<int> {
    stop();
    log::flush();
    return status;
  };

  c.settings = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.scanNetworksDefault = std::string(defaultScanNetworks(build_.version)),
                           .passphrase = build_.settingsPassphrase,
                           .defaultMinerPassword = build_.defaultMinerPassword},
      platformEnvironment());
  c.settings->setFirmwareFilterSource(build_.firmwareFilter);
  if (auto initialised = c.settings->InitializeConfig(); !initialised) {
    log::info("Failed to initialize config: {}", initialised.error().message);
    return fail(1);
  }
  c.test = TestSettings::read(build_.version.empty() || build_.version == "dev", platform::getEnv);
  c.startIoThreads();

  std::vector<std::string> candidates = parseSupportedPartners(build_.grpcCandidates);
  if (candidates.empty()) candidates = parseSupportedPartners(build_.defaultGrpcCandidates);
  c.serverManager = std::make_unique<cloud::ServerManager>(
      candidates, cloud::ServerManagerOptions{.clock = c.clock, .io = &c.io, .runOn = c.runBlocking()});
  // The endpoint is measured in the background once the web interface serves (connect(), below):
  // against a service whose addresses drop packets the measurement alone takes minutes.

  Settings settings = c.settings->GetConfig();
  if (!settings.GrpcServer.empty() && settings.GrpcServer != "auto") {
    // A value stored before the settings page checked it may name no endpoint at all: dialling
    // it would only look like a link.
    if (auto usable = web::api::checkGrpcServer(settings.GrpcServer); !usable) {
      log::info("⚠️ Monitoring server '{}' from settings ignored ({}); choosing automatically",
                text::escapeForLog(settings.GrpcServer), usable.error().message);
    } else {
      c.serverManager->SetManualOverride(settings.GrpcServer);
      log::info("Using monitoring server from settings: {}", settings.GrpcServer);
    }
  }
  if (!build_.buildName.empty() && settings.BuildName.empty()) {
    settings.BuildName = build_.buildName;
    c.settings->UpdateConfig(settings);
  }
  c.agentVersion = build_.version.empty() ? "dev" : build_.version;
  const std::string server = c.serverManager->GetBestAddr();
  log::info("Config loaded: networks={}, server={}, version={}", settings.ScanNetworks,
            server.empty() ? "auto (choosing)" : server, c.agentVersion);

  c.http = std::make_unique<net::HttpClient>();
  miners::ASICServiceOptions minerOptions{
      .http = c.http.get(),
      .settings = c.settings.get(),
      .supportedBuildNames = parseSupportedPartners(build_.supportedPartners),
  };
  if (c.test.minerTimeout) minerOptions.minerTotal = *c.test.minerTimeout;
  c.asicService = std::make_unique<miners::ASICService>(std::move(minerOptions));
  // The firmware cache comes with the miner service. A folder that cannot be made is reported,
  // and the cache is used as it is (its listing reads as empty, downloads fail on their own).
  c.firmwareCache = std::make_unique<firmwarecache::FirmwareCache>(firmwarecache::cacheDirFromEnvironment(platform::getEnv));
  if (auto ready = c.firmwareCache->Init(); !ready) log::info("⚠️ Failed to init firmware cache: {}", ready.error().message);
  c.firmwareCatalog = std::make_unique<firmware::FirmwareCatalog>(firmware::FirmwareCatalogOptions{
      .http = c.http.get(),
      .apiBaseProvider = [servers = c.serverManager.get()] { return servers->GetHTTPSBase(); },
      .defaultBase = std::string(build::kMonitoringHttpsBase)});
  // Made here so that the set-key batch can send telemetry from the first request on; its cycles
  // start with the scan loop, on the scan interval of this moment.
  c.statsCollector = std::make_unique<telemetry::StatsCollector>(
      *c.asicService, *c.http,
      telemetry::StatsCollectorOptions{
          .clock = c.clock,
          // A cycle's documents and batches are the agent's largest short-lived memory: once it
          // ends, the pages the allocator kept of them go back to the system.
          .runOn =
              [run = c.runBlocking()](std::function<void()> job) {
                run([job = std::move(job)] {
                  job();
                  platform::releaseFreeMemory();
                });
              },
          .interval = c.test.telemetryInterval
                          ? Clock::duration(*c.test.telemetryInterval)
                          : Clock::duration(std::chrono::seconds(c.settings->GetScanInterval())),
          .httpsBase = [servers = c.serverManager.get()] { return servers->GetHTTPSBase(); },
          .uploadBatchBytes = telemetry::uploadBatchBytesFromEnvironment(platform::getEnv),
      });
  c.asicService->setTelemetrySender([collector = c.statsCollector.get()](const std::vector<std::string>& macs,
                                                                          const std::string& farmHashID,
                                                                          const std::string& key) {
    collector->sendASICsDataToMonitoring(macs, farmHashID, key);
  });
  c.scanManager = std::make_unique<miners::ScanManager>(
      *c.asicService, miners::ScanManagerOptions{.getenv = platform::getEnv, .clock = c.clock, .pool = &c.pool});
  // The supported partner builds come from the service once its endpoint is chosen (connect()).
  // Farm membership: the report of managed miners to the farm named in the environment, and
  // removals from management.
  miners::FarmManagerOptions farmOptions{
      .http = c.http.get(),
      .httpsBase = [servers = c.serverManager.get()] { return servers->GetHTTPSBase(); },
      .defaultHTTPSBase = std::string(build::kMonitoringHttpsBase),
      .getenv = platform::getEnv,
      .clock = c.clock,
      .pool = &c.pool,
  };
  if (c.test.farmPeriod) farmOptions.period = farmOptions.firstDelay = *c.test.farmPeriod;
  c.farmManager = std::make_unique<miners::FarmManager>(*c.asicService, std::move(farmOptions));
  c.farmManager->setScanManager(c.scanManager.get());
  c.wsManager = std::make_unique<web::WSManager>(web::WSManagerOptions{.clock = c.clock});
  c.wsManager->Start();
  c.localDownloads = std::make_unique<firmware::LocalDownloads>(firmware::LocalDownloadsOptions{
      .cache = c.firmwareCache.get(),
      .catalog = c.firmwareCatalog.get(),
      .push = [ws = c.wsManager.get()](const nlohmann::json& message) { ws->BroadcastJSON(message); },
      .clock = c.clock,
      .download = firmware::multiSourceDownloader(*c.http, c.firmwareCatalog.get())});

  c.router.use(web::accessLog());
  c.router.use(web::recovery());
  c.router.use(web::crossOriginGuard(
      {.ownNames = platform::ownNames(),
       .allowedHosts = web::parseAllowedHosts(platform::getEnv("ALLOWED_HOSTS").value_or("")),
       .allowedOrigins = web::parseAllowedOrigins(platform::getEnv("ALLOWED_ORIGINS").value_or(""))}));
  for (const auto& entry : web::unreadableAllowedOrigins(platform::getEnv("ALLOWED_ORIGINS").value_or("")))
    log::info("⚠️ ALLOWED_ORIGINS entry '{}' is not an origin (scheme://host[:port]) and is ignored", text::escapeForLog(entry));
  // Optional sign-in (web_password / WEB_PASSWORD), read at every request so that a change
  // through the settings applies at once.
  web::WebAccessOptions accessOptions{.password = [settings = c.settings.get()] { return settings->GetWebPassword(); },
                                      .clock = c.clock};
  if (auto idle = platform::getEnv("WEB_SESSION_IDLE")) {
    if (auto seconds = parseIntervalSeconds(*idle); seconds && *seconds >= 60)
      accessOptions.sessions.idle = std::chrono::seconds(*seconds);
  }
  c.webAccess = std::make_unique<web::WebAccess>(std::move(accessOptions));
  c.router.use(c.webAccess->guard());
  c.webAccess->mountRoutes(c.router);

  // Flash tasks, pushed to the open pages; finished ones are recorded beside the settings file.
  c.flashTracker = std::make_unique<flashing::FirmwareFlashTracker>(flashing::FlashTrackerOptions{
      .push = [ws = c.wsManager.get()](const nlohmann::json& message) { ws->BroadcastJSON(message); },
      .clock = c.clock,
      .historyFile = SettingsStoreOptions{}.file.parent_path() / "firmware_history.jsonl",
      .resultMessage = [](std::string_view code) { return web::api::ResultMessage(code); }});
  c.asicService->SetFlashTracker(c.flashTracker.get());
  // Flash batches: each runs on threads of its own that end with it, and reports to the tracker.
  flashing::FirmwareFlasherOptions flasherOptions{
      .miners = c.asicService.get(),
      .settings = c.settings.get(),
      .cache = c.firmwareCache.get(),
      .catalog = c.firmwareCatalog.get(),
      .http = c.http.get(),
      .tracker = c.flashTracker.get(),
      .uploadSettings = {.defaultMinerPassword = build_.defaultMinerPassword}};
  if (c.test.flashDeadline) flasherOptions.minerDeadline = *c.test.flashDeadline;
  if (c.test.flashPoll) flasherOptions.verifyPollEvery = *c.test.flashPoll;
  c.firmwareFlasher = std::make_unique<flashing::FirmwareFlasher>(std::move(flasherOptions));

  c.apiHandler = std::make_unique<web::api::APIHandler>(
      *c.asicService, c.wsManager.get(), *c.settings,
      web::api::APIHandlerOptions{
          .agentVersion = c.agentVersion,
          .defaultMinerPassword = build_.defaultMinerPassword,
          .http = c.http.get(),
          .pool = &c.pool,
          .diagnostics = {.io = &c.io},
          .firmwareFlasher = c.firmwareFlasher.get(),
          .flashTracker = c.flashTracker.get(),
          .connecting = [&c] { return c.connecting.load(); }});
  c.apiHandler->setScanManager(c.scanManager.get());
  c.apiHandler->setFarmManager(c.farmManager.get());
  c.apiHandler->setServerManager(c.serverManager.get());
  c.apiHandler->setLocalDownloads(c.localDownloads.get());
  c.apiHandler->SetupRoutes(c.router);
  // GET /metrics: each number is read from its component at every scrape. The stream holder is
  // made below, before the server listens.
  web::mountMetrics(
      c.router,
      web::MetricsSources{
          .miners = [&c] { return c.asicService->GetDiscoveredMiners(); },
          .managed = [&c] { return c.asicService->GetTrulyManagedMACs().size(); },
          .scanStatus = [&c] { return c.scanManager->Status(); },
          .scanTotals = [&c] { return c.scanManager->scanTotals(); },
          .telemetry = [&c] { return c.statsCollector->stats(); },
          .streams =
              [&c] {
                const auto manager = c.streams ? c.streams->get() : nullptr;
                return manager ? manager->poolStates() : std::vector<cloud::StreamPoolState>{};
              },
          .tunnel = [&c] { return c.streams ? c.streams->tunnelCounts() : cloud::TunnelCounts{}; },
      });
  web::mountSwagger(c.router, web::swaggerViewerAssets(), web::apiDocumentAssets());
  web::mountFrontend(c.router, web::embeddedAssets());

  cloud::StreamManagerOptions streamOptions;
  streamOptions.clock = c.clock;
  if (c.test.maintenance) streamOptions.maintenancePeriod = *c.test.maintenance;
  if (c.test.unreachableMaintenance) streamOptions.networkErrorPeriod = *c.test.unreachableMaintenance;
  if (c.test.grace) streamOptions.gracePeriod = *c.test.grace;
  if (c.test.keepAlive) streamOptions.stream.keepAlivePeriod = *c.test.keepAlive;
  c.streams = std::make_unique<StreamManagerHolder>(StreamManagerHolderDeps{
      .serverManager = *c.serverManager,
      .settings = *c.settings,
      .asicService = *c.asicService,
      .getenv = platform::getEnv,
      .hostName = platform::hostName,
      .unixNow = platform::unixNow,
      .defaultHTTPSBase = std::string(build::kMonitoringHttpsBase),
      .options = streamOptions,
      .runBlocking = c.runBlocking(),
      .io = &c.io,
      // The service's firmware install and status requests are the agent's own to answer.
      .localRoute = [flasher = c.firmwareFlasher.get(), tracker = c.flashTracker.get()](
                        const std::string& method, const std::string& path,
                        const std::string& body) -> std::optional<cloud::LocalRouteAnswer> {
        auto answer = flashing::TryHandleAgentLocalRoute(flasher, tracker, method, path, body);
        if (!answer) return std::nullopt;
        return cloud::LocalRouteAnswer{answer->status, std::move(answer->body)};
      },
  });
  // Whoever uses the stream manager is re-pointed each time it is created or rebuilt.
  c.streams->addConsumer([api = c.apiHandler.get(), scans = c.scanManager.get()](const auto& manager) {
    api->setStreamManager(manager);
    scans->setStreamManager(manager);
  });
  // Removals from the farm go through whichever stream manager is current at the time.
  c.farmManager->setStreamManager([streams = c.streams.get()]() -> miners::RemoveFromFarmCall {
    auto manager = streams->get();
    if (!manager) return {};
    return [manager](const std::vector<std::string>& macs, const std::string& farm) -> Result<miners::FarmRemoval> {
      auto removed = manager->RemoveASICsFromFarm(macs, farm);
      if (!removed) return tl::unexpected(removed.error());
      return miners::FarmRemoval{
          .success = removed->success, .removedCount = removed->removedCount, .message = removed->message};
    };
  });
  c.scanManager->setWSManager(c.wsManager.get());
  c.apiHandler->SetGrpcServerOptions(c.serverManager->GetCandidates());
  // A change of endpoint rebuilds the streams on the pool: the dials may take a while, and the
  // change may come from a settings request that must be answered first.
  c.serverManager->SetOnChange([&pool = c.pool, streams = c.streams.get()](const std::string&) {
    pool.spawn([streams] { streams->reconnectStreamManager(); });
  });
  c.apiHandler->setOnGrpcServerChanged([streams = c.streams.get()] { streams->reconnectStreamManager(); });

  const std::uint16_t firstPort = c.test.firstWebPort.value_or(kFirstWebPort);
  auto port = net::GetAvailablePort(firstPort, static_cast<std::uint16_t>(firstPort + kWebPortsTried - 1));
  if (!port) {
    log::info("Could not find available port: {}", port.error().message);
    return fail(1);
  }
  const std::string listenAddress = ":" + std::to_string(*port);
  // Request handlers never run on the background pool, and those that wait on miners never hold
  // up the others: each kind has its lane.
  c.server = std::make_unique<web::HttpServer>(
      c.io, c.router,
      web::ServerOptions{.blocking = &c.requestLane,
                         .miners = &c.minerLane,
                         .maxMinerOperations = kLongOperations,
                         .busy = [](web::Response& response, int running) { web::api::writeBusy(response, running); }});
  if (auto listening = c.server->listen("", *port); !listening) {
    log::info("Failed to start server: {}", listening.error().message);
    return fail(1);
  }
  c.server->start();
  log::info("Web interface: http://localhost{}", listenAddress);

  if (build_.noBrowser != "true" && build_.noBrowser != "1") {
    c.browserTimer = c.clock->callAfter(1s, [&pool = c.pool, url = "http://localhost" + listenAddress,
                                             noBrowser = build_.noBrowser] {
      pool.spawn([url, noBrowser] {
        if (!platform::openBrowser(url, noBrowser)) log::info("Could not open browser automatically, open manually: {}", url);
      });
    });
  }

  // The endpoint choice, the partner list and the streams come up in the background; until they
  // are up, health says the agent is connecting.
  c.connecting = true;
  c.connectEnded = c.connectDone.get_future();
  // The scan loop, telemetry and farm runs start once the streams are up, as they always
  // did: a first scan then reports its miners to the service.
  c.pool.spawn([this] {
    auto& c = *c_;
    connect();
    {
      std::lock_guard loops(c.loopsMu);
      if (!c.loopsClosed) {
        c.scanManager->start();
        c.statsCollector->Start();
        c.farmManager->startFarmManagement();
      }
    }
    c.connecting = false;
    c.connectDone.set_value();
  });

  c.flashTracker->Start();
  c.running = true;
  return std::nullopt;
}

void Application::connect() {
  auto& c = *c_;
  if (auto picked = c.serverManager->InitialPick(c.connectCtx); !picked) {
    if (c.connectCtx.cancelled()) return;
    log::info("Could not select monitoring server automatically: {}", picked.error().message);
  }
  if (c.connectCtx.cancelled()) return;
  c.serverManager->startBenchLoop(Context::background());
  // The supported partner builds: now, then every two minutes.
  c.partners = std::make_unique<cloud::PartnerRefresh>(
      *c.asicService, *c.http,
      cloud::PartnerRefreshOptions{.url = cloud::partnerListURL(c.serverManager->GetHTTPSBase()),
                                   .clock = c.clock,
                                   .runOn = c.runBlocking()});
  c.partners->start();
  if (c.connectCtx.cancelled()) return;
  c.streams->initStreamManager();
}

void Application::stop() {
  auto& c = *c_;
  if (!c.started || c.stopped) return;
  c.stopped = true;
  const bool say = c.running;
  if (say) log::info("Shutting down...");
  // A start-up still choosing the endpoint stops measuring now; one setting up the streams
  // stops with the stream manager below.
  c.connectCtx.cancel();
  {
    std::lock_guard loops(c.loopsMu);
    c.loopsClosed = true;
  }

  if (c.server) {
    shutdownStep(say, "Web server stopped", [&] {
      if (auto stopped = c.server->shutdown(kShutdownLimit); !stopped)
        log::info("Forced shutdown: {}", stopped.error().message);
    });
  }
  if (c.browserTimer) c.browserTimer->cancel();
  if (c.scanManager) {
    shutdownStep(say, "Scan loop stopped", [&] {
      c.scanManager->stop();
      if (!c.scanManager->cancelScans(kScanStopLimit)) log::info("⚠️ A scan was still running after {} s", kScanStopLimit.count());
    });
  }
  if (c.streams) c.streams->Shutdown();
  if (c.connectEnded.valid() && c.connectEnded.wait_for(kConnectStopLimit) != std::future_status::ready)
    log::info("⚠️ Connecting to the monitoring service was still under way after {} s", kConnectStopLimit.count());
  if (c.partners) shutdownStep(say, "Partner list refresh stopped", [&] { c.partners->stop(); });
  if (c.statsCollector) shutdownStep(say, "Telemetry stopped", [&] { c.statsCollector->Stop(); });
  if (c.farmManager) shutdownStep(say, "Farm management stopped", [&] { c.farmManager->stop(); });
  if (c.firmwareFlasher) {
    // Uploads and downloads in flight are cancelled; their tasks are finalised as they end.
    shutdownStep(say, "Firmware flashing stopped", [&] {
      if (!c.firmwareFlasher->Stop(kFlashStopLimit))
        log::info("⚠️ A firmware flash batch was still running after {} s", kFlashStopLimit.count());
    });
  }
  if (c.flashTracker) shutdownStep(say, "Flash task clean-up stopped", [&] { c.flashTracker->Stop(); });
  if (c.localDownloads) {
    shutdownStep(say, "Firmware downloads stopped", [&] {
      if (!c.localDownloads->stop(kDownloadStopLimit))
        log::info("⚠️ A firmware download was still running after {} s", kDownloadStopLimit.count());
    });
  }
  // No endpoint change may start a reconnection from here on.
  if (c.serverManager) shutdownStep(say, "Server selection stopped", [&] { c.serverManager->stopBenchLoop(); });
  shutdownStep(say, "Background work finished", [&] {
    // Request handlers still running (the web server has stopped waiting for them) share the bound.
    const auto until = std::chrono::steady_clock::now() + kPoolDrainLimit;
    const auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    };
    const bool drained = c.pool.waitFor(left()) && c.requestLane.waitFor(left()) && c.minerLane.waitFor(left());
    if (!drained) log::info("⚠️ Background work still running after {} s", kPoolDrainLimit.count());
  });

  // Removing the signal set restores the default action, so a late second Ctrl+C would kill
  // the process mid-teardown: from here on both signals are ignored.
  c.signals.reset();
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  shutdownStep(say, "Network threads stopped", [&] {
    c.work.reset();
    c.io.stop();
    for (auto& t : c.ioThreads) t.join();
    c.ioThreads.clear();
  });
  c.server.reset();
  c.apiHandler.reset();  // waits for a reconnection started by a settings change
  c.farmManager.reset();
  if (c.scanManager) c.scanManager->setStreamManager(nullptr);
  c.streams.reset();
  c.scanManager.reset();
  c.localDownloads.reset();
  c.firmwareFlasher.reset();
  if (c.asicService) c.asicService->SetFlashTracker(nullptr);
  c.flashTracker.reset();
  c.wsManager.reset();
  if (c.asicService) c.asicService->setTelemetrySender(nullptr);
  c.statsCollector.reset();
  c.asicService.reset();
  shutdownStep(say, "Outbound requests stopped", [&] { c.http.reset(); });
  c.serverManager.reset();
  if (say) log::info("Stopped");
  log::flush();
  if (c.consoleStop) c.consoleStop->shutdownFinished();
}

}  // namespace talvane::app
