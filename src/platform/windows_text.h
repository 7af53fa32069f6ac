// Text conversions at the Windows API boundary: the agent keeps UTF-8 everywhere, the wide
// ("W") functions take and give UTF-16. Windows builds only.
#pragma once

#include <string>
#include <string_view>

namespace talvane::platform {

std::wstring wideFromUtf8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);
// The system's message for an error code, as "message (code)".
std::string windowsErrorText(unsigned long code);

}  // namespace talvane::platform
