// Pieces of URLs: escaping values for URLs the agent builds, reading values from the query of a
// request it received (form encoding: "+" is a space), and splitting "host[:port]" authorities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvane::net {

// Escapes text for use as one query value: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte becomes "%XX" (upper-case hex).
std::string queryEscape(std::string_view text);

// The reverse: "+" becomes a space and "%XX" its byte; a "%" not followed by two hex digits
// stays as it is.
std::string queryUnescape(std::string_view text);

// "%XX" becomes its byte, as in the path of a URL; "+" stays a plus.
std::string pathUnescape(std::string_view text);

// The first value of key in a raw query ("a=1&b=x+y"), unescaped; nullopt when the key is
// absent. A key without "=" has the empty value.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// An authority ("name", "name:port", "[v6]" or "[v6]:port") in its parts; views into the text.
struct Authority {
  std::string_view host;         // without brackets; may be empty (":443")
  std::string_view hostAsGiven;  // with the brackets of an IPv6 literal
  std::string_view port;         // the text after the colon; empty without one
  bool hasPort = false;          // a colon followed the host
};

// Splits an authority; nullopt when it is not one: an unclosed or stray bracket, text after
// "]" other than ":port", or a second colon outside brackets. The port is not checked here.
std::optional<Authority> splitAuthority(std::string_view authority);

// The authority of "scheme://[user@]authority[/path][?query][#fragment]": the text between
// "://" and the path, without user information; nullopt without a scheme.
std::optional<std::string_view> urlAuthority(std::string_view url);

// A URL fit for a record (log line, history, error text, API answer): its user information
// and every query value replaced by "***" (https://***@host/path?token=***). The request
// itself still uses the URL as given.
std::string redactUrl(std::string_view url);
// The same for every "scheme://…" URL inside free text, such as an HTTP engine's error
// (`Get "http://user:pw@host/fw": connection refused`); a URL ends at a blank, a quote or an
// angle bracket.
std::string redactUrlsInText(std::string_view text);

// A port number of 1 to 65535 written in decimal digits only.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace talvane::net
