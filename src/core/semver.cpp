/*
 * Parsing cuts the text from its end: build metadata first, then the pre-release, then up to three
 * numbers, and any malformed piece rejects the whole. Comparison goes through the numbers in order
 * and looks at the pre-release lists only when all three are equal. It relies on parse() having
 * refused numeric identifiers with leading zeros.
 */
#include "core/semver.h"

#include <algorithm>
#include <charconv>

namespace talvane::semver {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIdentifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool isNumeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

// Accepts values up to 18446744073709551615; one more makes from_chars report an error, and the
// version is rejected instead of wrapping round.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!isNumeric(s)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // too large
  return value;
}

// Dot-separated, each identifier non-empty and of [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    // Without a dot this takes all that is left. A trailing dot, as in "rc.", leaves an empty
    // piece for the next round, which is refused.
    const std::string_view piece = s.substr(0, dot);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), isIdentifierChar)) return std::nullopt;
    out.emplace_back(piece);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers have no leading zeros, so the longer one is the larger; equal lengths
// compare digit by digit. No overflow whatever their size.
int compareIdentifier(const std::string& a, const std::string& b) {
  const bool an = isNumeric(a), bn = isNumeric(b);
  if (an && bn) {
    // "9" ranks below "10" by length, where comparing them as text would put "10" first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

int compareNumber(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a == b ? 0 : 1); }

}  // namespace

std::optional<Version> parse(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;

  // The build goes first because it may contain a dash: in "1.0.0+a-b" the search below would
  // otherwise take "b" for a pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!identifiers(build)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre) {
      // Refuses "rc.01" but lets "0" and "0a" through. compareIdentifier() needs this, since it
      // ranks numeric identifiers by length first.
      if (isNumeric(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    }
    v.preRelease = std::move(*pre);
    text = text.substr(0, dash);
  }

  // major[.minor[.patch]]
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const auto value = number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    // "1.2" returns here on the second round with patch still 0, while "1." goes on to an empty
    // number and fails.
    if (dot == std::string_view::npos) return v;
    text.remove_prefix(dot + 1);
  }
  return std::nullopt;  // a fourth number
}

int compare(const Version& a, const Version& b) {
  if (int c = compareNumber(a.major, b.major)) return c;
  if (int c = compareNumber(a.minor, b.minor)) return c;
  if (int c = compareNumber(a.patch, b.patch)) return c;
  // An empty list means a release, which ranks above its pre-releases: 1.2.0 is above 1.2.0-rc.1.
  if (a.preRelease.empty() || b.preRelease.empty()) {
    if (a.preRelease.empty() && b.preRelease.empty()) return 0;
    return a.preRelease.empty() ? 1 : -1;
  }
  const std::size_t n = std::min(a.preRelease.size(), b.preRelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    // For rc.5 against rc.10 the first pair ties and the second decides, 5 below 10.
    if (int c = compareIdentifier(a.preRelease[i], b.preRelease[i])) return c;
  }
  // All shared identifiers matched, so the count decides: "rc" ranks below "rc.1".
  return compareNumber(a.preRelease.size(), b.preRelease.size());
}

bool IsNewerVersion(std::string_view current, std::string_view latest) {
  const auto cur = parse(current);
  const auto next = parse(latest);
  // An unreadable version on either side counts as no update.
  if (!cur || !next) return false;
  return compare(*next, *cur) > 0;
}

}  // namespace talvane::semver
