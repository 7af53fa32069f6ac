// The logger under concurrent bursts: every line arrives once, whole, with its time stamp, and
// the lines of one thread keep their order, however they were gathered into writes.
#include "core/log.h"

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.h"

namespace {

TEST(LogTest, ConcurrentBurstsArriveWholeOnceAndInOrderPerThread) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  talvane::testsupport::captureLog();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) talvane::log::info("burst thread={} line={} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = talvane::testsupport::capturedLog();

  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} burst thread=(\d) line=(\d+) x{40}$)");
  std::map<int, int> next;  // per thread, the line expected next
  std::istringstream lines(out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << "torn or foreign line: " << line;
    const int thread = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[thread]) << "thread " << thread << " out of order";
    ++next[thread];
    ++seen;
  }
  EXPECT_EQ(seen, kThreads * kLines);
}

// A stop that skips the usual teardown (an unknown router mode ends the agent this way) must
// still get its last line out. A line logged right after another is held for the next write,
// so without a flush it would be lost with the process.
TEST(LogDeathTest, ExitNowWritesTheLinesStillHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no logger state inherited
  EXPECT_EXIT(
      {
        talvane::log::info("first line, written at once");
        talvane::log::info("panic: last words held for the next write");
        talvane::log::exitNow(2);
      },
      ::testing::ExitedWithCode(2), "panic: last words held for the next write");
}

}  // namespace
