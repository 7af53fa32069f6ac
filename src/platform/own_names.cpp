#include <algorithm>
#include <cctype>

#include "platform/system.h"

namespace talvane::platform {
namespace {
void add(std::vector<std::string>& names, std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(std::move(name));
}
}  // namespace

std::vector<std::string> ownNamesOf(const std::vector<std::string>& reported) {
  std::vector<std::string> names;
  for (std::string name : reported) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) continue;
    add(names, name);
    std::string label = name.substr(0, name.find('.'));
    add(names, label);
    // Home and small-office networks resolve a computer's name under ".local" by multicast
    // DNS; no site on the internet can answer for such a name.
    add(names, label + ".local");
  }
  return names;
}

}  // namespace talvane::platform
