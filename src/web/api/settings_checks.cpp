#include "web/api/settings_checks.h"

#include <algorithm>
#include <cctype>

#include "core/strings.h"
#include "net/url.h"

namespace talvane::web::api {
namespace {
// Fewer characters than this and the last four would give away too much of the key.
constexpr std::size_t kShortestKeyShown = 8;

bool isHostNameChar(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_'; }
bool isIPv6Char(unsigned char c) { return std::isxdigit(c) != 0 || c == ':' || c == '.'; }

// A host of an authority as split by net::splitAuthority: a name or IPv4 address, or an IPv6
// literal when it was written in brackets.
bool usableHost(const net::Authority& authority) {
  if (authority.host.empty()) return false;
  const bool bracketed = authority.hostAsGiven.size() != authority.host.size();
  return std::all_of(authority.host.begin(), authority.host.end(), [&](char c) {
    return bracketed ? isIPv6Char(static_cast<unsigned char>(c)) : isHostNameChar(static_cast<unsigned char>(c));
  });
}
}  // namespace

std::string maskAPIKey(std::string_view key) {
  std::string masked;
  if (key.empty()) return masked;
  masked.append(kMaskedKeyPrefix);
  if (key.size() >= kShortestKeyShown) masked.append(key.substr(key.size() - 4));
  return masked;
}

bool isMaskedAPIKey(std::string_view value) { return text::startsWith(value, kMaskedKeyPrefix); }

Result<> checkGrpcServer(std::string_view value) {
  if (value.empty() || value == "auto") return {};
  const auto authority = net::splitAuthority(value);
  if (authority && authority->hasPort && usableHost(*authority) && net::parsePort(authority->port)) return {};
  return fail("grpc_server must be \"auto\", empty or host:port with a port from 1 to 65535");
}

Result<> checkFirmwareBinsURL(std::string_view value) {
  const auto refused = [] { return fail("firmware_bins_url must be an http or https URL with a host"); };
  const std::string lower = text::toLower(value);
  if (!text::startsWith(lower, "http://") && !text::startsWith(lower, "https://")) return refused();
  // No blanks or control characters: the URL is used as written.
  if (std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      }))
    return refused();
  const auto authority = net::urlAuthority(value);
  if (!authority) return refused();
  const auto parts = net::splitAuthority(*authority);
  if (!parts || !usableHost(*parts)) return refused();
  if (parts->hasPort && !net::parsePort(parts->port)) return refused();
  return {};
}

}  // namespace talvane::web::api
