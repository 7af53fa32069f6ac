// What the rest of the agent asks of the standing link to the monitoring service, without
// pulling gRPC into its headers. StreamManager is the implementation; tests put fakes in its
// place. Holders keep it in a shared pointer published atomically, because the start-up frame
// creates it after the REST handlers and may replace it while they run.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"
#include "miners/scan_manager.h"

namespace talvane::cloud {

// The partner's web links as the monitoring service knows them.
struct PartnerLinks {
  std::string OfficialSiteURL;
  std::string SupportURL;
};

// The streams of one pool as the health check sees them, for the agent's metrics.
struct StreamPoolState {
  std::string pool;             // "control" or "dynamic"
  std::size_t healthy = 0;      // up and usable
  std::size_t unhealthy = 0;    // broken, waiting for maintenance to drop them
  std::size_t connecting = 0;   // being set up
};

class StreamLink : public miners::FarmLink {
 public:
  // True while a Control stream is up, and during the grace period after (re)connecting.
  [[nodiscard]] virtual bool HasHealthyControlStream() = 0;
  // One-off call with the stored build name. Errors: "build_name is not configured",
  // "partner links not found[: <reason>]", or the call's failure.
  virtual Result<PartnerLinks> GetPartnerLinksByBuildName() = 0;
};

}  // namespace talvane::cloud
