#include "platform/diagnostics.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <vector>

#include <fmt/format.h>

#include "platform/windows_text.h"

namespace talvane::platform {
namespace {

// One argument quoted the way the C runtime splits a command line back into arguments.
std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string lastErrorText(DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n > 0 && text ? std::string(text, n) : fmt::format("error {}", code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

void drain(HANDLE pipe, std::string& output) {
  char buffer[4096];
  DWORD available = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) return;
    output.append(buffer, n);
  }
}

}  // namespace

std::vector<std::string> dnsFlushCommand() { return {"ipconfig", "/flushdns"}; }

Result<std::string> reverseLookup(const std::string& address) {
  sockaddr_storage storage{};
  int length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return failf("lookup {}: not an IP address", address);
  }
  wchar_t host[NI_MAXHOST] = {};
  // Without NI_NAMEREQD the resolver answers an address it has no name for with the address
  // itself, which would read as a successful lookup.
  if (GetNameInfoW(reinterpret_cast<const sockaddr*>(&storage), length, host, NI_MAXHOST, nullptr, 0, NI_NAMEREQD) != 0) {
    const int error = WSAGetLastError();
    if (error == WSAHOST_NOT_FOUND || error == WSANO_DATA) return failf("lookup {}: no such host", address);
    return failf("lookup {}: {}", address, lastErrorText(static_cast<DWORD>(error)));
  }
  std::string name = utf8FromWide(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

CommandOutcome runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandOutcome outcome;
  if (argv.empty()) {
    outcome.status = fail("exec: no command");
    return outcome;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    outcome.status = failf("pipe: {}", lastErrorText(GetLastError()));
    return outcome;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  // Input comes from NUL: the console's handle may not be inheritable, and the program reads
  // nothing.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    outcome.status = failf("open NUL: {}", lastErrorText(error));
    return outcome;
  }

  std::string commandLine;
  for (const auto& arg : argv) {
    if (!commandLine.empty()) commandLine.push_back(' ');
    commandLine += quoteArgument(arg);
  }
  // Handles must be inheritable for the program to get its pipe, and inheriting is otherwise
  // all or nothing: every inheritable handle of the agent (sockets included) would go along. The
  // explicit list gives the program its pipe and NUL and nothing else.
  HANDLE inherited[] = {writeEnd, nul};
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listBytes(listSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
  const bool listReady = InitializeProcThreadAttributeList(attributes, 1, 0, &listSize) &&
                         UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                   sizeof inherited, nullptr, nullptr);
  if (!listReady) {
    const DWORD error = GetLastError();
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    CloseHandle(nul);
    outcome.status = failf("exec: \"{}\": {}", argv[0], lastErrorText(error));
    return outcome;
  }
  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul;
  startup.StartupInfo.hStdOutput = writeEnd;
  startup.StartupInfo.hStdError = writeEnd;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  // The program is named without a path: CreateProcess looks it up in the system folders and
  // on the search path; no shell runs.
  const BOOL started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                      &startup.StartupInfo, &process);
  const DWORD startError = started ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(writeEnd);
  CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    if (startError == ERROR_FILE_NOT_FOUND || startError == ERROR_PATH_NOT_FOUND) {
      outcome.status = failf("exec: \"{}\": executable file not found in %PATH%", argv[0]);
    } else {
      outcome.status = failf("exec: \"{}\": {}", argv[0], lastErrorText(startError));
    }
    return outcome;
  }
  CloseHandle(process.hThread);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    drain(readEnd, outcome.output);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // Short waits so that a chatty program never blocks on a full pipe.
    const DWORD wait = WaitForSingleObject(process.hProcess, static_cast<DWORD>(std::min<std::int64_t>(left.count(), 20)));
    if (wait == WAIT_OBJECT_0) break;
  }
  if (timedOut) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    outcome.status = failf("{} did not finish within {} ms and was killed", argv[0], limit.count());
    return outcome;
  }
  drain(readEnd, outcome.output);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(readEnd);
  if (code != 0) outcome.status = failf("exit status {}", code);
  return outcome;
}

}  // namespace talvane::platform
