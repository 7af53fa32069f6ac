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

TEST(TextChecks, EscapeForLogKeepsOneLineAndShowsWhatWasThere) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"},
      {"Grüße € 😀", "Grüße € 😀"},  // readable text stays as it is
      {"AA\n2026/12/18 10:00:00 ✅ forged", "AA\\n2026/12/18 10:00:00 ✅ forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"C:\\fw\\n", "C:\\\\fw\\\\n"},  // a real backslash-n never reads as a line break
      {"\xC2\x85next", "\\u0085next"},  // NEL
      {"\xC2\x9B" "31m", "\\u009b31m"},   // CSI in one character
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"p\xe4ss", "p\\xe4ss"},            // Latin-1, not UTF-8
      {"\xE2\x82", "\\xe2\\x82"},         // a character cut short
      {"\xC0\xAF", "\\xc0\\xaf"},         // an overlong slash
  };
  for (const auto& c : cases) {
    const std::string logged = escapeForLog(c.text);
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(logged.find_first_of(std::string("\r\n\x1b\0", 4)), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace talvane::text
