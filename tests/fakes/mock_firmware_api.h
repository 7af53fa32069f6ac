// The firmware side of the mock monitoring service's HTTPS API, added to a MockMonitoringApi
// through its routes:
//
//   GET  /api/v1/partner/firmwares?build_name=B         the catalog of listed firmware files
//   GET  /api/v1/partner/firmware/resolve?build_name=B&version=V&asic=A&board=BD&memory=M
//                                                        the one listed file for V/A/BD/M, or
//                                                        404 {"message":"firmware not found"}
//   GET, HEAD /api/v1/partner/firmware/download?url=U    the download proxy: fetches U (plain
//                                                        HTTP, Range passed on) and answers with
//                                                        what it got, or with a set failure
//
//   MockFirmwareApi firmware(api);
//   firmware.addFirmware({.version = "1.2.6", .asic = "s19-126", .board = "aml", .memory = "nand",
//                         .url = source.url("/acme/fw.tar.gz"), .size = 4096});
//   firmware.failProxy(502);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvane::fakes {

class MockMonitoringApi;

// One file of the catalog.
struct ListedFirmware {
  std::string partner = "zelmar";
  std::string version;
  std::string asic;
  std::string board;
  std::string memory;
  std::string label;  // default: the file name
  std::string url;    // where the file lives (the GitHub stand-in)
  std::int64_t size = 0;
  std::string filename;  // default: the last element of the URL's path
  std::string kind = "update";
};

class MockFirmwareApi {
 public:
  explicit MockFirmwareApi(MockMonitoringApi& api);
  ~MockFirmwareApi();
  MockFirmwareApi(const MockFirmwareApi&) = delete;
  MockFirmwareApi& operator=(const MockFirmwareApi&) = delete;

  void addFirmware(ListedFirmware firmware);
  void setLastVersion(std::string version);
  // The catalog answers this status and body instead of the listing (nullopt: the listing).
  void setCatalogAnswer(std::optional<std::pair<int, std::string>> answer);
  // Every proxied download answers this status and body until cleared (0 clears).
  void failProxy(int status, std::string body = "bad gateway");
  // The catalog's JSON as served.
  [[nodiscard]] std::string catalogJson() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvane::fakes
