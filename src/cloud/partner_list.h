// The partner builds the monitoring service knows. The miner registry tells supported from
// unsupported miners by their build name; the set it uses comes from the build settings at
// start and is then kept up to date from the service's partner list.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "miners/asic_service.h"
#include "net/http_client.h"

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

// Fetches at once, then once every period, until ctx is cancelled (a fetch in flight is
// abandoned then). Blocks the calling thread.
void runPartnersFetchLoop(const Context& ctx, miners::ASICService& asicService, net::HttpClient& http,
                          const std::string& url,
                          std::chrono::milliseconds period = kPartnerListPeriod);

}  // namespace talvane::cloud
