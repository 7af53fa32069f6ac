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

TEST(TextChecks, CutUtf8NeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  };
  const std::string e = "\xC3\xA9";          // é, two bytes
  const std::string euro = "\xE2\x82\xAC";   // €, three bytes
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes
  const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 5, "ab"},
      {"a" + e + "b", 2, "a"},  // the cut would fall inside é
      {"a" + e + "b", 3, "a" + e},
      {euro + euro, 4, euro},
      {euro + euro, 5, euro},
      {face, 3, ""},
      {"x" + face, 4, "x"},
      {"x" + face, 5, "x" + face},
      // Bytes that are no character anyway are cut where the limit falls.
      {"ab\xFF\xFE\xFD", 3, "ab\xFF"},
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutUtf8(c.text, c.max), c.cut) << c.text << " at " << c.max;
}

}  // namespace
}  // namespace talvane::text
