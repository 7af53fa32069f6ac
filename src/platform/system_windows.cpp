#include "platform/system.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <random>

#include "core/utf8_path.h"
#include "platform/windows_text.h"

namespace talvane::platform {

std::wstring wideFromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string utf8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
  return utf8;
}

std::string windowsErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return utf8FromWide(text) + " (" + std::to_string(code) + ")";
}

namespace {
// One of the computer's names, in UTF-8; "" when it cannot be read.
std::string computerName(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  ::GetComputerNameExW(format, nullptr, &size);  // asks for the size, terminator included
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(format, name.data(), &size)) return {};
  name.resize(size);
  return utf8FromWide(name);
}
}  // namespace

// The DNS host name, as the network knows the computer and in its own letters: the NetBIOS
// name is upper-cased, cut to 15 characters and read in the local code page.
std::string hostName() { return computerName(ComputerNameDnsHostname); }

std::vector<std::string> ownNames() {
  std::vector<std::string> reported;
  for (auto format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified, ComputerNameNetBIOS}) {
    if (std::string name = computerName(format); !name.empty()) reported.push_back(std::move(name));
  }
  return ownNamesOf(reported);
}

// Read from the process environment in UTF-16: the C runtime's narrow copy holds the values in
// the local code page, which turns a non-ASCII password or node id into bytes that are not
// UTF-8 (or into "?").
std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wideName = wideFromUtf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return utf8FromWide(value);
    }
    value.resize(length);  // too small: length is the size needed, terminator included
  }
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void setThreadName(std::string_view name) {
  // Looked up at run time: Windows before 10 (1607) has no thread names.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!setDescription) return;
  const std::wstring wide = wideFromUtf8(name);
  setDescription(::GetCurrentThread(), wide.c_str());
}

Result<std::filesystem::path> temporaryDirectory() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD length = ::GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
  if (length == 0 || length >= std::size(buffer))
    return failf("temporary folder: {}", windowsErrorText(::GetLastError()));
  return std::filesystem::path(std::wstring(buffer, length));
}

Result<> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::random_device rd;
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(rd());
  // The folder's access rules give the file owner-only access on a per-user working folder.
  HANDLE file = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failf("open {}: {}", utf8FromPath(tmp), windowsErrorText(::GetLastError()));
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    ok = ::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) && written > 0;
    done += written;
  }
  ok = ok && ::FlushFileBuffers(file);
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) {
    ::DeleteFileW(tmp.c_str());
    return failf("write {}: {}", utf8FromPath(tmp), windowsErrorText(error));
  }
  // One rename on the same volume: a reader sees the old file or the new one, never a part.
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD moveError = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return failf("rename {}: {}", utf8FromPath(path), windowsErrorText(moveError));
  }
  return {};
}

// The system's URL handler opens the page; the agent does not wait for it.
Result<> openBrowser(const std::string& url, std::string_view noBrowser) {
  if (!noBrowser.empty()) return {};
  std::wstring commandLine = L"rundll32 url.dll,FileProtocolHandler \"" + wideFromUtf8(url) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return failf("rundll32: error {}", ::GetLastError());
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace talvane::platform
