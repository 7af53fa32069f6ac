// Small text helpers shared across areas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvane::text {

std::string_view trim(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Splits on sep, trims each piece and drops empty pieces.
std::vector<std::string> splitTrimmed(std::string_view s, char sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool iequals(std::string_view a, std::string_view b);

}  // namespace talvane::text
