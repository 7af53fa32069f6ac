/*
 * Starts a network scan on request and reports the state of the current one, both through the scan
 * manager, which may be absent. Starting answers 202, or 200 with the running scan's id.
 */
#include "web/api/api_error.h"
#include "web/api/api_handler.h"

namespace talvane::web::api {

void APIHandler::TriggerNetworkScan(Request&, Response& res) {
  if (!scanManager_) {
    writeError(res, 503, ErrorClass::Internal, "scan manager not initialized");
    return;
  }
  nlohmann::ordered_json body;
  auto status = scanManager_->Status();
  if (status.running) {
    body["status"] = "already_running";
    body["scan_id"] = status.scanID;
    res.json(200, body);
    return;
  }
  scanManager_->TriggerManual();
  body["status"] = "started";
  // Read again because the status above was taken before the trigger.
  body["scan_id"] = scanManager_->Status().scanID;
  res.json(202, body);
}

void APIHandler::GetScanStatus(Request&, Response& res) {
  nlohmann::ordered_json body;
  miners::ScanStatus status;
  // Without a manager the default status is reported with 200, where the trigger answers 503.
  if (scanManager_) status = scanManager_->Status();
  body["running"] = status.running;
  if (status.scanID != 0) body["scan_id"] = status.scanID;
  res.json(200, body);
}

}  // namespace talvane::web::api
