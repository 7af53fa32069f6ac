/*
 * Escapes, splits and redacts URL text without keeping any state. Malformed input is either passed
 * through unchanged, as with a broken percent escape, or answered with nullopt. The authority
 * functions return views into the caller's text, which must outlive them, while escaping and
 * redaction build new strings. Redaction of free text finds the bounds of each URL and leaves the
 * rewriting to the single-URL function.
 */
#include "net/url.h"

#include <charconv>

namespace talvane::net {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Made unsigned first, because a negative char would give a negative index into kHex. Byte
    // 0xE9 splits into 14 and 9 and becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

// Makes one pass and never rescans its output, so "%2541" becomes "%41" and not "A".
std::string unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plusIsSpace && text[i] == '+') {
      out.push_back(' ');
      continue;
    }
    // Both digits must lie inside the text, so a trailing "%4" is copied as it is. After a match,
    // i moves two further here and one more in the loop header.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string queryUnescape(std::string_view text) { return unescape(text, true); }

std::string pathUnescape(std::string_view text) { return unescape(text, false); }

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, which would leave the query unchanged
    // and the loop endless.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const auto eq = pair.find('=');
    // Keys are compared after unescaping, so "a%62=1" matches "ab". The pair is split at its first
    // "=", so "a=b=c" has the value "b=c".
    if (queryUnescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<Authority> splitAuthority(std::string_view authority) {
  Authority out;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" close is 4, so host is "::1", hostAsGiven is "[::1]" and rest is ":80".
    out.host = authority.substr(1, close - 1);
    out.hostAsGiven = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
    if (out.host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    out.hostAsGiven = out.host;
    // Keeps the colon, so both branches leave rest either empty or starting with the port
    // separator.
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (out.host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (rest.empty()) return out;
  if (rest.front() != ':') return std::nullopt;
  // Set even when nothing follows the colon: "host:" has hasPort true and an empty port.
  out.hasPort = true;
  out.port = rest.substr(1);
  if (out.port.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return out;
}

std::optional<std::string_view> urlAuthority(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  // Cut before looking for "@", so one in the path or query is not taken for the end of user
  // information. The last "@" counts, so a password containing one is dropped whole.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

std::string redactUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    out.append(url.substr(0, sep + 3));
    rest.remove_prefix(sep + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      out += "***@";
      rest.remove_prefix(at + 1);
    }
  }
  const auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  const auto hash = rest.find('#', q);
  out.append(rest.substr(0, q + 1));
  // The query excludes "?" and "#": in "p?a=1&b#f" q is 1 and hash is 7, giving the five
  // characters "a=1&b".
  std::string_view query = rest.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  for (std::size_t pos = 0;;) {
    const auto amp = query.find('&', pos);
    const std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const auto eq = piece.find('=');
    // A piece without "=" or with nothing after it is copied unchanged: "a=1&b&c=" becomes
    // "a=***&b&c=".
    if (eq == std::string_view::npos || eq + 1 == piece.size()) {
      out.append(piece);
    } else {
      out.append(piece.substr(0, eq + 1));
      out += "***";
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    pos = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(rest.substr(hash));
  return out;
}

std::string redactUrlsInText(std::string_view text) {
  constexpr std::string_view kSep = "://";
  if (text.find(kSep) == std::string_view::npos) return std::string(text);
  const auto schemeChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  const auto endsUrl = [](char c) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as control characters and end the
    // URL early.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
  };
  std::string out;
  out.reserve(text.size());
  // Everything before this index is already in out; the backward search for a scheme stops here,
  // so no text is emitted twice.
  std::size_t copied = 0;
  for (std::size_t sep = text.find(kSep); sep != std::string_view::npos; sep = text.find(kSep, sep + 1)) {
    if (sep < copied) continue;
    std::size_t start = sep;
    while (start > copied && schemeChar(text[start - 1])) --start;
    if (start == sep) continue;  // no scheme before "://"
    std::size_t end = sep + kSep.size();
    while (end < text.size() && !endsUrl(text[end])) ++end;
    out.append(text.substr(copied, start - copied));
    out += redactUrl(text.substr(start, end - start));
    copied = end;
    // The loop header searches from sep + 1, which is end, so a "://" inside the URL just handled
    // is not taken for another one.
    sep = end == 0 ? 0 : end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

// The parser must consume the whole text, which refuses "80a", and a value over 65535 is a range
// error, which refuses "70000". Leading zeros are accepted: "0080" is 80. The empty check comes
// first because front() needs a character.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  std::uint16_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value == 0 || text.front() == '+') return std::nullopt;
  return value;
}

}  // namespace talvane::net
