#include "platform/system.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

namespace talvane::platform {

std::string hostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return {};
  return std::string(name, size);
}

std::vector<std::string> ownNames() {
  std::vector<std::string> reported;
  for (auto format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified, ComputerNameNetBIOS}) {
    char name[256] = {};
    DWORD size = sizeof name;
    if (GetComputerNameExA(format, name, &size)) reported.emplace_back(name, size);
  }
  return ownNamesOf(reported);
}

std::optional<std::string> getEnv(const std::string& name) {
  char* value = nullptr;
  std::size_t length = 0;
  if (_dupenv_s(&value, &length, name.c_str()) != 0 || value == nullptr) return std::nullopt;
  std::string out(value);
  std::free(value);
  return out;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void setThreadName(std::string_view name) {
  std::wstring wide(name.begin(), name.end());  // our thread names are ASCII
  SetThreadDescription(GetCurrentThread(), wide.c_str());
}

Result<> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::random_device rd;
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(rd());
  // The folder's access rules give the file owner-only access on a per-user working folder.
  HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failf("open {}: error {}", tmp.string(), GetLastError());
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(file);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return failf("write {}: error {}", tmp.string(), error);
  }
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
    DeleteFileW(tmp.c_str());
    return failf("rename {}: error {}", path.string(), error);
  }
  return {};
}

Result<> openBrowser(const std::string& url, std::string_view noBrowser) {
  if (!noBrowser.empty()) return {};
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return failf("open {}: error {}", url, result);
  return {};
}

}  // namespace talvane::platform
