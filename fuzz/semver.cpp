// Versions come from the monitoring service. Whatever three texts are parsed, the comparison
// must be a total order: reflexive, antisymmetric and transitive, ignoring build metadata,
// and IsNewerVersion must agree with it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "core/semver.h"

namespace semver = talvane::semver;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Three texts separated by newlines.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, 3> texts{};
  for (auto& text : texts) {
    const auto newline = rest.find('\n');
    text = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
  }
  std::array<std::optional<semver::Version>, 3> versions;
  for (std::size_t i = 0; i < texts.size(); ++i) versions[i] = semver::parse(texts[i]);

  for (std::size_t i = 0; i < 3; ++i) {
    if (!versions[i]) continue;
    const auto& a = *versions[i];
    FUZZ_CHECK(semver::compare(a, a) == 0, "'%.*s' differs from itself", static_cast<int>(texts[i].size()),
               texts[i].data());
    // Build metadata never takes part.
    semver::Version stripped = a;
    stripped.build.clear();
    FUZZ_CHECK(semver::compare(a, stripped) == 0, "build metadata counted");
    for (std::size_t j = 0; j < 3; ++j) {
      if (!versions[j]) continue;
      const auto& b = *versions[j];
      const int ab = sign(semver::compare(a, b));
      FUZZ_CHECK(ab == -sign(semver::compare(b, a)), "not antisymmetric: '%.*s' vs '%.*s'",
                 static_cast<int>(texts[i].size()), texts[i].data(), static_cast<int>(texts[j].size()),
                 texts[j].data());
      FUZZ_CHECK(semver::IsNewerVersion(texts[i], texts[j]) == (ab < 0), "IsNewerVersion disagrees");
      // Equal precedence means equal numbers and identifiers.
      const bool same = a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.preRelease == b.preRelease;
      FUZZ_CHECK((ab == 0) == same, "equality disagrees with the fields");
      for (std::size_t k = 0; k < 3; ++k) {
        if (!versions[k]) continue;
        const auto& c = *versions[k];
        if (ab <= 0 && semver::compare(b, c) <= 0) {
          FUZZ_CHECK(semver::compare(a, c) <= 0, "not transitive");
        }
      }
    }
  }
  return 0;
}
