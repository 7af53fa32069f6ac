// Operating-system commands behind the network checks: running a program without a shell and
// the command that empties the system's DNS cache.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace talvane::platform {

struct CommandOutcome {
  // Fails when the program cannot be started, ends with a non-zero status or outlives the
  // limit (it is then killed).
  Result<> status;
  // Standard output and standard error together, in the order they were written.
  std::string output;
};

// Runs argv[0], looked up on the search path, with the other elements as its arguments. No
// shell is involved, so nothing in the arguments is interpreted.
CommandOutcome runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The command that flushes the system's DNS cache: "resolvectl flush-caches" (systemd-resolved)
// on Linux, "ipconfig /flushdns" on Windows.
std::vector<std::string> dnsFlushCommand();

}  // namespace talvane::platform
