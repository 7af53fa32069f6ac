// The record of finished flash tasks: one JSON line per task in an append-only file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace talvane::flashing {

struct FirmwareFlashTaskResponse;

// The entry of one finished task: task_id, finished_at, started_at, mode, status, version and
// firmware_url (when set), and per miner its mac, result_code and err_message (when set).
nlohmann::ordered_json historyEntry(const FirmwareFlashTaskResponse& task);

class FlashHistory {
 public:
  // `maxBytes`: past this size the file is rewritten keeping its newest half.
  explicit FlashHistory(std::filesystem::path file, std::uintmax_t maxBytes = 5 * 1024 * 1024);

  // Appends one entry for a finished task.
  Result<> append(const FirmwareFlashTaskResponse& task);
  // Entries, newest first, at most `limit`. Lines that are not whole JSON objects are skipped.
  [[nodiscard]] Result<std::vector<nlohmann::ordered_json>> list(std::size_t limit) const;

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  Result<> trim(std::uintmax_t size);

  std::filesystem::path file_;
  std::uintmax_t maxBytes_;
  mutable std::mutex mutex_;
};

}  // namespace talvane::flashing
