// The logger under concurrent bursts: every line arrives once, whole, with its time stamp, and
// the lines of one thread keep their order, however they were gathered into writes. Tests
// elsewhere read the log through a sink; the sink keeps that promise too, and gives the
// console back when it is released.
#include "core/log.h"

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.h"

namespace {

constexpr int kThreads = 4;
constexpr int kLines = 2000;

// Logs bursts from several threads at once and returns what reached the reader.
std::string logBursts(const std::function<void()>& start, const std::function<std::string()>& finish) {
  start();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) talvane::log::info("burst thread={} line={} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  return finish();
}

void expectWholeOnceAndInOrder(const std::string& out) {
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

// Standard error itself, where bursts are gathered into fewer writes.
TEST(LogTest, ConcurrentBurstsArriveWholeOnceAndInOrderPerThread) {
  expectWholeOnceAndInOrder(logBursts(
      [] {
        talvane::log::flush();
        ::testing::internal::CaptureStderr();
      },
      [] {
        talvane::log::flush();
        return ::testing::internal::GetCapturedStderr();
      }));
}

TEST(LogTest, SinkGetsConcurrentBurstsWholeOnceAndInOrderPerThread) {
  std::optional<talvane::testsupport::LogCapture> capture;
  expectWholeOnceAndInOrder(logBursts([&] { capture.emplace(); }, [&] { return capture->text(); }));
}

// A sink set inside another one takes the lines until it is released; then the outer one gets
// them again, and once that is released the console does, with nothing lost or doubled.
TEST(LogTest, ReleasedSinkGivesTheLinesBackToTheOneBefore) {
  std::vector<std::string> outer;
  std::vector<std::string> inner;
  talvane::log::flush();
  ::testing::internal::CaptureStderr();
  talvane::log::info("before any sink");
  {
    const auto outerHandle = talvane::log::setSink([&](std::string_view l) { outer.emplace_back(l); });
    talvane::log::info("to the outer sink");
    {
      auto innerHandle = talvane::log::setSink([&](std::string_view l) { inner.emplace_back(l); });
      const auto moved = std::move(innerHandle);  // a moved handle releases once, when the last owner goes
      talvane::log::info("to the inner sink");
    }
    talvane::log::info("to the outer sink again");
  }
  talvane::log::info("after the sinks");
  talvane::log::flush();
  const std::string console = ::testing::internal::GetCapturedStderr();

  const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  auto texts = [&](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, stamped)) << "not a whole stamped line: " << l;
      out.push_back(m[1]);
    }
    return out;
  };
  EXPECT_EQ(texts(outer), (std::vector<std::string>{"to the outer sink", "to the outer sink again"}));
  EXPECT_EQ(texts(inner), (std::vector<std::string>{"to the inner sink"}));
  std::vector<std::string> consoleLines;
  std::istringstream in(console);
  for (std::string l; std::getline(in, l);) consoleLines.push_back(l);
  EXPECT_EQ(texts(consoleLines), (std::vector<std::string>{"before any sink", "after the sinks"}));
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
