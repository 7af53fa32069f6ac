/*
 * Runs either one child role or the tests.
 */
#include <gtest/gtest.h>

#include "windows/child_process.h"

int main(int argc, char** argv) {
  // A child exits here, before any test runs.
  if (talvane::wintest::playChildRole(argc, argv)) return 0;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
