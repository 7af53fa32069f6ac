// Semantic versions as the agent and the monitoring service write them: "1.2.6", "v1.2",
// "1.2.6-rc.5+build.7". The agent compares its own version with the newest one the service
// knows to tell the browser that an update exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> preRelease;  // dot-separated identifiers after "-"; empty for a release
  std::string build;                    // metadata after "+"; never part of a comparison
};

// Accepts an optional leading "v" and missing minor or patch numbers (taken as 0), followed by
// an optional pre-release ("-" and dot-separated identifiers of [0-9A-Za-z-], numeric ones
// without leading zeros) and optional build metadata ("+" and identifiers of the same set).
// Anything else, the empty text included, is nullopt.
std::optional<Version> parse(std::string_view text);

// Precedence: negative when a ranks below b, zero when equal, positive above. Numbers compare
// numerically; a pre-release ranks below its release; pre-release identifiers compare one by
// one (numeric ones numerically and below alphanumeric ones, those in ASCII order), and a
// shorter list that matches a longer one's start ranks below it. Build metadata is ignored.
int compare(const Version& a, const Version& b);

// True exactly when latest parses and ranks above current, which parses too.
bool IsNewerVersion(std::string_view current, std::string_view latest);

}  // namespace talvane::semver
