/*
 * Byte-level text helpers, most of them independent of each other. The UTF-8 part centres on
 * utf8Lead, which cutUtf8 and escapeForLog use to find where a sequence ends. Functions returning
 * a string_view point into their argument, so the caller must keep that text alive.
 */
#include "core/strings.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace talvane::text {

std::string_view trim(std::string_view s) {
  // The cast matters: isspace is undefined for negative values, which a plain char can hold for
  // bytes above 0x7F.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// For "a, ,b," with a comma the pieces are "a", "", "b" and "", giving {"a", "b"}. The last piece
// is handled before the loop breaks, so text without a separator yields itself, and empty text
// yields an empty list.
std::vector<std::string> splitTrimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    auto pos = s.find(sep);
    auto piece = trim(s.substr(0, pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first, since std::equal reads as many bytes of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool isPrintableAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool isSafeHeaderValue(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the search set; without it the literal would end
  // there.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// C0 and C1 are left out because they could only start overlong forms. ASCII also gets length 0,
// so callers handle it before asking.
Utf8Lead utf8Lead(unsigned char lead) {
  Utf8Lead r;
  if (lead >= 0xC2 && lead <= 0xDF) {
    r.length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    r.length = 3;
    if (lead == 0xE0) r.low = 0xA0;
    if (lead == 0xED) r.high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    r.length = 4;
    if (lead == 0xF0) r.low = 0x90;
    if (lead == 0xF4) r.high = 0x8F;
  }
  return r;
}

std::string_view cutUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // Back up over continuation bytes to the start of the sequence the cut falls into.
  std::size_t start = maxBytes;
  // Reading s[start] is in range because the text is longer than maxBytes here. Three steps back
  // suffice, as a sequence has at most three continuation bytes.
  for (int back = 0; start > 0 && back < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++back) --start;
  const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(s[start]));
  // For "a" followed by E2 82 AC and a limit of 3, start backs up to 1; 1 + 3 exceeds 3, so only
  // "a" is returned.
  if (lead.length > 1 && start + lead.length > maxBytes) return s.substr(0, start);
  return s.substr(0, maxBytes);
}

std::string escapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8Lead(c);
    // The length test comes before the reads below, so a sequence cut off at the end of the text
    // is never read past it.
    bool whole = lead.length > 0 && i + lead.length <= s.size();
    if (whole) {
      const auto second = static_cast<unsigned char>(s[i + 1]);
      whole = second >= lead.low && second <= lead.high;
      for (std::size_t k = 2; whole && k < lead.length; ++k)
        whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (!whole) {
      // Only one byte is escaped before scanning resumes, so E2 82 41 comes out as "\xe2\x82A".
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const std::string_view sequence = s.substr(i, lead.length);
    // U+0080 to U+009F (CSI among them) and the line and paragraph separators end or steer a
    // line on some consoles and viewers.
    if (lead.length == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
    } else if (sequence == "\u2028" || sequence == "\u2029") {
      out += sequence == "\u2028" ? "\\u2028" : "\\u2029";
    } else {
      out += sequence;
    }
    i += lead.length;
  }
  return out;
}

}  // namespace talvane::text
