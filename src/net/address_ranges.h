// Scan ranges: turns the user's free-text list of networks into the IPv4 address texts a
// sweep asks. Pure functions, beside a small memo of the entries already reported as refused;
// nothing here logs.
//
// One entry is a CIDR prefix (192.168.1.0/24), a full range (192.168.1.10-192.168.2.5), a
// short range (192.168.0.1-255) or a single address passed through as written. The CIDR and
// range forms never produce addresses ending in .0 or .255, and each yields at most 65,536
// addresses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvane::net {

inline constexpr std::size_t kMaxRangeAddresses = 65536;

// Splits the scan_networks text on ",", trims the pieces and drops empty ones. An empty text
// gives the two default networks 192.168.0.0/24 and 192.168.1.0/24. Nothing is validated.
std::vector<std::string> ParseNetworks(std::string_view text);

// Expands one (trimmed) entry into address texts in ascending order.
Result<std::vector<std::string>> GetIPsFromCIDR(std::string_view entry);

// The range forms "a.b.c.d-e.f.g.h" and "a.b.c.d-N".
Result<std::vector<std::string>> parseIPRange(std::string_view entry);

// What a sweep refuses when no address of the list can be asked.
inline constexpr std::string_view kNoAddressesToScan = "no valid IP addresses to scan";

// Walks a list of entries the way a sweep reads it: each entry trimmed and expanded in order.
// An entry that expands hands its addresses to onAddresses; one that does not is handed with
// its error to onRefused and adds nothing. The sweep and the settings check both go through
// here, so a list the settings accept is a list the sweep uses whole.
void expandNetworks(const std::vector<std::string>& entries,
                    const std::function<void(std::vector<std::string>&&)>& onAddresses,
                    const std::function<void(const std::string& entry, const Error& error)>& onRefused);

// Checks a scan_networks text before it is stored: fails with the expansion's message for
// the first entry a sweep would skip, or with kNoAddressesToScan when no address is left.
Result<> checkScanNetworks(std::string_view text);

// Remembers the refused entries already reported, so that a sweep repeated on a timer reports
// each once. A different list of entries starts afresh.
class RefusedEntryNotes {
 public:
  // True the first time `entry` of the list `entries` is refused.
  bool firstRefusal(const std::vector<std::string>& entries, const std::string& entry);

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::set<std::string> reported_;
};

// Dotted-decimal IPv4 text (four decimal octets, no leading zeros) to its 32-bit value,
// most significant octet first.
std::optional<std::uint32_t> parseIPv4(std::string_view text);
std::string formatIPv4(std::uint32_t address);

// Any IP address text (IPv4, or IPv6 including the embedded-IPv4 forms; no zone) in its
// 16-byte form, IPv4 addresses IPv4-mapped (::ffff:a.b.c.d).
using IPBytes = std::array<std::uint8_t, 16>;
std::optional<IPBytes> parseIP(std::string_view text);
// The IPv4 value of an IPv4-mapped 16-byte address.
std::optional<std::uint32_t> asIPv4(const IPBytes& address);

}  // namespace talvane::net
