// This test program started again as a child process, for what must happen in a process of its
// own (a console of its own, an environment of its own).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvane::wintest {

// Runs this program with `args` in a new console without a window. The child writes its
// findings to a file; returns them, or nullopt when the child did not end in time.
std::optional<std::string> runChild(const std::vector<std::string>& args);

// The child side: true when args name a child role, which has then been played.
bool playChildRole(int argc, char** argv);

}  // namespace talvane::wintest
