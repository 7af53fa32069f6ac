/*
 * Checks the sealed settings format from two sides: what EncryptSettings produces is opened once
 * by a reader written directly on OpenSSL and once by DecryptSettings. The first route pins the
 * byte layout and the exact JSON text, which a round trip alone would miss if both functions
 * changed together. The other cases pin which stage reports a failure (length, authentication or
 * JSON decoding) through the prefix of its message.
 */
#include "core/settings_crypto.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <gtest/gtest.h>

namespace talvane::crypto {
namespace {

constexpr std::string_view kPassphrase = "qz7_wolf_lantern_prism";

Settings sampleSettings() {
  Settings s;
  s.ApiKey = "key-123";
  s.Password = "secret";
  s.ScanNetworks = "127.0.0.0/24";
  s.ScanInterval = 120;
  s.NodeID = "node-a";
  s.FarmHashID = "farm-9";
  s.GrpcServer = "auto";
  s.MaxParallelUpdates = "5";
  s.MaxParallelDiscoveryIP = "400";
  s.FirmwareBinsURL = "https://bins.example/fw";
  s.FirmwareVersionList = {"1.2.6", "1.2.6-rc5"};
  s.BuildName = "zelmar";
  return s;
}

// Opens a sealed file with OpenSSL directly, independently of the code under test:
// key = MD5(pass phrase), AES-128-GCM, nonce | ciphertext | tag.
std::optional<std::string> openIndependently(const std::string& sealed, std::string_view passphrase) {
  // 28 is the 12-byte nonce plus the 16-byte tag. Without this check the unsigned subtraction
  // below would wrap to a huge length.
  if (sealed.size() < 28) return std::nullopt;
  unsigned char key[16];
  unsigned int keyLength = 0;
  // MD5 yields 16 bytes, exactly the key size of AES-128, so the digest is used as the key without
  // further derivation.
  EVP_Digest(passphrase.data(), passphrase.size(), key, &keyLength, EVP_md5(), nullptr);
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  std::size_t cipherLength = sealed.size() - 28;
  std::string plain(cipherLength, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  // The order matters: the expected tag has to be set before the final call, because that call
  // compares it and fails on a mismatch. No nonce length is set, since 12 bytes is OpenSSL's
  // default for GCM.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, bytes) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, bytes + 12,
                              static_cast<int>(cipherLength)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 12 + cipherLength)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + length, &length) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

TEST(SettingsCrypto, KeyIsTheMd5OfThePassphrase) {
  auto key = createHash("abc");
  const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_TRUE(std::equal(key.begin(), key.end(), expected));
}

TEST(SettingsCrypto, SealedFileOpensWithPlainOpenSslIntoTwelveKeysInOrder) {
  auto sealed = EncryptSettings(sampleSettings(), kPassphrase);
  ASSERT_TRUE(sealed);
  auto plain = openIndependently(*sealed, kPassphrase);
  ASSERT_TRUE(plain);
  // Compared as text and not as parsed JSON, so a change in key order, spacing or number format
  // fails here too.
  EXPECT_EQ(*plain,
            R"({"api_key":"key-123","password":"secret","scan_networks":"127.0.0.0/24","scan_interval":120,)"
            R"("node_id":"node-a","farm_hash_id":"farm-9","grpc_server":"auto","max_parallel_updates":"5",)"
            R"("max_parallel_discovery_ip":"400","firmware_bins_url":"https://bins.example/fw",)"
            R"("firmware_version_list":["1.2.6","1.2.6-rc5"],"build_name":"zelmar"})");
  // GCM adds no padding, so the file is longer than the JSON by exactly the nonce and the tag.
  EXPECT_EQ(sealed->size(), 12 + plain->size() + 16);
}

TEST(SettingsCrypto, EverySaveUsesAFreshNonceAndRoundTrips) {
  auto a = EncryptSettings(sampleSettings(), kPassphrase);
  auto b = EncryptSettings(sampleSettings(), kPassphrase);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
  EXPECT_NE(*a, *b);
  for (const auto* sealed : {&*a, &*b}) {
    auto back = DecryptSettings(*sealed, kPassphrase);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, sampleSettings());
  }
}

TEST(SettingsCrypto, DamagedShortAndForeignFilesAreRefused) {
  auto sealed = *EncryptSettings(sampleSettings(), kPassphrase);
  // Fewer than 12 bytes cannot hold a nonce, and this has a message of its own. From 12 bytes on,
  // as in the next loop, the failure is reported as a decryption error, even where no whole tag is
  // left.
  for (std::size_t size : {0u, 1u, 11u}) {
    auto r = decrypt(sealed.substr(0, size), kPassphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "encrypted data is too short");
  }
  for (std::size_t size : {12u, 20u, 27u, 40u}) {
    auto r = decrypt(sealed.substr(0, size), kPassphrase);
    ASSERT_FALSE(r) << size;
    EXPECT_TRUE(r.error().message.starts_with("failed to decrypt: ")) << r.error().message;
  }
  // One flipped bit in each region: byte 0 lies in the nonce, byte 13 in the ciphertext and the
  // last byte in the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{13}, sealed.size() - 1}) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_FALSE(decrypt(flipped, kPassphrase)) << "byte " << i;
  }
  auto foreign = DecryptSettings(sealed, "another_pass_phrase_22");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().message.starts_with("failed to decrypt data: failed to decrypt: "));
}

TEST(SettingsCrypto, PartialAndUnknownKeysDecode) {
  // Sealed with encrypt and not EncryptSettings, because a Settings record could not leave keys
  // out or carry an unknown one.
  auto sealed = *encrypt(R"({"api_key":"k","scan_interval":90,"future_key":true})", kPassphrase);
  auto s = DecryptSettings(sealed, kPassphrase);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ApiKey, "k");
  EXPECT_EQ(s->ScanInterval, 90);
  EXPECT_TRUE(s->ScanNetworks.empty());
  EXPECT_TRUE(s->FirmwareVersionList.empty());
}

TEST(SettingsCrypto, JsonOfTheWrongShapeIsAnUnmarshalError) {
  // These texts decrypt correctly, so the error has to come from the JSON stage: a syntax error,
  // an array instead of an object, and two fields of the wrong type.
  for (const char* json : {"not json", "[1,2]", R"({"scan_interval":"sixty"})", R"({"api_key":5})"}) {
    auto s = DecryptSettings(*encrypt(json, kPassphrase), kPassphrase);
    ASSERT_FALSE(s) << json;
    EXPECT_TRUE(s.error().message.starts_with("failed to unmarshal settings: ")) << s.error().message;
  }
}

}  // namespace
}  // namespace talvane::crypto
