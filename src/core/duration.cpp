/*
 * Parsing adds up number and unit pairs as nanoseconds in a double, then applies the sign to the
 * whole sum. Formatting splits the count with integer arithmetic from one second up, and prints a
 * single unit with a trimmed fraction below that.
 */
#include "core/duration.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace talvane {
namespace {
struct Unit {
  std::string_view name;
  double nanos;
};
// The last two microsecond spellings are different byte sequences with the same scale, so either
// one parses.
constexpr Unit kUnits[] = {{"ns", 1.0},   {"us", 1e3},   {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                           {"ms", 1e6},   {"s", 1e9},    {"m", 60e9},        {"h", 3600e9}};
}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign. A sign alone falls
  // through to the empty check below.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    // number: digits, optional fraction; at least one digit overall
    std::size_t i = 0;
    double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      double scale = 0.1;
      // For "1.5h" the loop adds 5 * 0.1 to 1, and 1.5 * 3600e9 makes 5.4e12 ns.
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, which splits "1h30m" into "1h" and "30m". A
    // space is taken as part of the unit, so "1h 30m" looks up "h " and is rejected.
    std::size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unitName = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits)
      if (candidate.name == unitName) unit = &candidate;
    if (!unit) return std::nullopt;
    total += value * unit->nanos;
    s.remove_prefix(u);
  }
  if (total > static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  // The cast drops any part of a nanosecond: "1.5ns" gives 1.
  auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64 directly would overflow; adding 1 before the negation and again
  // after it, unsigned, gives the right magnitude.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u < 1'000'000'000ULL) {
    // below one second: the largest fitting unit with a fraction
    auto frac = [&](double unit, const char* name) {
      // Trimming stops at the point, so 250 ms goes from "250.000000000" to "250." and then "250",
      // keeping its own zero.
      std::string text = fmt::format("{:.9f}", static_cast<double>(u) / unit);
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
      return sign + text + name;
    };
    if (u < 1000) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000) return frac(1e3, "µs");
    return frac(1e6, "ms");
  }
  std::uint64_t hours = u / 3'600'000'000'000ULL;
  u %= 3'600'000'000'000ULL;
  std::uint64_t minutes = u / 60'000'000'000ULL;
  u %= 60'000'000'000ULL;
  std::uint64_t secs = u / 1'000'000'000ULL;
  std::uint64_t rest = u % 1'000'000'000ULL;
  std::string seconds = std::to_string(secs);
  if (rest) {
    // Padding to nine digits keeps the leading zeros of the fraction: a rest of 50,000,000 becomes
    // "050000000", then "05", as in "1.05s".
    std::string f = fmt::format("{:09d}", rest);
    while (f.back() == '0') f.pop_back();
    seconds += "." + f;
  }
  std::string out = sign;
  if (hours) out += std::to_string(hours) + "h";
  // Minutes appear after hours even when zero, as in "1h0m5s".
  if (hours || minutes) out += std::to_string(minutes) + "m";
  out += seconds + "s";
  return out;
}

}  // namespace talvane
