// Checks that a miner's answer is one well-formed JSON document before it is embedded, as sent,
// in an upload: one broken document must not spoil the batch it travels in.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace talvane::telemetry {

// Containers nested deeper than this are refused; no miner document comes close.
inline constexpr std::size_t kMaxJsonDepth = 512;

// nullopt when `text` is exactly one JSON value (white space around it allowed) with well-formed
// UTF-8 and no unpaired surrogate escapes; otherwise the offset of the first byte at fault.
// Builds nothing and allocates nothing; a plain valid document is read once, one the quick
// reading cannot vouch for (a fault, an escape, a non-ASCII byte) once more with care.
std::optional<std::size_t> jsonFault(std::string_view text);

}  // namespace talvane::telemetry
