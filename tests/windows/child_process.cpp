/*
 * Starts the running program again as a child with a console of its own and brings back what the
 * child saw there. The parent passes a new file path, a role and the arguments of the role; the
 * child plays the role, writes its findings to that file and ends, and the parent reads and
 * deletes the file. Both sides depend on this order of arguments: path at 1, role at 2, the rest
 * after it.
 */
#include "windows/child_process.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/log.h"
#include "platform/console.h"
#include "platform/system.h"
#include "platform/windows_text.h"

namespace talvane::wintest {

namespace {
// Keeps an argument with spaces in one piece; it must not contain quotes itself.
std::wstring quoted(const std::wstring& arg) { return L"\"" + arg + L"\""; }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the console shows, row by row, up to the cursor.
std::wstring consoleText() {
  // CONOUT$ reaches the console even when standard output is redirected.
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return L"<no console>";
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::wstring text;
  if (::GetConsoleScreenBufferInfo(out, &info)) {
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      DWORD read = 0;
      ::ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read);
      // The console pads each row with blanks to its full width; they are cut so that the text can
      // be compared.
      std::wstring line = row.substr(0, read);
      while (!line.empty() && line.back() == L' ') line.pop_back();
      text += line + L"\n";
    }
  }
  ::CloseHandle(out);
  return text;
}
}  // namespace

std::optional<std::string> runChild(const std::vector<std::string>& args) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto dir = platform::temporaryDirectory();
  if (!dir) return std::nullopt;
  std::random_device rd;
  const std::filesystem::path result = *dir / ("talvane-child-" + std::to_string(rd()) + ".txt");
  std::wstring command = quoted(self) + L" " + quoted(result.wstring());
  for (const auto& arg : args) command += L" " + quoted(platform::wideFromUtf8(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, so it gets the string's own buffer.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process))
    return std::nullopt;
  // A child that hangs is ended after 60 seconds and gives no result.
  const bool ended = ::WaitForSingleObject(process.hProcess, 60'000) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(process.hProcess, 1);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  if (!ended) return std::nullopt;
  // A child that ended without writing its file gives an empty string, not nullopt.
  std::string findings = readFile(result);
  std::error_code ec;
  std::filesystem::remove(result, ec);
  return findings;
}

bool playChildRole(int argc, char** argv) {
  if (argc < 3) return false;
  const std::string role = argv[2];
  std::string findings;
  if (role == "--log-to-console") {
    // Args: the setting of the console ("utf8" or "as-found"), then the text to log.
    const bool utf8 = argc > 3 && std::strcmp(argv[3], "utf8") == 0;
    if (utf8) platform::useUtf8Console();
    int count = 0;
    // The text is taken from the wide command line, since argv may have lost characters in the
    // ANSI code page.
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    const std::string text = count > 4 ? platform::utf8FromWide(wide[4]) : std::string();
    ::LocalFree(wide);
    log::line(text);
    // The line must have reached the console before its rows are read.
    log::flush();
    findings = "code page " + std::to_string(::GetConsoleOutputCP()) + "\n" + platform::utf8FromWide(consoleText());
  } else {
    return false;
  }
  // argv[1] is the findings file, in ASCII (the temporary folder of the test run).
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::ofstream(std::filesystem::path(wide[1]), std::ios::binary) << findings;
  ::LocalFree(wide);
  return true;
}

}  // namespace talvane::wintest
