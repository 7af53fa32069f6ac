// The firmware catalog of the agent's build, and local downloads into the firmware cache: start
// one, poll its task, list what the cache holds, delete a cached file.
#include <fmt/format.h>

#include "firmware/catalog.h"
#include "firmware/firmware_cache.h"
#include "firmware/local_downloads.h"
#include "web/api/api_error.h"
#include "web/api/api_handler.h"
#include "web/api/binding.h"

namespace talvane::web::api {

namespace {

// The four values that together pick one firmware in the catalog's Resolve. Each must be a
// non-empty string; when several are missing, the answer names the first in the order read here.
struct DownloadLocalRequest {
  std::string version;
  std::string asic;
  std::string board;
  std::string memory;

  static DownloadLocalRequest read(FieldReader& reader) {
    DownloadLocalRequest out;
    out.version = reader.requiredString("version");
    out.asic = reader.requiredString("asic");
    out.board = reader.requiredString("board");
    out.memory = reader.requiredString("memory");
    return out;
  }
};

}  // namespace

// Fetches the list from the monitoring service during the request, so the caller waits for that
// round trip. A build name is needed first because the list is asked for by build.
void APIHandler::GetFirmwares(Request&, Response& res) {
  const std::string buildName = settings_.GetConfig().BuildName;
  if (buildName.empty()) {
    writeError(res, 400, ErrorClass::Config, "build_name is not configured");
    return;
  }
  // The catalog is reached through the local download service, so without that service there is no
  // list to fetch either.
  if (localDownloads_ == nullptr) {
    writeError(res, 500, ErrorClass::FirmwareFetch, "failed to fetch firmwares: firmware catalog is not initialized");
    return;
  }
  auto list = localDownloads_->catalog().fetchFirmwareList(monitoringBase(), buildName);
  if (!list) {
    using Stage = firmware::CatalogFailure::Stage;
    const auto& failure = list.error();
    // The stage at which the fetch failed decides the error class, so a client can tell an
    // unreachable service from an unreadable answer. A new stage needs its own case: without one,
    // the return below would leave the response unwritten.
    switch (failure.stage) {
      case Stage::Request:
        writeError(res, 500, ErrorClass::FirmwareFetch, fmt::format("failed to fetch firmwares: {}", failure.message));
        break;
      case Stage::Read:
        writeError(res, 500, ErrorClass::ExternalAPI, fmt::format("failed to read response: {}", failure.message));
        break;
      case Stage::Status:
        // Here the status carried by the failure is passed on, with its message unprefixed: a
        // failure.status of 404 reaches the client as 404, where the other stages answer 500.
        writeError(res, failure.status, ErrorClass::ExternalAPI, failure.message);
        break;
      case Stage::Parse:
        writeError(res, 500, ErrorClass::Parse, fmt::format("failed to parse response: {}", failure.message));
        break;
    }
    return;
  }
  res.json(200, firmware::toJson(*list));
}

// Resolves the request to one firmware, then either reports the cached copy or starts a background
// download. Both answers are 200, so a client tells them apart by "status": "already_cached" comes
// with a file path, "downloading" with a task id to poll through GetDownloadTaskStatus.
void APIHandler::DownloadFirmwareLocal(Request& req, Response& res) {
  auto request = bindJSON<DownloadLocalRequest>(req, res);
  // bindJSON has already written the 400 answer, so nothing may be added to the response here.
  if (!request) return;
  const std::string buildName = settings_.GetConfig().BuildName;
  if (buildName.empty()) {
    writeError(res, 400, ErrorClass::Config, "build_name is not configured");
    return;
  }
  if (localDownloads_ == nullptr) {
    writeError(res, 500, ErrorClass::FirmwareResolve, "resolve firmware failed: firmware cache is not initialized");
    return;
  }
  auto resolved =
      localDownloads_->catalog().Resolve(buildName, request->version, request->asic, request->board, request->memory);
  if (!resolved) {
    writeError(res, 500, ErrorClass::FirmwareResolve, fmt::format("resolve firmware failed: {}", resolved.error().message));
    return;
  }
  // The service names the file; a name it leaves out is taken from the URL, as the download does.
  // A file of that name counts only when it is the one resolved: from that URL, of that size.
  const std::string filename = firmware::LocalDownloads::fileNameOf(*resolved);
  auto& cache = localDownloads_->cache();
  // An empty name cannot be looked up in the cache, so that case goes straight to the download.
  if (!filename.empty() && cache.holds(filename, firmware::LocalDownloads::wantedOf(*resolved))) {
    nlohmann::ordered_json body;
    body["status"] = "already_cached";
    body["filename"] = filename;
    body["file_path"] = cache.GetPath(filename).string();
    res.json(200, body);
    return;
  }
  // The task's id is the only part of it used below; the status and progress sent are fixed
  // opening values, and later ones come from polling.
  const firmware::DownloadTask task = localDownloads_->start(*resolved);
  nlohmann::ordered_json body;
  body["task_id"] = task.task_id;
  body["status"] = "downloading";
  body["progress"] = 0;
  res.json(200, body);
}

void APIHandler::GetDownloadTaskStatus(Request& req, Response& res) {
  // A missing download service and an unknown id both end as nullopt, so a polling client gets the
  // same 404 for either.
  const auto task = localDownloads_ != nullptr ? localDownloads_->get(req.param("task_id")) : std::nullopt;
  if (!task) {
    writeError(res, 404, ErrorClass::NotFound, "download task not found");
    return;
  }
  res.json(200, firmware::toJson(*task));
}

void APIHandler::GetCachedFirmwares(Request&, Response& res) {
  if (localDownloads_ == nullptr) {
    writeError(res, 500, ErrorClass::Internal, "failed to list cached firmwares: firmware cache is not initialized");
    return;
  }
  auto rows = localDownloads_->cache().List();
  if (!rows) {
    writeError(res, 500, ErrorClass::Internal, fmt::format("failed to list cached firmwares: {}", rows.error().message));
    return;
  }
  // Starting from an explicit array makes an empty cache answer [] instead of null.
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& row : *rows) body.push_back(firmwarecache::toJson(row));
  res.json(200, body);
}

void APIHandler::DeleteCachedFirmware(Request& req, Response& res) {
  if (localDownloads_ == nullptr) {
    writeError(res, 500, ErrorClass::Internal, "failed to delete cached firmware: firmware cache is not initialized");
    return;
  }
  const std::string name = req.param("name");
  // Two layers of result: an error means the removal itself failed and gives 500, while a success
  // still carries an outcome that may be a refusal.
  auto removed = localDownloads_->cache().remove(name);
  if (!removed) {
    writeError(res, 500, ErrorClass::Internal, fmt::format("failed to delete cached firmware: {}", removed.error().message));
    return;
  }
  using firmwarecache::RemoveOutcome;
  // Every refusal returns from inside the switch; only Removed breaks out to the "deleted" answer
  // below. A file still being downloaded is refused with 409, so the client can try again later.
  switch (*removed) {
    case RemoveOutcome::InvalidName:
      writeError(res, 400, ErrorClass::Binding, "invalid file name");
      return;
    case RemoveOutcome::Downloading:
      writeError(res, 409, ErrorClass::Validation, "firmware file is being downloaded");
      return;
    case RemoveOutcome::NotFound:
      writeError(res, 404, ErrorClass::NotFound, "cached firmware not found");
      return;
    case RemoveOutcome::Removed:
      break;
  }
  nlohmann::ordered_json body;
  body["status"] = "deleted";
  body["filename"] = name;
  res.json(200, body);
}

}  // namespace talvane::web::api
