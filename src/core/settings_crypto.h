// Sealing of the settings file: nonce (12 bytes) | AES-128-GCM ciphertext | tag (16 bytes),
// with the key being the MD5 digest of the pass phrase.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/settings_record.h"

namespace talvane::crypto {

std::array<std::uint8_t, 16> createHash(std::string_view passphrase);
Result<std::string> encrypt(std::string_view plain, std::string_view passphrase);
Result<std::string> decrypt(std::string_view sealed, std::string_view passphrase);

Result<std::string> EncryptSettings(const Settings& settings, std::string_view passphrase);
Result<Settings> DecryptSettings(std::string_view sealed, std::string_view passphrase);

}  // namespace talvane::crypto
