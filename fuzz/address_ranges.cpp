// Scan ranges come from the user's settings text: whatever it holds, expansion either fails
// with a message or gives valid, ascending, usable IPv4 addresses within the size limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "net/address_ranges.h"

namespace net = talvane::net;

namespace {

bool isTrimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return !s.empty() && !space(s.front()) && !space(s.back());
}

void checkExpansion(const std::string& entry) {
  const auto ips = net::GetIPsFromCIDR(entry);
  if (!ips) {
    FUZZ_CHECK(!ips.error().message.empty(), "refused without a message: '%s'", entry.c_str());
    return;
  }
  if (entry.find('-') == std::string::npos && entry.find('/') == std::string::npos) {
    // A single address is passed through as written.
    FUZZ_CHECK(ips->size() == 1 && ips->front() == entry, "single entry changed: '%s'", entry.c_str());
    return;
  }
  FUZZ_CHECK(ips->size() <= net::kMaxRangeAddresses, "'%s' gave %zu addresses", entry.c_str(), ips->size());
  std::uint32_t previous = 0;
  bool first = true;
  for (const auto& ip : *ips) {
    const auto value = net::parseIPv4(ip);
    FUZZ_CHECK(value.has_value(), "'%s' gave a non-address '%s'", entry.c_str(), ip.c_str());
    FUZZ_CHECK(net::formatIPv4(*value) == ip, "'%s' gave a non-canonical '%s'", entry.c_str(), ip.c_str());
    const std::uint32_t last = *value & 0xFF;
    FUZZ_CHECK(last != 0 && last != 255, "'%s' gave the network or broadcast address '%s'", entry.c_str(), ip.c_str());
    FUZZ_CHECK(first || *value > previous, "'%s' is not ascending at '%s'", entry.c_str(), ip.c_str());
    previous = *value;
    first = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The address parsers on their own: a parsed IPv4 text prints back as itself, and the
  // general parser agrees with the IPv4 one.
  if (const auto v4 = net::parseIPv4(text)) {
    FUZZ_CHECK(net::formatIPv4(*v4) == text, "'%.*s' does not print back", static_cast<int>(size), text.data());
    const auto any = net::parseIP(text);
    FUZZ_CHECK(any && net::asIPv4(*any) == v4, "parseIP disagrees on '%.*s'", static_cast<int>(size), text.data());
  }

  const auto entries = net::ParseNetworks(text);
  if (text.empty()) FUZZ_CHECK(entries.size() == 2, "an empty text gives the two default networks");
  // Each entry can expand to 65,536 addresses; a few are enough to reach every path.
  std::size_t checked = 0;
  for (const auto& entry : entries) {
    FUZZ_CHECK(isTrimmed(entry) && entry.find(',') == std::string::npos, "bad entry '%s'", entry.c_str());
    if (++checked > 4) break;
    checkExpansion(entry);
  }
  return 0;
}
