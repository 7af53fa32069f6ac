// The miner list endpoint answers with bytes it shares with the registry. An answer still
// waiting to be written must keep its bytes when the registry has meanwhile built a newer
// listing and dropped the one the answer points into.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "miners/asic_service.h"
#include "support/miner_record.h"
#include "web/api/api_handler.h"
#include "web/router.h"

namespace talvane::web::api {
namespace {

miners::DiscoveredASIC record(std::string ip, std::string mac, std::string version) {
  return testsupport::minerRecord(std::move(ip), std::move(mac), {.version = std::move(version)});
}

TEST(MinerListBody, OutlivesTheRegistrysNextListing) {
  SettingsStore settings(SettingsStoreOptions{.file = "/nonexistent/config.cfg", .passphrase = "pass"},
                         SettingsEnvironment{.getenv = [](const std::string&) { return std::optional<std::string>(); },
                                             .hostName = [] { return std::string("host"); },
                                             .unixNow = [] { return std::int64_t{1}; },
                                             .writeFileAtomically = [](const auto&, auto) -> Result<> { return {}; }});
  miners::ASICService asic(miners::ASICServiceOptions{.settings = &settings, .supportedBuildNames = {"zelmar"}});
  std::vector<miners::DiscoveredASIC> found;
  for (int i = 1; i <= 200; ++i)
    found.push_back(record("10.0.0." + std::to_string(i), "02:54:00:00:00:" + std::to_string(i), "1.0"));
  asic.SaveDiscoveredASICs(found, false);

  APIHandler handler(asic, nullptr, settings, APIHandlerOptions{});
  Router router;
  handler.SetupRoutes(router);
  Request req;
  req.method = "GET";
  req.target = req.path = "/api/v1/miners";
  Response res;
  router.serve(req, res);
  const std::string expected = miners::serializeMinersResponse(asic.GetDiscoveredMiners());

  // Every miner reports a new version; the next reader makes the registry drop the old bytes.
  for (auto& r : found) r.FwVersion = "2.0";
  asic.SaveDiscoveredASICs(found, false);
  ASSERT_NE(asic.getMinersListing()->json, expected);

  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(res.bodyView(), expected);
}

}  // namespace
}  // namespace talvane::web::api
