#include "flashing/flash_tracker.h"

#include <gtest/gtest.h>

namespace talvane::flashing {
namespace {

TEST(ProgressStep, IsAHundredthOfTheTotalButAtLeast64KiB) {
  EXPECT_EQ(progressStep(1000), 65536);
  EXPECT_EQ(progressStep(100LL * 1024 * 1024), 1024LL * 1024);
}

}  // namespace
}  // namespace talvane::flashing
