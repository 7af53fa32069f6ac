/*
 * Pins the text forms of durations in both directions through two tables, one for parsing and one
 * for formatting.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace talvane {
namespace {
using namespace std::chrono_literals;

TEST(Duration, ParsesOperatorTexts) {
  // Parts add up, so "1h0m10s" is 3600 + 10 = 3610 s. A number without a unit is refused, except a
  // bare "0".
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> expected;
  } cases[] = {
      {"90s", 90s},         {"2m", 2min},       {"1h30m", 90min},  {"1h", 1h},
      {"59.9s", 59900ms},   {"1.5h", 90min},    {"250ms", 250ms},  {"10us", 10us},
      {"3\xC2\xB5s", 3us},  {"7ns", 7ns},       {"0", 0s},         {"-5s", -5s},
      {"+1m", 1min},        {".5s", 500ms},     {"1h0m10s", 3610s},
      {"", std::nullopt},   {"30", std::nullopt}, {"s", std::nullopt}, {"5x", std::nullopt},
      {"1h 30m", std::nullopt}, {"abc", std::nullopt}, {".s", std::nullopt}, {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDuration(c.text), c.expected) << c.text;
  }
}

TEST(Duration, FormatsLikeOperatorsReadIt) {
  // From a minute up, the smaller units are printed even when zero; below a second the unit
  // shrinks instead of showing a fraction.
  struct Case {
    std::chrono::nanoseconds d;
    const char* expected;
  } cases[] = {
      {30s, "30s"}, {60s, "1m0s"}, {90min, "1h30m0s"}, {1500ms, "1.5s"}, {250ms, "250ms"},
      {0s, "0s"},   {-2s, "-2s"},  {3h, "3h0m0s"},    {1us, "1µs"},      {17ns, "17ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.expected);
}

}  // namespace
}  // namespace talvane
