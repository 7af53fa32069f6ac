// Small text helpers shared across areas.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::text {

std::string_view trim(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Splits on sep, trims each piece and drops empty pieces.
std::vector<std::string> splitTrimmed(std::string_view s, char sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool iequals(std::string_view a, std::string_view b);

// True when every byte is printable ASCII (space to '~'): what a gRPC metadata value or an
// API key may hold. An empty text passes.
bool isPrintableAscii(std::string_view s);
// True when the text can stand as an HTTP header value: no CR, LF or NUL byte, which would
// end the header or smuggle another one in.
bool isSafeHeaderValue(std::string_view s);

// Text from a request, a miner or the service as a log line may carry it: one line that cannot
// forge another or steer the console. Control characters become escapes ("\n", "\r", "\t",
// "\x1b"; C1 controls and the Unicode line and paragraph separators "\u0085", "\u2028"),
// bytes that are not UTF-8 become "\xNN", and a backslash is doubled so that an escape in the
// output always stands for what was really there.
std::string escapeForLog(std::string_view s);

// What a UTF-8 sequence starting with `lead` must look like: its length (0 for a byte that
// cannot start one) and the range its second byte must fall in, which rules out overlong
// forms, surrogates and code points above U+10FFFF. Later bytes are 0x80 to 0xBF.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};
Utf8Lead utf8Lead(unsigned char lead);

// The longest prefix of at most maxBytes bytes that does not end inside a UTF-8 sequence, so a
// summary cut to size stays readable text.
std::string_view cutUtf8(std::string_view s, std::size_t maxBytes);

}  // namespace talvane::text
