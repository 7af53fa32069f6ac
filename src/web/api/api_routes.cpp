#include "web/api/api_handler.h"

namespace talvane::web::api {

APIHandler::APIHandler(miners::ASICService& asicService, WSManager* wsManager, SettingsStore& settings,
                       APIHandlerOptions options)
    : asicService_(asicService),
      wsManager_(wsManager),
      settings_(settings),
      options_(std::move(options)),
      hooks_(options_.pool != nullptr ? *options_.pool : ownHooks_) {
  // The checks' name lookups run on a lane of the diagnostics' own, never the caller's.
  diagnostics_ = std::make_unique<net::NetworkDiagnostics>(options_.diagnostics);
}

void APIHandler::SetupRoutes(Router& router) {
  auto bind = [this](void (APIHandler::*handler)(Request&, Response&)) {
    return [this, handler](Request& req, Response& res) { (this->*handler)(req, res); };
  };
  // Handlers that only read memory run on the I/O threads; those that wait on miners, or run
  // for long, on the bounded miners lane (beyond its bound they are answered "busy"); the
  // others wait briefly on disks or the cloud and run on the blocking lane.
  const RouteOptions inMemory{.runsInline = true};
  const RouteOptions longOperation{.lane = Lane::Miners};
  auto api = router.group("/api/v1");
  api.get("/miners", bind(&APIHandler::GetMiners), inMemory);
  api.get("/miners/ws", bind(&APIHandler::MinersWebSocket), inMemory);
  api.get("/settings", bind(&APIHandler::GetSettings), inMemory);
  api.post("/settings", bind(&APIHandler::UpdateSettings));
  api.post("/scan", bind(&APIHandler::TriggerNetworkScan), inMemory);
  api.get("/scan/status", bind(&APIHandler::GetScanStatus), inMemory);
  api.post("/ping", bind(&APIHandler::PingPool), longOperation);
  api.post("/dns/flush", bind(&APIHandler::FlushDNS), longOperation);
  api.post("/dns/lookup", bind(&APIHandler::NSLookup), longOperation);
  api.post("/miners/firmware/install", bind(&APIHandler::InstallFirmware));
  api.post("/miners/firmware/update", bind(&APIHandler::UpdateFirmware));
  api.get("/miners/firmware/tasks", bind(&APIHandler::ListFirmwareFlashTasks), inMemory);
  api.get("/miners/firmware/tasks/:task_id", bind(&APIHandler::GetFirmwareFlashTask), inMemory);
  api.get("/miners/firmware/history", bind(&APIHandler::GetFirmwareFlashHistory));
  api.get("/partner/links", bind(&APIHandler::GetPartnerLinks));
  api.get("/partner/logos", bind(&APIHandler::GetPartnerLogos));
  api.get("/firmwares", bind(&APIHandler::GetFirmwares));
  api.post("/firmware/download-local", bind(&APIHandler::DownloadFirmwareLocal), longOperation);
  api.get("/firmware/download-local/:task_id", bind(&APIHandler::GetDownloadTaskStatus), inMemory);
  api.get("/firmware/cached", bind(&APIHandler::GetCachedFirmwares));
  api.handle("DELETE", "/firmware/cached/:name", bind(&APIHandler::DeleteCachedFirmware));
  api.get("/health", bind(&APIHandler::GetHealth));
  api.post("/miners/apikey/set", bind(&APIHandler::SetAPIKey), longOperation);
  api.post("/miners/apikey/delete", bind(&APIHandler::DeleteAPIKey), longOperation);
  api.post("/miners/remove", bind(&APIHandler::RemoveMiners), longOperation);
}

}  // namespace talvane::web::api
