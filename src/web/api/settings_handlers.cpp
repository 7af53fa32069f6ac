#include "core/log.h"
#include "core/strings.h"
#include "net/address_ranges.h"
#include "web/api/api_error.h"
#include "web/api/api_handler.h"
#include "web/api/binding.h"
#include "web/api/settings_checks.h"

namespace talvane::web::api {
namespace {

// Body of a settings update: every key is optional; an absent key leaves the setting as it is.
struct SettingsRequest {
  std::optional<std::string> ApiKey, Password, ScanNetworks, NodeID, FarmHashID, GrpcServer, MaxParallelUpdates,
      MaxParallelDiscoveryIP, FirmwareBinsURL, WebPassword;
  std::optional<std::int64_t> ScanInterval;
  std::optional<std::vector<std::string>> FirmwareVersionList;

  static SettingsRequest read(FieldReader& r) {
    SettingsRequest s;
    s.ApiKey = r.optionalString("api_key");
    s.Password = r.optionalString("password");
    s.ScanNetworks = r.optionalString("scan_networks");
    s.ScanInterval = r.optionalInt("scan_interval");
    s.NodeID = r.optionalString("node_id");
    s.FarmHashID = r.optionalString("farm_hash_id");
    s.GrpcServer = r.optionalString("grpc_server");
    s.MaxParallelUpdates = r.optionalString("max_parallel_updates");
    s.MaxParallelDiscoveryIP = r.optionalString("max_parallel_discovery_ip");
    s.FirmwareBinsURL = r.optionalString("firmware_bins_url");
    s.FirmwareVersionList = r.optionalStringList("firmware_version_list");
    s.WebPassword = r.optionalString("web_password");
    return s;
  }
};

bool isAutomatic(const std::string& grpcServer) { return grpcServer.empty() || grpcServer == "auto"; }

}  // namespace

void APIHandler::SetGrpcServerOptions(const std::vector<std::string>& candidates) {
  serverOptions_.clear();
  if (candidates.empty()) return;
  serverOptions_.push_back({"auto", "Auto (best latency)"});
  for (const auto& candidate : candidates) {
    std::string id(text::trim(candidate));
    if (id.empty()) continue;
    serverOptions_.push_back({id, id.substr(0, id.find(':'))});
  }
}

nlohmann::ordered_json APIHandler::fillSettingsResponse(Settings settings) const {
  settings.Password.clear();  // the miners' password never leaves the agent
  const bool webPasswordSet = !settings.WebPassword.empty();
  settings.WebPassword.clear();  // nor does the web interface's
  // Nor does the key: any page or script that reaches the port reads this answer. The last
  // characters let an operator tell which key is in use; the flag says whether there is one.
  const bool keySet = !settings.ApiKey.empty();
  settings.ApiKey = maskAPIKey(settings.ApiKey);
  bool automatic = false;
  std::int64_t medianMS = 0;
  std::string active;
  if (serverManager_ != nullptr) {
    // The endpoint in use, which the stored value only names when it is pinned.
    automatic = !serverManager_->IsManualOverride();
    medianMS = serverManager_->GetMedianMS();
    active = serverManager_->GetBestAddr();
    settings.GrpcServer = automatic ? "auto" : active;
  } else {
    automatic = isAutomatic(settings.GrpcServer);
    if (automatic) {
      settings.GrpcServer = "auto";
    } else {
      active = settings.GrpcServer;
    }
  }
  nlohmann::ordered_json body;
  body["settings"] = settingsToJson(settings);
  body["web_password_set"] = webPasswordSet;
  body["api_key_set"] = keySet;
  if (!serverOptions_.empty()) {
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    for (const auto& option : serverOptions_) options.push_back({{"id", option.id}, {"label", option.label}});
    body["server_options"] = std::move(options);
  }
  body["grpc_server_auto"] = automatic;
  if (medianMS != 0) body["grpc_server_median_ms"] = medianMS;
  if (!active.empty()) body["active_grpc_server"] = active;
  body["status"] = "success";
  return body;
}

void APIHandler::GetSettings(Request&, Response& res) { res.json(200, fillSettingsResponse(settings_.GetConfig())); }

void APIHandler::UpdateSettings(Request& req, Response& res) {
  auto request = bindJSON<SettingsRequest>(req, res);
  if (!request) return;

  // Values that could not work are refused before anything changes: a server that is not
  // host:port would be dialled and reported as connected, a URL that is not one breaks the
  // pages that link to it.
  std::optional<std::string> server;
  if (request->GrpcServer) {
    server = std::string(text::trim(*request->GrpcServer));
    if (auto usable = checkGrpcServer(*server); !usable) {
      writeError(res, 400, ErrorClass::Validation, usable.error().message);
      return;
    }
  }
  if (request->FirmwareBinsURL) {
    if (auto usable = checkFirmwareBinsURL(*request->FirmwareBinsURL); !usable) {
      writeError(res, 400, ErrorClass::Validation, usable.error().message);
      return;
    }
  }
  // The masked key an answer showed, sent back as it was, leaves the key as it is.
  if (request->ApiKey && isMaskedAPIKey(*request->ApiKey)) request->ApiKey.reset();

  const Settings old = settings_.GetConfig();
  Settings next = old;
  if (request->ScanNetworks) {
    std::string networks(text::trim(*request->ScanNetworks));
    if (networks.empty()) {
      writeError(res, 400, ErrorClass::Binding, "scan_networks cannot be empty");
      return;
    }
    // A range the sweep would skip is refused here, with the sweep's own reason.
    if (auto usable = net::checkScanNetworks(networks); !usable) {
      writeError(res, 400, ErrorClass::Binding, usable.error().message);
      return;
    }
    next.ScanNetworks = std::move(networks);
  }
  if (request->ScanInterval) {
    if (*request->ScanInterval < kMinScanInterval) {
      writeError(res, 400, ErrorClass::Binding, "scan_interval must be at least 60");
      return;
    }
    next.ScanInterval = *request->ScanInterval;
  }
  if (request->ApiKey) {
    // The key travels in the metadata of every call to the monitoring service, which carries
    // printable ASCII only; a key pasted with a tab or line break would break every call.
    if (!text::isPrintableAscii(*request->ApiKey)) {
      writeError(res, 400, ErrorClass::Binding,
                 "api_key may hold printable ASCII characters only (no tabs, line breaks or other control "
                 "characters)");
      return;
    }
    next.ApiKey = *request->ApiKey;
  }
  if (request->Password) next.Password = request->Password->empty() ? options_.defaultMinerPassword : *request->Password;
  if (request->NodeID) next.NodeID = *request->NodeID;
  if (request->FarmHashID) next.FarmHashID = *request->FarmHashID;

  bool serverChanged = false;
  if (server) {
    // The ServerManager may reconnect the streams from inside these calls, before the
    // settings are saved.
    if (isAutomatic(*server)) {
      if (serverManager_ != nullptr) serverManager_->ClearManualOverride();
      next.GrpcServer = "auto";
      serverChanged = old.GrpcServer != "auto";
    } else {
      if (serverManager_ != nullptr) serverManager_->SetManualOverride(*server);
      next.GrpcServer = *server;
      serverChanged = *server != old.GrpcServer;
    }
  }
  if (request->MaxParallelUpdates) next.MaxParallelUpdates = *request->MaxParallelUpdates;
  if (request->MaxParallelDiscoveryIP) next.MaxParallelDiscoveryIP = *request->MaxParallelDiscoveryIP;
  if (request->FirmwareBinsURL) next.FirmwareBinsURL = *request->FirmwareBinsURL;
  if (request->FirmwareVersionList) next.FirmwareVersionList = *request->FirmwareVersionList;
  // An empty web password turns sign-in off; a new one ends every session opened under the old.
  if (request->WebPassword) next.WebPassword = *request->WebPassword;

  const bool networksChanged = old.ScanNetworks != next.ScanNetworks;
  const bool apiKeyChanged = request->ApiKey && *request->ApiKey != old.ApiKey;
  const bool farmChanged = request->FarmHashID && *request->FarmHashID != old.FarmHashID;

  if (networksChanged) {
    log::info("🔄 Scan network range changed from '{}' to '{}' - clearing miners lists",
              text::escapeForLog(old.ScanNetworks), text::escapeForLog(next.ScanNetworks));
    asicService_.ClearAllMiners();
  }
  if (auto saved = settings_.SaveSettings(next); !saved) {
    writeError(res, 500, ErrorClass::SettingsSave, saved.error().message);
    return;
  }
  settings_.UpdateConfig(next);
  if (next.WebPassword != old.WebPassword) {
    log::info("{}", next.WebPassword.empty()  ? "🔓 Web sign-in turned off"
                    : old.WebPassword.empty() ? "🔐 Web sign-in turned on"
                                              : "🔐 Web password changed: every session ended");
    // A push channel opened under the old rule would go on showing the farm.
    if (wsManager_ != nullptr) wsManager_->closeAll();
  }

  if (serverChanged && onGrpcServerChanged_) hooks_.spawn(onGrpcServerChanged_);
  if (scanManager_) {
    if (networksChanged) scanManager_->TriggerForced();
    else if (apiKeyChanged || farmChanged) scanManager_->TriggerIdle();
  }

  nlohmann::ordered_json body = fillSettingsResponse(next);
  body["message"] = (networksChanged || apiKeyChanged || farmChanged)
                        ? "Settings updated successfully. Network scan triggered."
                        : "Settings updated successfully.";
  body["message_code"] = "settings_updated";
  res.json(200, body);
}

}  // namespace talvane::web::api
