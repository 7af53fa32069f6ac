/*
 * Runs three checks of the settings API over tables of inputs with their expected outcomes:
 * masking of an API key, the form of the monitoring server address, and the form of the firmware
 * download URL. One loop goes through each table and prints the input of a failing row, so a new
 * case is just a new row. The two address checks return a value or an error, and the error message
 * has to name the setting, which tells the caller what was refused.
 */
#include "web/api/settings_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace talvane::web::api {
namespace {

// The last four show from eight characters on: in 12345678 they are half of the key, in 1234567
// they would be four of seven.
TEST(SettingsChecks, KeyMaskShowsNoMoreThanTheLastFour) {
  struct Case {
    std::string key;
    std::string masked;
  };
  const Case cases[] = {
      {"", ""},
      {"k", "••••"},
      {"1234567", "••••"},  // the last four would be more than half of it
      {"12345678", "••••5678"},
      {"ak_live_7f3a9c21d4e8b6f0", "••••b6f0"},
  };
  for (const auto& c : cases) {
    const std::string masked = maskAPIKey(c.key);
    EXPECT_EQ(masked, c.masked) << c.key;
    // what an answer shows always reads as a mask, never as a key to store
    EXPECT_EQ(isMaskedAPIKey(masked), !c.key.empty()) << c.key;
  }
  // A mask counts only in its whole shape, so a readable prefix or a missing dot makes the text an
  // ordinary key.
  EXPECT_FALSE(isMaskedAPIKey("ak_live_••••"));
  EXPECT_FALSE(isMaskedAPIKey("•••"));
}

// Ports run from 1 to 65535 in plain digits, and an IPv6 address needs its brackets: in a:b:443
// the host could not be told from the port.
TEST(SettingsChecks, MonitoringServerIsAutoOrHostAndPort) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"auto", true},
      {"monitor.example:443", true},
      {"10.0.0.5:1", true},
      {"10.0.0.5:65535", true},
      {"[::1]:50051", true},
      {"my_host-2.lan:50051", true},
      {"nonsense", false},  // no port: would be dialled as a name with TLS and never link
      {"AUTO", false},
      {"monitor.example", false},
      {"monitor.example:", false},
      {"monitor.example:0", false},
      {"monitor.example:65536", false},
      {"monitor.example:+443", false},
      {"monitor.example:44a", false},
      {":443", false},
      {"a:b:443", false},
      {"[::1", false},
      {"[host]:443", false},
      {"https://monitor.example:443", false},
      {"monitor.example:443/path", false},
      {"mon itor:443", false},
      {"monitor\n.example:443", false},
  };
  for (const auto& c : cases) {
    const auto checked = checkGrpcServer(c.value);
    EXPECT_EQ(checked.has_value(), c.ok) << '"' << c.value << '"';
    if (!checked) {
      EXPECT_NE(checked.error().message.find("grpc_server"), std::string::npos);
    }
  }
}

// Here, unlike for the server, an empty value is refused.
TEST(SettingsChecks, FirmwareBinsUrlIsHttpOrHttps) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"https://files.example/bins", true},
      {"http://10.0.0.5:8080/bins", true},
      {"HTTPS://files.example", true},
      {"https://user@files.example/bins?v=1#top", true},
      {"https://[::1]:8443/bins", true},
      {"", false},
      {"files.example/bins", false},
      {"ftp://files.example/bins", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:///bins", false},
      {"https://files.example:0/bins", false},
      {"https://files.example:99999/bins", false},
      {"https://files example/bins", false},
      {"https://files.example/bins\n", false},
      {"https://files.example/a b", false},
  };
  for (const auto& c : cases) {
    const auto checked = checkFirmwareBinsURL(c.value);
    EXPECT_EQ(checked.has_value(), c.ok) << '"' << c.value << '"';
    if (!checked) {
      EXPECT_NE(checked.error().message.find("firmware_bins_url"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace talvane::web::api
