// Options of the agent's listening sockets.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace talvane::platform {

// A socket as the system names it (a descriptor on POSIX systems, a SOCKET on Windows).
using NativeSocket = std::uintptr_t;

// Called before bind: the port then belongs to this socket alone, so a second program (or a
// second agent) that binds it fails and moves on instead of sharing it silently. Windows lets a
// socket with SO_REUSEADDR take a port that another socket is listening on, so there the
// socket asks for SO_EXCLUSIVEADDRUSE; POSIX systems never share a listening port that way, and
// SO_REUSEADDR only lets a restarted agent take its port back while old connections wind down.
Result<> useListeningPortAlone(NativeSocket socket);

}  // namespace talvane::platform
