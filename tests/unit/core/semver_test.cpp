#include "core/semver.h"

#include <gtest/gtest.h>

namespace talvane::semver {
namespace {

TEST(Semver, IsNewerVersion) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  } cases[] = {
      {"1.0.22", "1.0.23", true},
      {"1.0.23", "1.0.22", false},
      {"1.0.23", "1.0.23", false},
      {"1.2.6-rc5", "1.2.6", true},  // a pre-release ranks below its release
      {"1.2.6", "1.2.6-rc5", false},
      {"1.2.6", "v1.2.6", false},
      {"v1.2.5", "1.2.6", true},
      {"1.2", "1.2.1", true},  // missing patch is 0
      {"1", "1.0.0", false},
      {"1", "1.0.1", true},
      {"1.9.0", "1.10.0", true},  // numbers, not text
      {"1.2.3+build.9", "1.2.3+build.10", false},  // build metadata never counts
      {"1.2.3+zzz", "1.2.3", false},
      {"2.0.0", "10.0.0", true},
      {"18446744073709551614.0.0", "18446744073709551615.0.0", true},
      // Unparsable or empty on either side: never an update.
      {"dev", "1.0.23", false},
      {"", "1.0.0", false},
      {"1.0.0", "", false},
      {"1.0.0", "latest", false},
      {"1.0.0", "1.0.0.1", false},
      {"1.0.0", "1..1", false},
      {"1.0.0", "2.0.0-", false},
      {"1.0.0", "2.0.0-rc..1", false},
      {"1.0.0", "2.0.0-rc_1", false},
      {"1.0.0", "2.0.0+", false},
      {"1.0.0", "2.0.0-01", false},  // numeric pre-release identifiers have no leading zeros
      {"1.0.0", " 2.0.0", false},
      {"1.0.0", "V2.0.0", false},
      {"1.0.0", "18446744073709551616.0.0", false},  // does not fit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.current, c.latest), c.newer) << c.current << " -> " << c.latest;
  }
}

// The ordering example of semantic versioning, lowest first; every pair must rank the same way.
TEST(Semver, PreReleasePrecedence) {
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1-0",          "1.0.1-0.0",     "1.0.1-1",          "1.0.1-99999999999999999999",
                           "1.0.1-A",          "1.0.1-a",       "1.0.1-a-b",        "1.0.1"};
  const std::size_t n = std::size(ordered);
  for (std::size_t i = 0; i < n; ++i) {
    auto a = parse(ordered[i]);
    ASSERT_TRUE(a) << ordered[i];
    for (std::size_t j = 0; j < n; ++j) {
      auto b = parse(ordered[j]);
      ASSERT_TRUE(b) << ordered[j];
      const int expected = i < j ? -1 : (i == j ? 0 : 1);
      EXPECT_EQ(compare(*a, *b), expected) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(Semver, ParsesParts) {
  auto v = parse("v3.4-rc.7+sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 3u);
  EXPECT_EQ(v->minor, 4u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->preRelease, (std::vector<std::string>{"rc", "7"}));
  EXPECT_EQ(v->build, "sha.5114f85");
}

}  // namespace
}  // namespace talvane::semver
