// Hands a firmware file to a miner's firmware-update endpoint: a multipart form (the file, then
// "keep_settings"), sent with the first credentials the miner takes (the agent's key, then
// passwords), with progress reported per miner. The file is read from disk while it is sent,
// so no upload holds more than a small buffer whatever the file's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace talvane::miners {
class ASICService;
}

namespace talvane::flashing {

class MinerProgressReporter;

inline constexpr std::string_view kUploadSuccess = "success";
inline constexpr std::string_view kUploadFailed = "error:firmware_upload_failed";

// Files up to this size are sent with a Content-Length; larger ones are sent chunked.
inline constexpr std::uint64_t kBufferedUploadLimit = 20'971'520;

// code is "success" (message empty) or "error:firmware_upload_failed" with the cause.
struct UploadOutcome {
  std::string code;
  std::string message;
  // The failure came after the whole body had been handed over, with no answer (a timeout or
  // a dropped connection): the miner may be installing the file, so it is not sent again.
  bool delivered = false;
};

// One set of credentials to try: at most one of the two is set; both empty = no auth.
struct FirmwareUploadAuth {
  std::string apiKey;
  std::string password;

  // "API key", "default password", "password" or "no auth"; never the secret itself.
  [[nodiscard]] std::string label(std::string_view defaultPassword) const;
  bool operator==(const FirmwareUploadAuth&) const = default;
};

struct UploadSettings {
  std::string defaultMinerPassword;  // empty: the build's default miner password
  std::uint64_t bufferedLimit = kBufferedUploadLimit;
  std::chrono::milliseconds attemptLimit{300'000};  // each attempt, besides the caller's context
};

// The credentials to try, in order and without repeats: the key when the miner's identity
// endpoint accepts it (one request), the given password, the default password, else no auth.
std::vector<FirmwareUploadAuth> firmwareUploadAuthAttempts(miners::ASICService& miners, const std::string& ip,
                                                           const std::string& apiKey, const std::string& password,
                                                           std::string_view defaultPassword);

// True when a transport error's text reads like a dropped connection.
bool isConnectionResetError(std::string_view errorText);

// Uploads buffered (with a length) when the file is at most settings.bufferedLimit bytes,
// streamed (chunked) otherwise. Blocks the calling thread until done; the transfers run on the
// miner service's HTTP engine.
UploadOutcome uploadFirmwareTracked(const Context& ctx, miners::ASICService& miners, const std::string& mac,
                                    const std::string& ip, const std::filesystem::path& firmwareFile,
                                    const std::string& apiKey, const std::string& password, bool keepSettings,
                                    MinerProgressReporter& reporter, const UploadSettings& settings);
UploadOutcome uploadFirmwareTracked(const Context& ctx, miners::ASICService& miners, const std::string& mac,
                                    const std::string& ip, const std::filesystem::path& firmwareFile,
                                    const std::string& apiKey, const std::string& password, bool keepSettings,
                                    MinerProgressReporter& reporter);

// The two forms, whatever the file's size (every credential set in turn).
UploadOutcome uploadFirmwareBufferedTracked(const Context& ctx, miners::ASICService& miners, const std::string& mac,
                                            const std::string& ip, const std::filesystem::path& firmwareFile,
                                            const std::string& apiKey, const std::string& password,
                                            bool keepSettings, MinerProgressReporter& reporter,
                                            const UploadSettings& settings = {});
// When every attempt failed and one of them lost its connection before the whole body was
// sent, the whole buffered upload is run after it (still read from disk, now with a length).
// In both forms an attempt is repeated (next credentials) only when the miner cannot have the
// whole file: it answered with a status, or the transfer broke before the last body byte.
UploadOutcome uploadFirmwareStreamingTracked(const Context& ctx, miners::ASICService& miners, const std::string& mac,
                                             const std::string& ip, const std::filesystem::path& firmwareFile,
                                             const std::string& apiKey, const std::string& password,
                                             bool keepSettings, MinerProgressReporter& reporter,
                                             const UploadSettings& settings = {});

}  // namespace talvane::flashing
