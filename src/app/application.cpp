#include "app/application.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/stream_manager_holder.h"
#include "cloud/partner_list.h"
#include "cloud/server_manager.h"
#include "core/build_settings.h"
#include "core/context.h"
#include "core/log.h"
#include "core/settings.h"
#include "miners/asic_service.h"
#include "miners/scan_manager.h"
#include "net/http_client.h"
#include "net/ports.h"
#include "platform/system.h"
#include "web/api/api_handler.h"
#include "web/asset_tree.h"
#include "web/frontend_routes.h"
#include "web/middleware.h"
#include "web/push_hub.h"
#include "web/router.h"
#include "web/server.h"

namespace talvane::app {

namespace asio = boost::asio;

namespace {
constexpr std::uint16_t kFirstWebPort = 8082;
constexpr std::uint16_t kLastWebPort = 8182;
constexpr auto kShutdownLimit = std::chrono::seconds(30);
constexpr int kIoThreads = 2;

SettingsEnvironment platformEnvironment() {
  return SettingsEnvironment{
      .getenv = platform::getEnv,
      .hostName = platform::hostName,
      .unixNow = platform::unixNow,
      .writeFileAtomically = platform::writeFileAtomically,
  };
}
}  // namespace

// Members are declared in start-up order, so they are destroyed in reverse.
struct Application::Components {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> ioThreads;

  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<cloud::ServerManager> serverManager;
  std::string agentVersion;
  std::unique_ptr<net::HttpClient> http;
  std::unique_ptr<miners::ASICService> asicService;
  std::unique_ptr<miners::ScanManager> scanManager;
  std::unique_ptr<web::WSManager> wsManager;
  web::Router router;
  std::unique_ptr<web::api::APIHandler> apiHandler;
  std::unique_ptr<StreamManagerHolder> streams;
  std::unique_ptr<web::HttpServer> server;
  std::jthread browserTask;
  std::thread scanLoop;
  std::thread partnerLoop;
  Context background = Context::background().withCancel();
  std::optional<asio::signal_set> signals{std::in_place, io, SIGINT, SIGTERM};
  std::promise<void> stopRequested;
  bool signalled = false;

  // Waits for signals; the first one asks for the ordered shutdown, later ones are swallowed
  // so that a second Ctrl+C cannot cut it short.
  void awaitSignal() {
    signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (!signalled) {
        signalled = true;
        stopRequested.set_value();
      }
      awaitSignal();
    });
  }

  ~Components() {
    background.cancel();
    if (scanLoop.joinable()) scanLoop.join();
    if (partnerLoop.joinable()) partnerLoop.join();
    // No endpoint change may start a reconnection from here on.
    if (serverManager) serverManager->stopBenchLoop();
    if (browserTask.joinable()) {
      browserTask.request_stop();
      browserTask.join();
    }
    work.reset();
    io.stop();
    for (auto& t : ioThreads) t.join();
    // Removing the signal set would restore the default action, so a late second Ctrl+C
    // would kill the process mid-teardown: from here on both signals are ignored.
    signals.reset();
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    server.reset();
    apiHandler.reset();  // waits for a reconnection started by a settings change
    if (scanManager) scanManager->setStreamManager(nullptr);
    streams.reset();
    scanManager.reset();
    asicService.reset();
  }
};

Application::Application(BuildInfo build) : build_(std::move(build)), c_(std::make_unique<Components>()) {}

Application::~Application() = default;

