#include "net/url.h"

#include <gtest/gtest.h>

namespace talvane::net {
namespace {

TEST(Url, QueryEscapeAndBack) {
  struct Case {
    const char* raw;
    const char* escaped;
  } cases[] = {
      {"zelmar", "zelmar"},
      {"my build", "my+build"},
      {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {"-_.~", "-_.~"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.raw), c.escaped) << c.raw;
    EXPECT_EQ(queryUnescape(c.escaped), c.raw) << c.escaped;
  }
  // Broken escapes are kept as they are.
  EXPECT_EQ(queryUnescape("100%"), "100%");
  EXPECT_EQ(queryUnescape("%4"), "%4");
  EXPECT_EQ(queryUnescape("%zz%41"), "%zzA");
}

TEST(Url, PathUnescapeKeepsPlus) {
  EXPECT_EQ(pathUnescape("/a+b/%41%2f%zz"), "/a+b/A/%zz");
  EXPECT_EQ(queryUnescape("/a+b/%41"), "/a b/A");
}

TEST(Url, QueryValue) {
  const std::string_view query = "x=1&build_name=+my%20build+&empty=&flag&build_name=second";
  EXPECT_EQ(queryValue(query, "build_name"), " my build ");  // the first one wins
  EXPECT_EQ(queryValue(query, "x"), "1");
  EXPECT_EQ(queryValue(query, "empty"), "");
  EXPECT_EQ(queryValue(query, "flag"), "");
  EXPECT_EQ(queryValue(query, "missing"), std::nullopt);
  EXPECT_EQ(queryValue("", "x"), std::nullopt);
  EXPECT_EQ(queryValue("a%5Fb=2", "a_b"), "2");
}

}  // namespace
}  // namespace talvane::net
