// What the agent knows about the firmware catalog the monitoring service publishes per
// partner build, and about the URLs firmware files are fetched from: the catalog records,
// the resolve call, the rewriting of GitHub URLs through the service's download proxy, the
// choice of a file for a miner, and the file name derived from a download URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "net/http_client.h"

namespace talvane::firmware {

// ---- catalog records (leaf to root)
struct FirmwareFileRecord {
  std::string label;  // carries "-update" or "-install" for the two packagings of a firmware
  std::string url;
  std::string kind;
  std::string partner_url;  // omitted when empty
  std::int64_t file_size = 0;  // omitted when 0
};
struct FirmwareMemoryNode {
  std::string memory;
  std::vector<FirmwareFileRecord> files;
};
struct FirmwareBoardNode {
  std::string board;
  std::vector<FirmwareMemoryNode> memories;
};
struct FirmwareAsicNode {
  std::string asic;
  std::vector<FirmwareBoardNode> boards;
};
struct FirmwareVersionNode {
  std::string version;
  std::vector<FirmwareAsicNode> asics;
};
struct FirmwareTree {
  std::string partner;
  std::vector<FirmwareVersionNode> versions;
};
struct FirmwareListResponse {
  std::vector<FirmwareTree> firmwares;
  std::string last_version;
};

// Decodes a catalog body; missing keys and nulls read as empty, keys of the wrong type fail.
Result<FirmwareListResponse> parseFirmwareList(std::string_view body);
// The catalog with exactly its own keys, in their order.
nlohmann::ordered_json toJson(const FirmwareListResponse& list);

// The monitoring service's answer for one file.
struct ResolveResponse {
  std::string github_url;
  std::string partner_url;
  std::int64_t file_size = 0;
  std::string kind;
  bool is_chunked = false;
  std::string filename;
};
Result<ResolveResponse> parseResolveResponse(std::string_view body);

// ---- GitHub hosts and the download proxy
// The host names treated as GitHub's (a build setting: comma-separated, compared without port).
const std::vector<std::string>& gitHubHosts();
// Whether host, trimmed and lower-cased, is one of `hosts`.
bool isHostIn(std::string_view host, const std::vector<std::string>& hosts);
// The same against the build's GitHub hosts.
bool isGitHubHost(std::string_view host);
// The host of an absolute URL without port and brackets; nullopt when the URL does not parse.
std::optional<std::string> urlHost(std::string_view url);
// "<base>/api/v1/partner/firmware/download?url=<url escaped>" for a URL on a GitHub host, the URL
// unchanged otherwise (also when it does not parse).
std::string proxyURLFor(std::string_view base, const std::string& url);
// [proxy, direct] for a GitHub URL, [url] for any other.
std::vector<std::string> gitHubURLVariantsFor(std::string_view base, const std::string& url);

// ---- choosing a file
struct CatalogMatch {
  std::string url;
  std::string asic;  // the matched ASIC node's name, lower-cased
  std::int64_t file_size = 0;  // the file's size as the catalog gives it; 0 when it does not
};
// Update packaging first, then install packaging, then the first file.
std::optional<FirmwareFileRecord> pickFirmwareFile(const std::vector<FirmwareFileRecord>& files);
// One pass over the catalog in order; asic, board and memory are expected normalised.
std::optional<CatalogMatch> matchFirmwareInCatalog(const std::vector<FirmwareTree>& trees, const std::string& version,
                                                   const std::string& asic, const std::string& board,
                                                   const std::string& memory);
// Normalises the request, matches, and falls back to the "official" ASIC node.
std::optional<CatalogMatch> findFirmwareInCatalog(const std::vector<FirmwareTree>& trees, const std::string& version,
                                                  std::string_view asic, std::string_view board,
                                                  std::string_view memory);

// The file name a download URL stands for ("" for an empty URL).
std::string extractFilenameFromURL(std::string_view url);

// ---- calls to the monitoring service
struct FirmwareCatalogOptions {
  net::HttpClient* http = nullptr;
  // The monitoring service's HTTPS base (the chosen endpoint's); empty or unset: defaultBase.
  std::function<std::string()> apiBaseProvider;
  std::string defaultBase;  // the built-in default when empty
  std::chrono::milliseconds requestLimit{30'000};
};

// Why the catalog could not be fetched, as the catalog endpoint tells them apart.
struct CatalogFailure {
  enum class Stage { Request, Read, Status, Parse } stage;
  int status = 0;       // the service's status (Stage::Status)
  std::string message;  // the cause, or the body text for Stage::Status
};

class FirmwareCatalog {
 public:
  explicit FirmwareCatalog(FirmwareCatalogOptions options);

  // The provider's base without trailing "/", or the built-in default.
  [[nodiscard]] std::string ovraAPIBase() const;
  [[nodiscard]] std::string ProxyURL(const std::string& url) const;
  [[nodiscard]] std::vector<std::string> GitHubURLVariants(const std::string& url) const;

  Result<ResolveResponse> Resolve(const std::string& buildName, const std::string& version, const std::string& asic,
                                  const std::string& board, const std::string& memory) const;
  // GET <base>/api/v1/partner/firmwares?build_name=...
  [[nodiscard]] tl::expected<FirmwareListResponse, CatalogFailure> fetchFirmwareList(const std::string& base,
                                                                                     const std::string& buildName) const;

 private:
  FirmwareCatalogOptions options_;
};

}  // namespace talvane::firmware
