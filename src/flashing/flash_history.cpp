#include "flashing/flash_history.h"

namespace talvane::flashing {

FlashHistory::FlashHistory(std::filesystem::path file, std::uintmax_t maxBytes)
    : file_(std::move(file)), maxBytes_(maxBytes) {}

Result<> FlashHistory::append(const FirmwareFlashTaskResponse&) { return {}; }

Result<std::vector<nlohmann::ordered_json>> FlashHistory::list(std::size_t) const {
  return std::vector<nlohmann::ordered_json>{};
}

}  // namespace talvane::flashing
