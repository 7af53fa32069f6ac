// The console the agent runs in: UTF-8 output, and the ways a console asks a program to stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace talvane::platform {

// Makes the console show the log's UTF-8 text as written ("✅", "—", "→"): a Windows console
// reads bytes in its own code page otherwise. On Windows the log's lines then reach a console as
// UTF-16 and its output code page is set to UTF-8 for everything else; the previous code page is
// put back when the process exits, for the command prompt that started the agent. Nothing to do
// elsewhere. False when there is no console to set.
bool useUtf8Console();

// Windows ends a console program when its window is closed, the user logs off or the computer
// shuts down, a few seconds after telling it with a console control event; Ctrl+C and Ctrl+Break
// come the same way. While this object lives, every one of those events asks for the agent's one
// ordered shutdown; for close, log-off and shut-down the event is held until that shutdown has
// finished (or `closeLimit` has passed), since the process ends as soon as the event returns.
// Elsewhere the signals cover these cases and the object does nothing.
class ConsoleStopHandler {
 public:
  // Within the five seconds Windows allows before it ends the process regardless.
  static constexpr std::chrono::milliseconds kCloseLimit{4500};

  // `requestStop` starts the ordered shutdown; it may be called more than once (a second
  // Ctrl+C) and must return quickly.
  explicit ConsoleStopHandler(std::function<void()> requestStop, std::chrono::milliseconds closeLimit = kCloseLimit);
  // Removes the handler; an event still waiting returns.
  ~ConsoleStopHandler();
  ConsoleStopHandler(const ConsoleStopHandler&) = delete;
  ConsoleStopHandler& operator=(const ConsoleStopHandler&) = delete;

  // The ordered shutdown has ended: a waiting close, log-off or shut-down event returns.
  void shutdownFinished();

  // What the console calls for one control event (Windows' CTRL_*_EVENT number): true when the
  // event was taken as a request to stop. Public so that tests can deliver events directly.
  static bool handleEvent(unsigned long event);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvane::platform
