// Query strings: escaping values for URLs the agent builds, and reading values from the
// query of a request it received (form encoding: "+" is a space).
#pragma once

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

}  // namespace talvane::net
