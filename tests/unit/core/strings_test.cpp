#include "core/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace talvane::text {
namespace {

TEST(TextChecks, PrintableAsciiAndHeaderSafety) {
  struct Case {
    std::string text;
    bool printable;
    bool headerSafe;
  };
  const Case cases[] = {
      {"", true, true},
      {"abc-DEF_123 ~!", true, true},
      {"key\t", false, true},                // a tab is legal in HTTP but not in gRPC metadata
      {"key\n", false, false},               // a key pasted with its line end
      {"a\r\nX-Injected: 1", false, false},  // a header smuggled in
      {std::string("a\0b", 3), false, false},
      {"p\xe4ss", false, true},  // Latin-1 byte: not ASCII, but no line break either
      {"\x7f", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrintableAscii(c.text), c.printable) << '"' << c.text << '"';
    EXPECT_EQ(isSafeHeaderValue(c.text), c.headerSafe) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace talvane::text
