/*
 * Sets SO_REUSEADDR on a socket that stays the caller's, even on failure, and returns a refused
 * setsockopt as errno's text.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/sockets.h"

namespace talvane::platform {

Result<> useListeningPortAlone(NativeSocket socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return failf("set SO_REUSEADDR: {}", std::strerror(errno));
  return {};
}

}  // namespace talvane::platform
