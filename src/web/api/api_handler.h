// The REST handler set: the /api/v1 routes and the state their handlers share. Handlers for
// each area live in their own file (miners_handlers.cpp, settings_handlers.cpp, ...).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/server_manager.h"
#include "cloud/stream_link.h"
#include "core/semver.h"
#include "core/settings.h"
#include "miners/asic_service.h"
#include "miners/farm_manager.h"
#include "miners/scan_manager.h"
#include "net/http_client.h"
#include "net/network_diagnostics.h"
#include "web/http_types.h"
#include "web/push_hub.h"
#include "web/router.h"

namespace talvane::firmware {
class LocalDownloads;
}  // namespace talvane::firmware
namespace talvane::flashing {
class FirmwareFlasher;
class FirmwareFlashTracker;
}  // namespace talvane::flashing

namespace talvane::web::api {

struct ServerOption {
  std::string id;
  std::string label;
};

struct APIHandlerOptions {
  std::string agentVersion = "dev";
  std::string defaultMinerPassword;
  // Outbound calls to the monitoring service (update check, partner logos).
  net::HttpClient* http = nullptr;
  // The monitoring service's HTTPS base. Unset: the ServerManager's, or the built-in default
  // without one. Tests point it at a loopback server.
  std::function<std::string()> httpsBase;
  // Runs hooks that must not hold up a request (the reconnect after a server change). None:
  // the handler set keeps its own threads, started on demand.
  TaskGroup* pool = nullptr;
  // The network checks (ping, DNS lookup and flush). Their lookups run on `pool` when this
  // names none.
  net::NetworkDiagnosticsOptions diagnostics;
  // Flash batches (install, update) and the tracker they report to; without them those two
  // routes answer 503.
  flashing::FirmwareFlasher* firmwareFlasher = nullptr;
  // The flash tasks and their history; without it those routes answer 503.
  flashing::FirmwareFlashTracker* flashTracker = nullptr;
  // True while the start-up still chooses the endpoint and sets up the streams in the
  // background; health then says it is connecting. Empty: never.
  std::function<bool()> connecting;
};

// The update notice of the health answer.
struct AgentUpdateInfo {
  bool hasNewVersion = false;
  std::string newVersion;
  std::string downloadURL;
};

// Semantic-version comparison of the update notice.
using semver::IsNewerVersion;

class APIHandler {
 public:
  APIHandler(miners::ASICService& asicService, WSManager* wsManager, SettingsStore& settings,
             APIHandlerOptions options);

  // Wiring done once at start, before the web server accepts requests.
  void setScanManager(miners::ScanManager* scanManager) { scanManager_ = scanManager; }
  void SetGrpcServerOptions(const std::vector<std::string>& candidates);
  void setOnGrpcServerChanged(std::function<void()> hook) { onGrpcServerChanged_ = std::move(hook); }
  // The endpoint choice: settings apply the manual override through it and report its state.
  void setServerManager(cloud::ServerManager* serverManager) { serverManager_ = serverManager; }
  // Removal from management and key deletion; without it those two answer "service_not_ready".
  void setFarmManager(miners::FarmManager* farmManager) { farmManager_ = farmManager; }

  // The firmware catalog, the cache and downloads into it; without them those routes answer 500.
  void setLocalDownloads(firmware::LocalDownloads* downloads) { localDownloads_ = downloads; }

  // The stream manager may arrive or change while requests run; readers take a snapshot.
  void setStreamManager(std::shared_ptr<cloud::StreamLink> streamManager) { streamManager_.store(std::move(streamManager)); }
  [[nodiscard]] std::shared_ptr<cloud::StreamLink> streamManager() const { return streamManager_.load(); }

  void SetupRoutes(Router& router);

  // Handlers.
  void GetMiners(Request& req, Response& res);
  void MinersWebSocket(Request& req, Response& res);
  void GetSettings(Request& req, Response& res);
  void UpdateSettings(Request& req, Response& res);
  void TriggerNetworkScan(Request& req, Response& res);
  void GetScanStatus(Request& req, Response& res);
  void GetHealth(Request& req, Response& res);
  void GetPartnerLinks(Request& req, Response& res);
  void GetPartnerLogos(Request& req, Response& res);
  void GetFirmwares(Request& req, Response& res);
  void DownloadFirmwareLocal(Request& req, Response& res);
  void GetDownloadTaskStatus(Request& req, Response& res);
  void GetCachedFirmwares(Request& req, Response& res);
  void DeleteCachedFirmware(Request& req, Response& res);
  void SetAPIKey(Request& req, Response& res);
  void DeleteAPIKey(Request& req, Response& res);
  void RemoveMiners(Request& req, Response& res);
  void InstallFirmware(Request& req, Response& res);
  void UpdateFirmware(Request& req, Response& res);
  void ListFirmwareFlashTasks(Request& req, Response& res);
  void GetFirmwareFlashTask(Request& req, Response& res);
  void GetFirmwareFlashHistory(Request& req, Response& res);
  void PingPool(Request& req, Response& res);
  void FlushDNS(Request& req, Response& res);
  void NSLookup(Request& req, Response& res);

  // Asks the monitoring service for the newest agent version of the build (8 s limit). Never
  // fails: any problem means no update (a transport failure is logged).
  AgentUpdateInfo getAgentUpdateInfo(const std::string& buildName, const std::string& currentVersion) const;

  [[nodiscard]] const std::vector<ServerOption>& serverOptions() const { return serverOptions_; }

 private:
  nlohmann::ordered_json fillSettingsResponse(Settings settings) const;
  // options.httpsBase, else the ServerManager's base, else the built-in default.
  [[nodiscard]] std::string monitoringBase() const;

  miners::ASICService& asicService_;
  WSManager* wsManager_;
  SettingsStore& settings_;
  APIHandlerOptions options_;
  miners::ScanManager* scanManager_ = nullptr;
  std::vector<ServerOption> serverOptions_;
  std::function<void()> onGrpcServerChanged_;
  cloud::ServerManager* serverManager_ = nullptr;
  firmware::LocalDownloads* localDownloads_ = nullptr;
  miners::FarmManager* farmManager_ = nullptr;
  std::atomic<std::shared_ptr<cloud::StreamLink>> streamManager_;
  TaskGroup ownHooks_;  // used only without options.pool; no thread until a hook runs
  TaskGroup& hooks_;    // OnGrpcServerChanged runs as a task of its own
  std::unique_ptr<net::NetworkDiagnostics> diagnostics_;
};

}  // namespace talvane::web::api
