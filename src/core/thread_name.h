// Threads the agent starts carry a short name (seen by top, debuggers and the idle-thread
// check against the architecture note). The platform layer installs the function that applies
// a name; until then names are ignored.
#pragma once

#include <string_view>

namespace talvane {

using ThreadNamer = void (*)(std::string_view name);
void installThreadNamer(ThreadNamer namer);
// Names the calling thread (at most 15 characters are kept).
void nameThisThread(std::string_view name);

}  // namespace talvane
