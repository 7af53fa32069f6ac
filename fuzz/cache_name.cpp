// Firmware file names come from URLs, the monitoring service's resolve answers and the cloud's
// install requests. Whatever the text, the name the cache keeps a file under is a plain file
// name on every platform: it stays inside the cache folder, is never one of the cache's own
// hidden files, never a Windows device, drive or stream, and names the same entry again.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "check.h"
#include "firmware/firmware_cache.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view given(reinterpret_cast<const char*>(data), size);
  const auto name = talvane::firmwarecache::cacheName(given);
  if (!name) return 0;
  const std::string& n = *name;
  FUZZ_CHECK(!n.empty() && n.size() <= 255, "name of %zu bytes", n.size());
  FUZZ_CHECK(n.front() != '.', "hidden name '%s'", n.c_str());
  FUZZ_CHECK(n.back() != '.' && n.back() != ' ', "trailing dot or space in '%s'", n.c_str());
  FUZZ_CHECK(n.find_first_of("/\\:<>\"|?*") == std::string::npos, "separator or reserved character in '%s'",
             n.c_str());
  FUZZ_CHECK(std::none_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
             "control character in the name");
  std::string stem = n.substr(0, n.find('.'));
  std::transform(stem.begin(), stem.end(), stem.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  const bool device = stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" ||
                      (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
                       stem[3] <= '9');
  FUZZ_CHECK(!device, "device name '%s'", n.c_str());
  FUZZ_CHECK(talvane::firmwarecache::cacheName(n) == name, "'%s' names another entry when given again", n.c_str());
  const fs::path folder("/cache");
  FUZZ_CHECK((folder / n).lexically_normal().parent_path() == folder, "'%s' leaves the folder", n.c_str());
  return 0;
}