int Application::run() {
  auto& c = *c_;
  log::info("Starting Talvane Agent...");

  c.settings = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.passphrase = build_.settingsPassphrase, .defaultMinerPassword = build_.defaultMinerPassword},
      platformEnvironment());
  c.settings->setFirmwareFilterSource(build_.firmwareFilter);
  if (auto initialised = c.settings->InitializeConfig(); !initialised) {
    log::info("Failed to initialize config: {}", initialised.error().message);
    return 1;
  }

  std::vector<std::string> candidates = parseSupportedPartners(build_.grpcCandidates);
  if (candidates.empty()) candidates = parseSupportedPartners(build_.defaultGrpcCandidates);
  c.serverManager = std::make_unique<cloud::ServerManager>(candidates);
  if (auto picked = c.serverManager->InitialPick(Context::background()); !picked) {
    log::info("Could not select monitoring server automatically: {}", picked.error().message);
  }
  c.serverManager->startBenchLoop(Context::background());

  Settings settings = c.settings->GetConfig();
  if (!settings.GrpcServer.empty() && settings.GrpcServer != "auto") {
    c.serverManager->SetManualOverride(settings.GrpcServer);
    log::info("Using monitoring server from settings: {}", settings.GrpcServer);
  }
  if (!build_.buildName.empty() && settings.BuildName.empty()) {
    settings.BuildName = build_.buildName;
    c.settings->UpdateConfig(settings);
  }
  c.agentVersion = build_.version.empty() ? "dev" : build_.version;
  log::info("Config loaded: networks={}, server={}, version={}", settings.ScanNetworks,
            c.serverManager->GetBestAddr(), c.agentVersion);

  c.http = std::make_unique<net::HttpClient>();
  c.asicService = std::make_unique<miners::ASICService>(miners::ASICServiceOptions{
      .http = c.http.get(),
      .settings = c.settings.get(),
      .supportedBuildNames = parseSupportedPartners(build_.supportedPartners),
  });
  c.scanManager = std::make_unique<miners::ScanManager>(*c.asicService, miners::ScanManagerOptions{.getenv = platform::getEnv});
  // The supported partner builds come from the service: once now, then every two minutes.
  const std::string partnersURL = cloud::partnerListURL(c.serverManager->GetHTTPSBase());
  cloud::fetchPartnersOnce(*c.asicService, *c.http, partnersURL);
  c.partnerLoop = std::thread([&c, partnersURL] {
    cloud::runPartnersFetchLoop(c.background, *c.asicService, *c.http, partnersURL);
  });
  c.wsManager = std::make_unique<web::WSManager>();
  c.wsManager->Start();

  const std::string mode = build_.routerMode.empty() ? "release" : build_.routerMode;
  if (mode != "debug" && mode != "release" && mode != "test") {
    log::info("panic: router mode unknown: {} (available mode: debug release test)", mode);
    log::exitNow(2);
  }
  c.router.use(web::accessLog());
  c.router.use(web::recovery());
  c.router.use(web::crossOriginGuard(
      {.ownNames = platform::ownNames(),
       .allowedHosts = web::parseAllowedHosts(platform::getEnv("ALLOWED_HOSTS").value_or(""))}));

  c.apiHandler = std::make_unique<web::api::APIHandler>(
      *c.asicService, c.wsManager.get(), *c.settings,
      web::api::APIHandlerOptions{
          .agentVersion = c.agentVersion, .defaultMinerPassword = build_.defaultMinerPassword, .http = c.http.get()});
  c.apiHandler->setScanManager(c.scanManager.get());
  c.apiHandler->setServerManager(c.serverManager.get());
  c.apiHandler->SetupRoutes(c.router);
  web::mountFrontend(c.router, web::embeddedAssets());

  c.streams = std::make_unique<StreamManagerHolder>(StreamManagerHolderDeps{
      .serverManager = *c.serverManager,
      .settings = *c.settings,
      .asicService = *c.asicService,
      .getenv = platform::getEnv,
      .hostName = platform::hostName,
      .unixNow = platform::unixNow,
      .defaultHTTPSBase = std::string(build::kMonitoringHttpsBase),
  });
  // Whoever uses the stream manager is re-pointed each time it is created or rebuilt.
  c.streams->addConsumer([api = c.apiHandler.get(), scans = c.scanManager.get()](const auto& manager) {
    api->setStreamManager(manager);
    scans->setStreamManager(manager);
  });
  c.streams->initStreamManager();
  c.scanManager->setWSManager(c.wsManager.get());
  c.apiHandler->SetGrpcServerOptions(c.serverManager->GetCandidates());
  c.serverManager->SetOnChange([streams = c.streams.get()](const std::string&) { streams->reconnectStreamManager(); });
  c.apiHandler->setOnGrpcServerChanged([streams = c.streams.get()] { streams->reconnectStreamManager(); });

  auto port = net::GetAvailablePort(kFirstWebPort, kLastWebPort);
  if (!port) {
    log::info("Could not find available port: {}", port.error().message);
    return 1;
  }
  const std::string listenAddress = ":" + std::to_string(*port);
  c.server = std::make_unique<web::HttpServer>(c.io, c.router);
  if (auto listening = c.server->listen("", *port); !listening) {
    log::info("Failed to start server: {}", listening.error().message);
    return 1;
  }
  c.server->start();
  for (int i = 0; i < kIoThreads; ++i) c.ioThreads.emplace_back([&io = c.io] { io.run(); });
  log::info("Web interface: http://localhost{}", listenAddress);

  if (build_.noBrowser != "true" && build_.noBrowser != "1") {
    std::string url = "http://localhost" + listenAddress;
    c.browserTask = std::jthread([url, noBrowser = build_.noBrowser](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) || stop.stop_requested()) return;
      if (!platform::openBrowser(url, noBrowser)) log::info("Could not open browser automatically, open manually: {}", url);
    });
  }

  c.scanLoop = std::thread([&c] { c.scanManager->RunBackground(c.background); });

  c.awaitSignal();
  c.stopRequested.get_future().wait();

  log::info("Shutting down...");
  if (auto stopped = c.server->shutdown(kShutdownLimit); !stopped) log::info("Forced shutdown: {}", stopped.error().message);
  c.background.cancel();
  if (c.scanLoop.joinable()) c.scanLoop.join();
  if (c.partnerLoop.joinable()) c.partnerLoop.join();
  c.streams->Shutdown();
  log::info("Stopped");
  return 0;
}

}  // namespace talvane::app
