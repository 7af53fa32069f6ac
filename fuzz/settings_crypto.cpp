// The settings file is read back at every start, and a damaged or foreign file must end in an
// error, never a crash. Arbitrary bytes are tried as a sealed file; the same bytes are also
// sealed properly, so that the record decoding behind the authentication sees them too.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/settings_crypto.h"

namespace crypto = talvane::crypto;

namespace {
constexpr std::string_view kPassphrase = "fuzz-passphrase";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // As found on disk. A random text passing authentication would be a broken tag check.
  if (auto settings = crypto::DecryptSettings(bytes, kPassphrase); !settings) {
    FUZZ_CHECK(!settings.error().message.empty(), "refused without a message");
  }

  // As a plain text sealed with the right pass phrase: it opens to the same bytes, and only
  // with that pass phrase.
  const auto sealed = crypto::encrypt(bytes, kPassphrase);
  FUZZ_CHECK(sealed.has_value(), "sealing failed: %s", sealed.error().message.c_str());
  FUZZ_CHECK(sealed->size() == size + 28, "sealed size %zu for %zu bytes", sealed->size(), size);
  const auto opened = crypto::decrypt(*sealed, kPassphrase);
  FUZZ_CHECK(opened && *opened == bytes, "sealed text does not open to itself");
  FUZZ_CHECK(!crypto::decrypt(*sealed, "another-passphrase"), "opened with the wrong pass phrase");
  std::string tampered = *sealed;
  tampered[size % tampered.size()] ^= 0x01;
  FUZZ_CHECK(!crypto::decrypt(tampered, kPassphrase), "a changed byte went unnoticed");

  // The record inside: a text that decodes must survive a save and a load unchanged.
  const auto settings = crypto::DecryptSettings(*sealed, kPassphrase);
  if (!settings) return 0;
  const auto resealed = crypto::EncryptSettings(*settings, kPassphrase);
  FUZZ_CHECK(resealed.has_value(), "a loaded record cannot be saved: %s", resealed.error().message.c_str());
  const auto reloaded = crypto::DecryptSettings(*resealed, kPassphrase);
  FUZZ_CHECK(reloaded.has_value(), "a saved record cannot be loaded: %s", reloaded.error().message.c_str());
  FUZZ_CHECK(*reloaded == *settings, "a record changed across a save and a load");
  return 0;
}
