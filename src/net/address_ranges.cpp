/*
 * Parses textual scan entries into 32-bit address intervals and writes the intervals out as dotted
 * texts. Entries reach GetIPsFromCIDR from expandNetworks; it sends dashed ones to parseIPRange,
 * works out prefixes itself and returns a bare entry unparsed. Both interval forms end in
 * appendUsable, which relies on its callers to have ordered the ends and bounded the count.
 * Parsing goes through one 16-byte form, in which IPv4 is stored mapped and asIPv4 gets it back.
 * The conversions share no state; only RefusedEntryNotes keeps some, under its mutex.
 */
#include "net/address_ranges.h"

#include <algorithm>
#include <cstring>

#include "core/strings.h"

namespace talvane::net {
namespace {

// Also isolates the other octets once they are shifted down; its complement keeps the upper 24
// bits of an address.
constexpr std::uint32_t kLastOctetMask = 0xFFu;

bool usableHost(std::uint32_t address) {
  const std::uint32_t last = address & kLastOctetMask;
  return last != 0 && last != 255;
}

// Addresses in [0, n) whose last octet is neither 0 nor 255.
std::uint64_t usableBelow(std::uint64_t n) {
  // Each full block of 256 has 254 usable addresses, and a partial block loses only its .0, as it
  // stops before .255. For n = 258 that is 254 + (2 - 1) = 255: addresses 1 to 254, and 257.
  const std::uint64_t rest = n % 256;
  return (n / 256) * 254 + (rest > 0 ? rest - 1 : 0);
}

std::uint64_t usableBetween(std::uint32_t first, std::uint32_t last) {
  return usableBelow(std::uint64_t{last} + 1) - usableBelow(first);
}

// Writes the decimal octet at out; returns the number of characters written.
std::size_t putOctet(char* out, std::uint32_t octet) {
  if (octet >= 100) {
    out[0] = static_cast<char>('0' + octet / 100);
    out[1] = static_cast<char>('0' + octet / 10 % 10);
    out[2] = static_cast<char>('0' + octet % 10);
    return 3;
  }
  if (octet >= 10) {
    out[0] = static_cast<char>('0' + octet / 10);
    out[1] = static_cast<char>('0' + octet % 10);
    return 2;
  }
  out[0] = static_cast<char>('0' + octet);
  return 1;
}

// Appends the usable addresses of [first, last]. The caller has checked the count, so the
// vector is sized once; every text fits the string's inline buffer (at most 15 characters),
// so no address allocates.
void appendUsable(std::vector<std::string>& out, std::uint32_t first, std::uint32_t last) {
  out.reserve(out.size() + usableBetween(first, last));
  char text[16];
  std::size_t prefixLength = 0;
  std::uint32_t prefixOf = ~first;  // forces the first prefix to be written
  for (std::uint64_t a = first; a <= last; ++a) {
    const auto address = static_cast<std::uint32_t>(a);
    if (!usableHost(address)) continue;
    if ((address >> 8) != prefixOf) {
      prefixOf = address >> 8;
      prefixLength = putOctet(text, address >> 24);
      text[prefixLength++] = '.';
      prefixLength += putOctet(text + prefixLength, (address >> 16) & kLastOctetMask);
      text[prefixLength++] = '.';
      prefixLength += putOctet(text + prefixLength, (address >> 8) & kLastOctetMask);
      text[prefixLength++] = '.';
    }
    // The buffer has no terminator and may still hold digits of a longer text, as when .254 is
    // followed by .1 of the next block, so the length has to be passed along.
    const std::size_t length = prefixLength + putOctet(text + prefixLength, address & kLastOctetMask);
    out.emplace_back(text, length);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills the 16 bytes from left to right, one group at a time, and notes in ellipsis where "::"
// stood. The gap is opened only at the end, when the number of bytes actually written is known.
std::optional<IPBytes> parseIPv6(std::string_view s) {
  IPBytes ip{};
  int filled = 0;
  int ellipsis = -1;  // byte offset of "::"
  // A leading "::" is taken here because the loop expects every group to start with a digit, which
  // is also how a single leading ":" gets refused. "::" alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (filled < 16) {
    std::size_t digits = 0;
    std::uint32_t group = 0;
    while (digits < s.size() && hexValue(s[digits]) >= 0) {
      // A fifth hex digit is refused, which also keeps group within 16 bits.
      if (digits == 4) return std::nullopt;
      group = group * 16 + static_cast<std::uint32_t>(hexValue(s[digits]));
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (digits < s.size() && s[digits] == '.') {
      // Embedded IPv4 address: it ends the text and takes the last four bytes.
      if ((ellipsis < 0 && filled != 12) || filled + 4 > 16) return std::nullopt;
      // Parsing restarts at the beginning of this group, since its digits were just read as
      // hexadecimal and must be read again as decimal.
      const auto v4 = parseIPv4(s);
      if (!v4) return std::nullopt;
      ip[filled++] = static_cast<std::uint8_t>(*v4 >> 24);
      ip[filled++] = static_cast<std::uint8_t>(*v4 >> 16);
      ip[filled++] = static_cast<std::uint8_t>(*v4 >> 8);
      ip[filled++] = static_cast<std::uint8_t>(*v4);
      s = {};
      break;
    }
    ip[filled++] = static_cast<std::uint8_t>(group >> 8);
    ip[filled++] = static_cast<std::uint8_t>(group);
    s.remove_prefix(digits);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == ':') {
      // A second "::" would leave the split of the missing groups ambiguous.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return std::nullopt;  // a trailing single ":"
    }
  }
  // Text left after 16 bytes means too many groups, such as a ninth one.
  if (!s.empty()) return std::nullopt;
  if (filled < 16) {
    if (ellipsis < 0) return std::nullopt;
    // The bytes written after "::" move to the end and zeros fill the gap. For "fe80::1", filled
    // is 4 and ellipsis is 2, so gap is 12: bytes 2-3 move to 14-15 and bytes 2-13 become zero.
    // The two areas can overlap, hence memmove.
    const int gap = 16 - filled;
    std::memmove(ip.data() + ellipsis + gap, ip.data() + ellipsis, static_cast<std::size_t>(filled - ellipsis));
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + gap, std::uint8_t{0});
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

// The IPv4 value of an address text, or an error naming which side failed and why.
enum class AddressProblem { None, Invalid, NotIPv4 };
AddressProblem parseRangeEnd(std::string_view text, std::uint32_t& value) {
  const auto ip = parseIP(text);
  if (!ip) return AddressProblem::Invalid;
  const auto v4 = asIPv4(*ip);
  if (!v4) return AddressProblem::NotIPv4;
  value = *v4;
  return AddressProblem::None;
}

// A decimal number the way the range's end octet is read: an optional "+" and digits.
std::optional<std::uint32_t> parseDecimal(std::string_view text) {
  // A lone "+" is left empty by this and refused on the next line.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 1000) return std::nullopt;  // far beyond any octet; stops overflow too
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  std::uint32_t address = 0;
  int fields = 0;
  std::size_t i = 0;
  while (fields < 4) {
    if (fields > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t begin = i;
    std::uint32_t octet = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // A fourth digit is refused before it is added, so octet stays below 1000 until the range
      // check.
      if (i - begin == 3) return std::nullopt;
      octet = octet * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - begin;
    // "0" is a valid octet, but "01" is refused rather than read as decimal or octal.
    if (digits == 0 || octet > 255 || (digits > 1 && text[begin] == '0')) return std::nullopt;
    address = (address << 8) | octet;
    ++fields;
  }
  // Anything after the fourth octet, even a blank or another ".5", makes the text invalid.
  if (i != text.size()) return std::nullopt;
  return address;
}

std::string formatIPv4(std::uint32_t address) {
  char text[16];
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    n += putOctet(text + n, (address >> shift) & kLastOctetMask);
    if (shift > 0) text[n++] = '.';
  }
  return std::string(text, n);
}

std::optional<IPBytes> parseIP(std::string_view text) {
  for (const char c : text) {
    if (c == '.') {
      const auto v4 = parseIPv4(text);
      if (!v4) return std::nullopt;
      IPBytes ip{};
      ip[10] = 0xFF;
      ip[11] = 0xFF;
      ip[12] = static_cast<std::uint8_t>(*v4 >> 24);
      ip[13] = static_cast<std::uint8_t>(*v4 >> 16);
      ip[14] = static_cast<std::uint8_t>(*v4 >> 8);
      ip[15] = static_cast<std::uint8_t>(*v4);
      return ip;
    }
    if (c == ':') return parseIPv6(text);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> asIPv4(const IPBytes& address) {
  for (int i = 0; i < 10; ++i) {
    if (address[i] != 0) return std::nullopt;
  }
  if (address[10] != 0xFF || address[11] != 0xFF) return std::nullopt;
  return (std::uint32_t{address[12]} << 24) | (std::uint32_t{address[13]} << 16) | (std::uint32_t{address[14]} << 8) |
         std::uint32_t{address[15]};
}

std::vector<std::string> ParseNetworks(std::string_view text) {
  // Only a text of length zero gets the defaults; blanks or a lone comma go on to the splitting.
  if (text.empty()) return {"192.168.0.0/24", "192.168.1.0/24"};
  return text::splitTrimmed(text, ',');
}

Result<std::vector<std::string>> parseIPRange(std::string_view entry) {
  const auto dash = entry.find('-');
  // Exactly one dash is accepted, so both halves are known to be free of dashes.
  if (dash == std::string_view::npos || entry.find('-', dash + 1) != std::string_view::npos) {
    return failf("invalid range format: {} (expected format: 192.168.0.1-255)", entry);
  }
  const std::string_view startText = text::trim(entry.substr(0, dash));
  const std::string_view endText = text::trim(entry.substr(dash + 1));

  std::uint32_t start = 0;
  switch (parseRangeEnd(startText, start)) {
    case AddressProblem::Invalid:
      return failf("invalid start IP: {}", startText);
    case AddressProblem::NotIPv4:
      return failf("only IPv4 ranges are supported: {}", startText);
    case AddressProblem::None:
      break;
  }

  std::uint32_t end = 0;
  if (endText.find('.') == std::string_view::npos) {
    const auto octet = parseDecimal(endText);
    if (!octet || *octet > 255) return failf("invalid end octet: {} (must be 0-255)", endText);
    end = (start & ~kLastOctetMask) | *octet;
  } else {
    switch (parseRangeEnd(endText, end)) {
      case AddressProblem::Invalid:
        return failf("invalid end IP: {}", endText);
      case AddressProblem::NotIPv4:
        return failf("only IPv4 ranges are supported: {}", endText);
      case AddressProblem::None:
        break;
    }
  }

  // "x.y.z.0-255" means the whole /24's hosts.
  if ((start & kLastOctetMask) == 0 && (end & kLastOctetMask) == 255) start |= 1;
  // Must come before the count, which needs ordered ends. Equal ends pass and give one address, or
  // an empty list if that address ends in .0 or .255.
  if (start > end) return failf("start IP {} is greater than end IP {}", formatIPv4(start), formatIPv4(end));
  // Counts usable addresses, not the width of the interval: 258 full /24 blocks (65,532) pass, 259
  // (65,786) do not. Checking before appendUsable avoids reserving memory for a huge list.
  if (usableBetween(start, end) > kMaxRangeAddresses) return failf("range too large (>65536 addresses): {}", entry);

  std::vector<std::string> out;
  appendUsable(out, start, end);
  return out;
}

Result<std::vector<std::string>> GetIPsFromCIDR(std::string_view entry) {
  if (entry.find('-') != std::string_view::npos) return parseIPRange(entry);
  const auto slash = entry.find('/');
  // The text is not checked here, so anything without a dash or slash comes back as a one-element
  // list.
  if (slash == std::string_view::npos) return std::vector<std::string>{std::string(entry)};

  const std::string_view addressText = entry.substr(0, slash);
  const std::string_view prefixText = entry.substr(slash + 1);
  const auto invalid = [&] { return failf("invalid CIDR: invalid CIDR address: {}", entry); };

  const auto ip = parseIP(addressText);
  if (!ip) return invalid();
  // The family is the text's: an IPv4-mapped IPv6 text is an IPv6 prefix.
  const bool v6 = addressText.find(':') != std::string_view::npos;
  const int bits = v6 ? 128 : 32;
  if (prefixText.empty()) return invalid();
  int prefix = 0;
  for (const char c : prefixText) {
    if (c < '0' || c > '9') return invalid();
    prefix = prefix * 10 + (c - '0');
    // Checked after each digit, so a long run of digits cannot overflow prefix.
    if (prefix > bits) return invalid();
  }
  if (v6) return failf("only IPv4 ranges are supported: {}", entry);
  // A sweep asks every address it is given; a short prefix would be millions of them.
  if (prefix < 16) return failf("CIDR too large (>65536 addresses): {}", entry);

  // A /24 gives 0xFFFFFF00. The widest prefix let through, /16, holds 256 * 254 = 65,024 usable
  // addresses, so no count against kMaxRangeAddresses is needed.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  const std::uint32_t network = *asIPv4(*ip) & mask;
  std::vector<std::string> out;
  appendUsable(out, network, network | ~mask);
  return out;
}

void expandNetworks(const std::vector<std::string>& entries,
                    const std::function<void(std::vector<std::string>&&)>& onAddresses,
                    const std::function<void(const std::string& entry, const Error& error)>& onRefused) {
  for (const auto& raw : entries) {
    const std::string entry(text::trim(raw));
    auto expanded = GetIPsFromCIDR(entry);
    if (expanded) {
      onAddresses(std::move(*expanded));
    } else {
      onRefused(entry, expanded.error());
    }
  }
}

Result<> checkScanNetworks(std::string_view text) {
  std::optional<Error> refused;
  std::size_t addresses = 0;
  expandNetworks(
      ParseNetworks(text), [&](std::vector<std::string>&& list) { addresses += list.size(); },
      [&](const std::string&, const Error& error) {
        // Later refusals are ignored, so the user sees the first bad entry in list order.
        if (!refused) refused = error;
      });
  if (refused) return tl::unexpected(*refused);
  if (addresses == 0) return fail(std::string(kNoAddressesToScan));
  return {};
}

// The lock spans both the list comparison and the insertion, so concurrent callers cannot both be
// told that the same entry is new. The comparison is exact: reordering the entries also starts
// afresh.
bool RefusedEntryNotes::firstRefusal(const std::vector<std::string>& entries, const std::string& entry) {
  std::lock_guard lock(mutex_);
  if (entries != entries_) {
    entries_ = entries;
    reported_.clear();
  }
  return reported_.insert(entry).second;
}

}  // namespace talvane::net
