// The build settings as the start-up frame uses them.
#pragma once

#include <string>
#include <vector>

namespace talvane::app {

struct BuildInfo {
  std::string version;
  std::string buildName;
  std::string grpcCandidates;
  std::string defaultGrpcCandidates;
  std::string supportedPartners;
  std::string firmwareFilter;
  std::string noBrowser;
  std::string routerMode;
  std::string settingsPassphrase;
  std::string defaultMinerPassword;

  static BuildInfo fromBuild();
};

// Splits a comma-separated build list, trimming pieces and dropping empty ones.
std::vector<std::string> parseSupportedPartners(const std::string& list);

}  // namespace talvane::app
