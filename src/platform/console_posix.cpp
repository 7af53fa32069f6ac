#include "platform/console.h"

namespace talvane::platform {

// Terminals here take UTF-8 as it is, and SIGINT/SIGTERM (handled by the application) are how
// a terminal, a log-out or a shutdown asks the agent to stop.
bool useUtf8Console() { return true; }

struct ConsoleStopHandler::State {};

ConsoleStopHandler::ConsoleStopHandler(std::function<void()>, std::chrono::milliseconds) {}
ConsoleStopHandler::~ConsoleStopHandler() = default;
void ConsoleStopHandler::shutdownFinished() {}
bool ConsoleStopHandler::handleEvent(unsigned long) { return false; }

}  // namespace talvane::platform
