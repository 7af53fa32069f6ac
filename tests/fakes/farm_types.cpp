// Value types and address helpers of the miner farm (no networking here).
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "fakes/miner_device.h"
#include "fakes/miner_farm.h"

namespace talvane::fakes {

namespace {

// The casts are needed because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Searched in both directions, by fault and by name, with the first match winning. The array size
// is fixed and has to grow with each new entry.
constexpr std::array<std::pair<Fault, std::string_view>, 10> kFaultNames{{
    {Fault::None, "none"},
    {Fault::Slow, "slow"},
    {Fault::Hang, "hang"},
    {Fault::Reset, "reset"},
    {Fault::ErrorStatus, "status"},
    {Fault::Html, "html"},
    {Fault::InvalidJson, "invalid-json"},
    {Fault::EmptyMac, "empty-mac"},
    {Fault::ResetMidAnswer, "reset-mid-answer"},
    {Fault::HugeBody, "huge-body"},
}};

// Without a "?" find returns npos, and substr then keeps the whole target.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

namespace {
constexpr std::string_view kManifestPrefix = "talvane-firmware version=";
}  // namespace

std::string firmwareManifest(std::string_view version) {
  return fmt::format("{}{}\n", kManifestPrefix, version);
}

// Reads back what firmwareManifest writes, so a line for version 1.2.6 gives "1.2.6". The newline
// is required: a start cut off inside the version yields nothing rather than a shortened version.
std::optional<std::string> firmwareManifestVersion(std::string_view fileStart) {
  if (!fileStart.starts_with(kManifestPrefix)) return std::nullopt;
  fileStart.remove_prefix(kManifestPrefix.size());
  const auto end = fileStart.find('\n');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(fileStart.substr(0, end));
}

std::string_view faultName(Fault fault) {
  for (const auto& [f, name] : kFaultNames) {
    if (f == fault) return name;
  }
  return "none";
}

std::optional<Fault> faultFromName(std::string_view name) {
  for (const auto& [f, n] : kFaultNames) {
    if (iequals(n, name)) return f;
  }
  return std::nullopt;
}

std::string_view kindName(MinerKind kind) {
  switch (kind) {
    case MinerKind::Supported: return "supported";
    case MinerKind::Unsupported: return "unsupported";
    case MinerKind::Managed: return "managed";
    case MinerKind::Keyed: return "keyed";
  }
  return "supported";
}

// Gives the first match, and an empty string both for a missing header and for an empty value;
// hasHeader tells the two apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::uint64_t MinerStats::count(std::string_view path) const {
  const auto it = requestsByPath.find(std::string(path));
  return it == requestsByPath.end() ? 0 : it->second;
}

// Searches from the back and ignores the query, so "/a?x=1" matches "/a". The pointer refers into
// recent and is good only as long as that element exists.
const RecordedRequest* MinerStats::last(std::string_view path) const {
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (pathOf(it->target) == path) return &*it;
  }
  return nullptr;
}

std::string MinerHandle::url(std::string_view target) const {
  if (port == 80) return fmt::format("http://{}{}", ip, target);
  return fmt::format("http://{}:{}{}", ip, port, target);
}

std::string macForAddress(std::string_view ip) {
  const auto v = detail::parseIpv4(ip).value_or(0);
  return fmt::format("02:54:{:02X}:{:02X}:{:02X}:{:02X}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

std::string hostnameForAddress(std::string_view ip) {
  std::string out = "miner-";
  for (char c : ip) out.push_back(c == '.' ? '-' : c);
  return out;
}

std::string nextUsableAddress(std::string_view ip) {
  auto v = detail::parseIpv4(ip);
  if (!v) return {};
  std::uint32_t a = *v;
  do {
    if (a >= 0x7ffffffeu) return {};
    ++a;
  } while ((a & 0xff) == 0 || (a & 0xff) == 255);
  return detail::formatIpv4(a);
}

std::vector<MinerKind> planKinds(const FarmMix& mix, std::size_t n) {
  // Smooth weighted round robin: each step every kind gains its weight, the richest kind is
  // chosen and pays the total; the sequence interleaves the kinds in proportion.
  const std::array<std::pair<MinerKind, long long>, 4> weights{{{MinerKind::Supported, mix.supported},
                                                                {MinerKind::Unsupported, mix.unsupported},
                                                                {MinerKind::Managed, mix.managed},
                                                                {MinerKind::Keyed, mix.keyed}}};
  long long total = 0;
  for (const auto& w : weights) total += w.second;
  std::vector<MinerKind> out;
  out.reserve(n);
  if (total == 0) {
    out.assign(n, MinerKind::Supported);
    return out;
  }
  // With weights 2, 1, 1, 0 the first step raises the counters to 2, 1, 1, 0, and Supported pays 4
  // and drops to -2. The next steps choose Unsupported, Managed and Supported; then all counters
  // are back at 0 and the pattern repeats.
  std::array<long long, 4> current{};
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < weights.size(); ++k) {
      current[k] += weights[k].second;
      // Strictly greater, so a tie goes to the kind listed first.
      if (current[k] > current[best]) best = k;
    }
    current[best] -= total;
    out.push_back(weights[best].first);
  }
  return out;
}

namespace detail {

std::optional<std::uint32_t> parseIpv4(std::string_view ip) {
  std::uint32_t out = 0;
  const char* p = ip.data();
  const char* end = ip.data() + ip.size();
  for (int i = 0; i < 4; ++i) {
    unsigned octet = 0;
    const auto [next, ec] = std::from_chars(p, end, octet);
    if (ec != std::errc{} || octet > 255 || next == p || next - p > 3) return std::nullopt;
    out = (out << 8) | octet;
    p = next;
    if (i < 3) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  // Refuses anything after the fourth octet, such as a port.
  if (p != end) return std::nullopt;
  return out;
}

std::string formatIpv4(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

}  // namespace detail

}  // namespace talvane::fakes
