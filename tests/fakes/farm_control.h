// Run-time control of a running farm from a JSON document (minersim's --control file):
//
//   {
//     "miners": {
//       "127.1.0.5":             {"fault": "hang"},
//       "127.1.0.6-127.1.0.9":   {"fault": "slow", "delay_ms": 2500},
//       "127.1.0.7":             {"online": false},
//       "127.1.0.8":             {"fault": "status", "status": 500, "path": "/api/v1/firmware"},
//       "127.1.0.10":            {"fault": "huge-body", "bytes": 1073741824}
//     }
//   }
//
// Keys are single addresses or inclusive ranges; later entries override earlier ones for the
// same miner. Fault names are those of faultName(). A miner that a previous document named and
// the current one does not goes back to no fault and online.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/miner_farm.h"

namespace talvane::fakes {

struct ControlEntry {
  std::uint32_t first = 0;  // inclusive address range, host order
  std::uint32_t last = 0;
  std::optional<FaultSpec> fault;
  std::optional<bool> online;
};

struct ControlDocument {
  std::vector<ControlEntry> entries;
};

// Parses a control document; on failure returns nullopt and sets error.
[[nodiscard]] std::optional<ControlDocument> parseControl(std::string_view text, std::string& error);

class FarmController {
 public:
  explicit FarmController(MinerFarm& farm) : farm_(farm) {}
  // Brings the farm to the state the document describes; returns the number of miners touched.
  std::size_t apply(const ControlDocument& document);

 private:
  MinerFarm& farm_;
  std::set<std::uint32_t> named_;  // miners the last applied document named
};

}  // namespace talvane::fakes
