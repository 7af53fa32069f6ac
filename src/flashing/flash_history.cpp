#include "flashing/flash_history.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "core/json_text.h"
#include "core/log.h"
#include "firmware/firmware_cache.h"
#include "flashing/flash_tracker.h"

namespace talvane::flashing {

namespace {

// The lines of the file as written, torn ones included.
Result<std::vector<std::string>> readLines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::vector<std::string>{};
    return failf("failed to open {}", file.string());
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  }
  if (in.bad()) return failf("failed to read {}", file.string());
  return lines;
}

bool endsTorn(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() <= 0) return false;
  in.seekg(-1, std::ios::end);
  char last = '\n';
  in.get(last);
  return in && last != '\n';
}

// One entry, or nothing for a line that is not a whole JSON object.
std::optional<nlohmann::ordered_json> parseEntry(const std::string& line) {
  auto entry = nlohmann::ordered_json::parse(line, nullptr, false);
  if (entry.is_discarded() || !entry.is_object() || !entry.contains("task_id")) return std::nullopt;
  return entry;
}

}  // namespace

nlohmann::ordered_json historyEntry(const FirmwareFlashTaskResponse& task) {
  nlohmann::ordered_json j;
  j["task_id"] = task.taskId;
  j["finished_at"] = firmwarecache::rfc3339(task.finishedAt.value_or(task.startedAt));
  j["started_at"] = firmwarecache::rfc3339(task.startedAt);
  j["mode"] = task.mode;
  j["status"] = task.status;
  if (!task.version.empty()) j["version"] = task.version;
  if (!task.firmwareUrl.empty()) j["firmware_url"] = task.firmwareUrl;
  nlohmann::ordered_json miners = nlohmann::ordered_json::array();
  for (const auto& row : task.miners) {
    nlohmann::ordered_json m;
    m["mac"] = row.mac;
    // A miner that never finished (the task ended around it) is recorded by its last status.
    m["result_code"] = row.resultCode.empty() ? row.status : row.resultCode;
    if (!row.errMessage.empty()) m["err_message"] = row.errMessage;
    if (!row.versionBefore.empty()) m["version_before"] = row.versionBefore;
    if (!row.versionAfter.empty()) m["version_after"] = row.versionAfter;
    miners.push_back(std::move(m));
  }
  j["miners"] = std::move(miners);
  return j;
}

FlashHistory::FlashHistory(std::filesystem::path file, std::uintmax_t maxBytes)
    : file_(std::move(file)), maxBytes_(maxBytes) {}

Result<> FlashHistory::append(const FirmwareFlashTaskResponse& task) {
  std::string line = jsonText(historyEntry(task)) + "\n";
  std::lock_guard lock(mutex_);
  // A line torn by a crash is ended first, so that it does not swallow this one.
  if (endsTorn(file_)) line.insert(line.begin(), '\n');
  {
    // One write of the whole line: a crash leaves at most one torn line at the end, which
    // readers skip.
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    if (!out) return failf("failed to open {}", file_.string());
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    if (!out) return failf("failed to write {}", file_.string());
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  if (!ec && size > maxBytes_) return trim(size);
  return {};
}

// Rewrites the file with its newest entries, at most half the limit, under a new name that then
// replaces the old file in one step.
Result<> FlashHistory::trim(std::uintmax_t size) {
  auto lines = readLines(file_);
  if (!lines) return fail(lines.error(), "failed to trim flash history");
  std::vector<const std::string*> kept;
  std::uintmax_t keptBytes = 0;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    if (!parseEntry(*it)) continue;
    if (keptBytes + it->size() + 1 > maxBytes_ / 2) break;
    keptBytes += it->size() + 1;
    kept.push_back(&*it);
  }
  std::string content;
  content.reserve(keptBytes);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) content.append(**it).push_back('\n');

  std::filesystem::path temporary = file_;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return failf("failed to trim flash history: failed to open {}", temporary.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return failf("failed to trim flash history: failed to write {}", temporary.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file_, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return failf("failed to trim flash history: {}", ec.message());
  }
  log::info("[FirmwareFlash] history file {} reached {} bytes: kept the newest {} of {} entries", file_.string(), size,
            kept.size(), lines->size());
  return {};
}

Result<std::vector<nlohmann::ordered_json>> FlashHistory::list(std::size_t limit) const {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    auto read = readLines(file_);
    if (!read) return tl::unexpected(read.error());
    lines = std::move(*read);
  }
  std::vector<nlohmann::ordered_json> out;
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < limit; ++it) {
    if (auto entry = parseEntry(*it)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace talvane::flashing
