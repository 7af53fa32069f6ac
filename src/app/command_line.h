// The agent's command line. It takes no arguments to run; a few ask it about itself. Anything
// else is a mistake, and a mistyped flag on a farm PC must not start a scan of the farm.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace talvane::app {

// What --help prints: how the agent is configured (environment, files, the web port). The
// built-in scan ranges are those of a build with this version.
std::string usageText(std::string_view version);

// Handles the arguments after the program name. nullopt: none were given and the agent runs.
// Otherwise the exit status, once the answer is written: --help and -h print the usage to out
// (0), --version the version (0); anything else the usage to err (2).
std::optional<int> handleCommandLine(std::span<const std::string_view> args, std::string_view version,
                                     std::ostream& out, std::ostream& err);

}  // namespace talvane::app
