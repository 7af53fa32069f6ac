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
// shell is involved, so nothing in the arguments is interpreted. The program inherits none of
// the agent's sockets or files, only its output pipe (and /dev/null or the console as input):
// a program that outlives the agent, or leaves something running, holds no port of the agent.
CommandOutcome runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The command that flushes the system's DNS cache: "resolvectl flush-caches" (systemd-resolved)
// on Linux, "ipconfig /flushdns" on Windows.
std::vector<std::string> dnsFlushCommand();

// The name of an IP address (IPv4 or IPv6 literal) by the system resolver's reverse lookup. An
// address without a name fails with "no such host" rather than giving its own text back as a
// name. Blocks the calling thread for as long as the resolver takes.
Result<std::string> reverseLookup(const std::string& address);

}  // namespace talvane::platform
