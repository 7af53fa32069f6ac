/*
 * Copies the compiled-in build constants into a BuildInfo that owns its strings, and leaves the
 * splitting of partner lists to the shared text helper.
 */
#include "app/build_info.h"

#include "core/build_settings.h"
#include "core/strings.h"

namespace talvane::app {

BuildInfo BuildInfo::fromBuild() {
  // Designated initializers must keep the order in which BuildInfo declares its fields; a field
  // left out here would still compile and be an empty string.
  return BuildInfo{
      .version = std::string(build::kVersion),
      .buildName = std::string(build::kBuildName),
      .grpcCandidates = std::string(build::kGrpcCandidates),
      .defaultGrpcCandidates = std::string(build::kDefaultGrpcCandidates),
      .supportedPartners = std::string(build::kSupportedPartners),
      .firmwareFilter = std::string(build::kFirmwareFilter),
      .noBrowser = std::string(build::kNoBrowser),
      .routerMode = std::string(build::kRouterMode),
      .settingsPassphrase = std::string(build::kSettingsPassphrase),
      .defaultMinerPassword = std::string(build::kDefaultMinerPassword),
  };
}

std::vector<std::string> parseSupportedPartners(const std::string& list) { return text::splitTrimmed(list, ','); }

}  // namespace talvane::app
