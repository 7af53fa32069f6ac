/*
 * Claims the port with SO_EXCLUSIVEADDRUSE; a refusal leaves the socket open and returns the
 * WSAGetLastError number rather than a message.
 */
#include <winsock2.h>

#include "platform/sockets.h"

namespace talvane::platform {

Result<> useListeningPortAlone(NativeSocket socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return failf("set SO_EXCLUSIVEADDRUSE: error {}", ::WSAGetLastError());
  return {};
}

}  // namespace talvane::platform
