#include "platform/console.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.h"
#include "platform/windows_text.h"

namespace talvane::platform {

namespace {
UINT previousOutputCodePage = 0;
void restoreOutputCodePage() {
  if (previousOutputCodePage != 0) ::SetConsoleOutputCP(previousOutputCodePage);
}

// The log's writer: a console is given the text in UTF-16, which it shows whatever its code page
// and whatever the C library would do to the bytes on the way; files and pipes get the UTF-8
// bytes as before.
void writeStream(std::FILE* stream, std::string_view bytes) {
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
    return;
  }
  std::fflush(stream);  // anything the C library still holds goes first
  const std::wstring text = wideFromUtf8(bytes);
  for (std::size_t done = 0; done < text.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 16 * 1024));
    DWORD written = 0;
    if (!::WriteConsoleW(handle, text.data() + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}
}  // namespace

bool useUtf8Console() {
  log::installStreamWriter(writeStream);
  const UINT current = ::GetConsoleOutputCP();
  if (current == 0) return false;  // no console: output goes to a file or a pipe as written
  if (current == CP_UTF8) return true;
  if (!::SetConsoleOutputCP(CP_UTF8)) return false;
  static std::once_flag restoreAtExit;
  std::call_once(restoreAtExit, [current] {
    previousOutputCodePage = current;
    std::atexit(restoreOutputCodePage);
  });
  return true;
}

struct ConsoleStopHandler::State {
  std::function<void()> requestStop;
  std::chrono::milliseconds closeLimit{};
  std::mutex mu;  // guards what follows; requestStop is called under it
  std::condition_variable changed;
  bool active = true;     // the handler object still lives
  bool finished = false;  // the shutdown has ended (or the handler is gone)
};

namespace {
std::mutex currentMu;
// The handler in force. An event keeps its own reference, so the state outlives a handler
// object removed while the event waits.
std::shared_ptr<ConsoleStopHandler::State> current;  // guarded by currentMu

BOOL WINAPI onConsoleEvent(DWORD event) { return ConsoleStopHandler::handleEvent(event) ? TRUE : FALSE; }
}  // namespace

ConsoleStopHandler::ConsoleStopHandler(std::function<void()> requestStop, std::chrono::milliseconds closeLimit)
    : state_(std::make_shared<State>()) {
  state_->requestStop = std::move(requestStop);
  state_->closeLimit = closeLimit;
  {
    std::lock_guard lock(currentMu);
    current = state_;
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

ConsoleStopHandler::~ConsoleStopHandler() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  {
    std::lock_guard lock(currentMu);
    if (current == state_) current.reset();
  }
  std::lock_guard lock(state_->mu);
  state_->active = false;
  state_->finished = true;
  state_->changed.notify_all();
}

void ConsoleStopHandler::shutdownFinished() {
  std::lock_guard lock(state_->mu);
  state_->finished = true;
  state_->changed.notify_all();
}

bool ConsoleStopHandler::handleEvent(unsigned long event) {
  bool processEndsOnReturn = false;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      processEndsOnReturn = true;
      break;
    default:
      return false;
  }
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(currentMu);
    state = current;
  }
  if (!state) return false;
  {
    std::unique_lock lock(state->mu);
    if (!state->active) return false;
    state->requestStop();
    if (!processEndsOnReturn) return true;
    state->changed.wait_for(lock, state->closeLimit, [&] { return state->finished; });
  }
  // Whatever the shutdown got through, what it logged reaches the console before the end.
  log::flush();
  return true;
}

}  // namespace talvane::platform
