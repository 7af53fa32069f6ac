// Choice of the local web port.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace talvane::net {

// The first port from first to last (both included) on which a listener on all interfaces
// can be opened; the listener is closed again at once, so the port is only known to have
// been free at the moment of the test.
Result<std::uint16_t> GetAvailablePort(std::uint16_t first, std::uint16_t last);

}  // namespace talvane::net
