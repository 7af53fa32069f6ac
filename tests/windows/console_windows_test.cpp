#include "platform/console.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "windows/child_process.h"

namespace talvane::platform {
namespace {

using namespace std::chrono_literals;

// The log's marks as a console shows them: written as UTF-8 bytes, they read as other
// characters unless the console takes its output as UTF-8.
TEST(WindowsConsole, LogLinesShowTheirMarksOnTheConsole) {
  const std::string text = "✅ Saved — ❌ none → done";
  auto findings = wintest::runChild({"--log-to-console", "utf8", text});
  ASSERT_TRUE(findings) << "the child did not end";
  EXPECT_NE(findings->find("code page 65001\n"), std::string::npos) << *findings;
  EXPECT_NE(findings->find(text), std::string::npos) << *findings;
}

// Counts stop requests, and lets a test wait for the first.
struct StopRequests {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void request() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  bool awaitFirst() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return count > 0; });
  }
  int seen() {
    std::lock_guard lock(mu);
    return count;
  }
};

// Every way a console asks a program to go leads to the one ordered shutdown. Close, log-off
// and shut-down end the process as soon as the event returns, so those events are held until
// the shutdown reports that it has finished.
TEST(WindowsConsole, EveryConsoleEventAsksForTheOrderedShutdown) {
  const struct {
    const char* name;
    DWORD event;
    bool heldUntilFinished;
  } cases[] = {
      {"Ctrl+C", CTRL_C_EVENT, false},
      {"Ctrl+Break", CTRL_BREAK_EVENT, false},
      {"window closed", CTRL_CLOSE_EVENT, true},
      {"log-off", CTRL_LOGOFF_EVENT, true},
      {"shut-down", CTRL_SHUTDOWN_EVENT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopRequests stops;
    // A limit far beyond the test's own waits: a held event returns only when told.
    ConsoleStopHandler handler([&] { stops.request(); }, std::chrono::hours(1));
    auto delivered = std::async(std::launch::async, [&] { return ConsoleStopHandler::handleEvent(c.event); });
    ASSERT_TRUE(stops.awaitFirst());
    if (c.heldUntilFinished) {
      EXPECT_EQ(delivered.wait_for(0s), std::future_status::timeout) << "returned before the shutdown finished";
      handler.shutdownFinished();
    }
    ASSERT_EQ(delivered.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(delivered.get());
    EXPECT_EQ(stops.seen(), 1);
  }
}

TEST(WindowsConsole, ASecondEventAsksAgainAndIsSwallowed) {
  StopRequests stops;
  ConsoleStopHandler handler([&] { stops.request(); });
  EXPECT_TRUE(ConsoleStopHandler::handleEvent(CTRL_C_EVENT));
  EXPECT_TRUE(ConsoleStopHandler::handleEvent(CTRL_C_EVENT));  // not passed on to the default: the process lives
  EXPECT_EQ(stops.seen(), 2);
}

TEST(WindowsConsole, EventsAreLeftToWindowsWithoutAHandlerOrForUnknownKinds) {
  {
    StopRequests stops;
    ConsoleStopHandler handler([&] { stops.request(); });
    EXPECT_FALSE(ConsoleStopHandler::handleEvent(42));
    EXPECT_EQ(stops.seen(), 0);
  }
  EXPECT_FALSE(ConsoleStopHandler::handleEvent(CTRL_C_EVENT));
}

// A close that finds the shutdown already finished returns at once, and so does one held when
// the handler goes away (the process is ending).
TEST(WindowsConsole, AHeldCloseReturnsWhenTheHandlerGoes) {
  StopRequests stops;
  std::future<bool> delivered;
  {
    ConsoleStopHandler handler([&] { stops.request(); }, std::chrono::hours(1));
    delivered = std::async(std::launch::async, [] { return ConsoleStopHandler::handleEvent(CTRL_CLOSE_EVENT); });
    ASSERT_TRUE(stops.awaitFirst());
  }
  ASSERT_EQ(delivered.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(delivered.get());
}

}  // namespace
}  // namespace talvane::platform
