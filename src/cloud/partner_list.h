// The partner builds the monitoring service knows. The miner registry tells supported from
// unsupported miners by their build name; the set it uses comes from the build settings at
// start and is then kept up to date from the service's partner list.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "miners/asic_service.h"
#include "net/http_client.h"

namespace talvane {
class PeriodicTask;
}

namespace talvane::cloud {

inline constexpr std::chrono::seconds kPartnerListPeriod{120};
inline constexpr std::chrono::seconds kPartnerListLimit{15};

// The partner list address under an HTTPS base: one trailing "/" and then a trailing "/api/v1"
// are dropped before "/api/v1/partners" is appended, so "https://h", "https://h/" and
// "https://h/api/v1/" all give "https://h/api/v1/partners".
std::string partnerListURL(std::string_view httpsBase);

// One fetch (15 s limit). A 200 answer holding {"partners": [names]} replaces the registry's
// supported builds with those names (an empty or missing list empties the set). Any failure
// leaves the set as it is and is not logged: the next round tries again.
void fetchPartnersOnce(miners::ASICService& asicService, net::HttpClient& http, const std::string& url);

struct PartnerRefreshOptions {
  std::string url;  // partnerListURL of the HTTPS base
  Clock::duration period = kPartnerListPeriod;
  Clock::duration firstDelay{};  // the first round comes at once
  std::shared_ptr<Clock> clock;  // required
  // Starts one round somewhere it may wait for the service (the blocking pool). Empty: on the
  // clock's thread.
  std::function<void(std::function<void()>)> runOn;
  // Rounds see a child of this context: cancelling it ends the refresh as stop() does.
  Context parent = Context::background();
};

// Fetches the partner list now and then once every period, until stopped. A round in flight
// when the refresh stops is abandoned.
class PartnerRefresh {
 public:
  PartnerRefresh(miners::ASICService& asicService, net::HttpClient& http, PartnerRefreshOptions options);
  ~PartnerRefresh();  // stops
  PartnerRefresh(const PartnerRefresh&) = delete;
  PartnerRefresh& operator=(const PartnerRefresh&) = delete;

  void start();
  // Cancels a round in flight and the next one, and waits (bounded) for the round to end.
  void stop();

 private:
  std::unique_ptr<PeriodicTask> task_;
};

}  // namespace talvane::cloud
