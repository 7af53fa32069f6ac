// What a child process the agent starts may inherit: nothing but the descriptors it is given.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>

namespace talvane::platform {

// Whatever the agent holds (its listening socket, connections to miners and the service, open
// files) is closed in the child before the program starts. Descriptors the agent opens itself
// carry close-on-exec, but libraries (the HTTP engine's sockets, the event loop's) do not all
// ask for it, so this sweep is what makes it hold for every one. Descriptors 0 to 2, and those
// the file actions set up before the sweep, are kept.
inline void closeInheritedFiles(posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  const long last = ::sysconf(_SC_OPEN_MAX);
  const long end = last > 0 ? std::min(last, 65536L) : 1024L;
  for (long fd = 3; fd < end; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) posix_spawn_file_actions_addclose(&actions, static_cast<int>(fd));
  }
#endif
}

}  // namespace talvane::platform
