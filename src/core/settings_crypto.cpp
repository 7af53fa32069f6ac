/*
 * Turns a settings record into an encrypted, authenticated byte string and back. EncryptSettings
 * serialises to JSON and passes it to encrypt; DecryptSettings runs decrypt, then parses. Both
 * directions share makeGcm for the key and cipher set-up, and both rely on the same layout, so a
 * change to sizes or order makes existing files unreadable. Failures come back as Result errors.
 */
#include "core/settings_crypto.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace talvane::crypto {
namespace {
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest entry off OpenSSL's error queue, which may be empty even after a failure, hence
// the fixed fallback text.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "openssl error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Key derivation, cipher and GCM set-up shared by both directions.
Result<CipherCtx> makeGcm(std::string_view passphrase, const unsigned char* nonce, bool sealing) {
  auto key = createHash(passphrase);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return fail(Error{opensslError()}, "failed to create cipher");
  int ok = sealing ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1) return fail(Error{opensslError()}, "failed to create cipher");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1)
    return fail(Error{opensslError()}, "failed to create GCM");
  ok = sealing ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce)
               : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce);
  if (ok != 1) return fail(Error{opensslError()}, "failed to create GCM");
  return ctx;
}
}  // namespace

// The 16-byte digest is exactly the key length AES-128 takes. The same pass phrase yields the same
// key, which is what lets a later start open the file.
std::array<std::uint8_t, 16> createHash(std::string_view passphrase) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int length = 0;
  EVP_Digest(passphrase.data(), passphrase.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

Result<std::string> encrypt(std::string_view plain, std::string_view passphrase) {
  // The full output is allocated up front and filled in place. For 100 bytes of plain text it is
  // 128 bytes: nonce at 0, ciphertext at 12, tag at 112. GCM adds no padding, so ciphertext and
  // plain text have equal length.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // Nonce first: a failing random source must not leave a half-initialised cipher behind.
  if (RAND_bytes(bytes, kNonceSize) != 1) return fail(Error{opensslError()}, "failed to generate nonce");
  auto ctx = makeGcm(passphrase, bytes, true);
  if (!ctx) return tl::unexpected(ctx.error());
  int length = 0;
  // Empty input skips the update; the result is then nonce and tag alone, 28 bytes.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx->get(), bytes + kNonceSize, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return fail(Error{opensslError()}, "failed to encrypt");
  int finalLength = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), bytes + kNonceSize + length, &finalLength) != 1)
    return fail(Error{opensslError()}, "failed to encrypt");
  // The tag exists only after the final call, so it is fetched last.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + plain.size()) != 1)
    return fail(Error{opensslError()}, "failed to encrypt");
  return out;
}

Result<std::string> decrypt(std::string_view sealed, std::string_view passphrase) {
  // Checked before makeGcm, which reads the first 12 bytes as the nonce.
  if (sealed.size() < kNonceSize) return fail("encrypted data is too short");
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  auto ctx = makeGcm(passphrase, bytes, false);
  if (!ctx) return tl::unexpected(ctx.error());
  if (sealed.size() < kNonceSize + kTagSize)
    return fail(Error{"message authentication failed"}, "failed to decrypt");
  // Cannot wrap below zero, thanks to the size check above: 128 sealed bytes leave 100, and 28
  // leave 0.
  std::size_t cipherSize = sealed.size() - kNonceSize - kTagSize;
  std::string plain(cipherSize, '\0');
  int length = 0;
  if (cipherSize > 0 && EVP_DecryptUpdate(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                                          bytes + kNonceSize, static_cast<int>(cipherSize)) != 1)
    return fail(Error{"message authentication failed"}, "failed to decrypt");
  // Copied because the OpenSSL control call takes a non-const pointer.
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(bytes + kNonceSize + cipherSize, kTagSize, tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return fail(Error{opensslError()}, "failed to decrypt");
  int finalLength = 0;
  // This call compares the tag. Until it succeeds the decrypted bytes are unverified, so they are
  // returned only afterwards. A wrong pass phrase and a changed file both end here with the same
  // message.
  if (EVP_DecryptFinal_ex(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &finalLength) != 1)
    return fail(Error{"message authentication failed"}, "failed to decrypt");
  return plain;
}

Result<std::string> EncryptSettings(const Settings& settings, std::string_view passphrase) {
  std::string json;
  try {
    json = settingsToJson(settings).dump();
  } catch (const std::exception& e) {  // invalid UTF-8 in a field
    return fail(Error{e.what()}, "failed to marshal settings");
  }
  return encrypt(json, passphrase);
}

Result<Settings> DecryptSettings(std::string_view sealed, std::string_view passphrase) {
  auto plain = decrypt(sealed, passphrase);
  if (!plain) return fail(plain.error(), "failed to decrypt data");
  // With exceptions turned off, bad JSON yields a discarded value, tested on the next line, so
  // nothing is thrown through the Result interface.
  nlohmann::json j = nlohmann::json::parse(*plain, nullptr, false);
  if (j.is_discarded()) return fail(Error{"invalid JSON"}, "failed to unmarshal settings");
  auto settings = settingsFromJson(j);
  if (!settings) return fail(settings.error(), "failed to unmarshal settings");
  return settings;
}

}  // namespace talvane::crypto
