// The agent's downloader for firmware files: kept apart from the task store so that what uses
// the store with a downloader of its own does not bring the whole engine along.
#include "firmware/local_downloads.h"
#include "multidownloader/multi_downloader.h"

namespace talvane::firmware {

namespace fs = std::filesystem;

Downloader multiSourceDownloader(net::HttpClient& http, const FirmwareCatalog* catalog) {
  return [&http, catalog](const Context& ctx, const std::string& url, const fs::path& out,
                          multidownloader::ProgressCallback progress) -> Result<multidownloader::DownloadResult> {
    multidownloader::MultiDownloader downloader(http);
    // GitHub files go through the monitoring service's proxy first, then directly.
    if (catalog != nullptr) {
      downloader.URLVariants = [catalog](const std::string& u) { return catalog->GitHubURLVariants(u); };
    }
    downloader.OnProgress = std::move(progress);
    return downloader.Download(ctx, url, out);
  };
}


}  // namespace talvane::firmware
