#include "web/api/api_handler.h"

namespace talvane::web::api {

APIHandler::APIHandler(miners::ASICService& asicService, WSManager* wsManager, SettingsStore& settings,
                       APIHandlerOptions options)
    : asicService_(asicService),
      wsManager_(wsManager),
      settings_(settings),
      options_(std::move(options)),
      hooks_(options_.pool != nullptr ? *options_.pool : ownHooks_) {
  net::NetworkDiagnosticsOptions diagnostics = options_.diagnostics;
  if (diagnostics.pool == nullptr) diagnostics.pool = &hooks_;
  diagnostics_ = std::make_unique<net::NetworkDiagnostics>(std::move(diagnostics));
}

void APIHandler::SetupRoutes(Router& router) {
  auto bind = [this](void (APIHandler::*handler)(Request&, Response&)) {
    return [this, handler](Request& req, Response& res) { (this->*handler)(req, res); };
  };
  // Handlers that only read memory run on the I/O threads; the others may wait on disks,
  // miners or the cloud and run on the blocking pool.
  const RouteOptions inMemory{.runsInline = true};
  auto api = router.group("/api/v1");
  api.get("/miners", bind(&APIHandler::GetMiners), inMemory);
  api.get("/miners/ws", bind(&APIHandler::MinersWebSocket), inMemory);
  api.get("/settings", bind(&APIHandler::GetSettings), inMemory);
  api.post("/settings", bind(&APIHandler::UpdateSettings));
  api.post("/scan", bind(&APIHandler::TriggerNetworkScan), inMemory);
  api.get("/scan/status", bind(&APIHandler::GetScanStatus), inMemory);
  api.post("/ping", bind(&APIHandler::PingPool));
  api.post("/dns/flush", bind(&APIHandler::FlushDNS));
  api.post("/dns/lookup", bind(&APIHandler::NSLookup));
  api.post("/miners/firmware/install", bind(&APIHandler::InstallFirmware));
  api.post("/miners/firmware/update", bind(&APIHandler::UpdateFirmware));
  api.get("/miners/firmware/tasks", bind(&APIHandler::ListFirmwareFlashTasks), inMemory);
  api.get("/miners/firmware/tasks/:task_id", bind(&APIHandler::GetFirmwareFlashTask), inMemory);
  api.get("/miners/firmware/history", bind(&APIHandler::GetFirmwareFlashHistory));
  api.get("/partner/links", bind(&APIHandler::GetPartnerLinks));
  api.get("/partner/logos", bind(&APIHandler::GetPartnerLogos));
  api.get("/firmwares", bind(&APIHandler::GetFirmwares));
  api.post("/firmware/download-local", bind(&APIHandler::DownloadFirmwareLocal));
  api.get("/firmware/download-local/:task_id", bind(&APIHandler::GetDownloadTaskStatus), inMemory);
  api.get("/firmware/cached", bind(&APIHandler::GetCachedFirmwares));
  api.handle("DELETE", "/firmware/cached/:name", bind(&APIHandler::DeleteCachedFirmware));
  api.get("/health", bind(&APIHandler::GetHealth));
  api.post("/miners/apikey/set", bind(&APIHandler::SetAPIKey));
  api.post("/miners/apikey/delete", bind(&APIHandler::DeleteAPIKey));
  api.post("/miners/remove", bind(&APIHandler::RemoveMiners));
}

}  // namespace talvane::web::api
