/*
 * Sends a firmware file to a miner as a multipart POST, trying one credential after another until
 * an upload succeeds. The size decides between a body with a known length and a streamed one; both
 * go through runAttempts, which calls uploadOnce for each credential. There the HTTP engine pulls
 * the body from a BodyReader, which reads the file piece by piece and reports progress. Once a
 * whole body has gone out without an answer, nothing is sent again, because the miner may already
 * be installing it. A streamed upload whose connection dropped earlier is repeated in the form
 * with a length.
 */
#include "flashing/miner_upload.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/build_settings.h"
#include "core/log.h"
#include "core/strings.h"
#include "firmware/local_downloads.h"
#include "flashing/flash_tracker.h"
#include "miners/asic_service.h"
#include "net/http_client.h"

namespace talvane::flashing {
namespace {

constexpr std::string_view kUpdatePath = "/api/v1/firmware/update";
constexpr std::size_t kPiece = 64 * 1024;          // streamed form: file bytes per progress report
constexpr std::size_t kAnswerLimit = 1024 * 1024;  // a miner's answer to an upload is a short document

// The view may point into `settings`, so it must not outlive them.
std::string_view defaultPasswordOf(const UploadSettings& settings) {
  return settings.defaultMinerPassword.empty() ? build::kDefaultMinerPassword
                                               : std::string_view(settings.defaultMinerPassword);
}

// The form around the file: everything before the file's bytes and everything after them.
struct MultipartFrame {
  // Stored without the leading dashes: the Content-Type header takes it bare, and each delimiter
  // line in the body puts "--" in front.
  std::string boundary;
  std::string head;
  std::string tail;

  // Must match to the byte what BodyReader hands out, because the buffered form announces it as
  // the upload size. A head of 160, a file of 1,000 and a tail of 120 bytes make 1,280.
  [[nodiscard]] std::uint64_t length(std::uint64_t fileSize) const { return head.size() + fileSize + tail.size(); }
};

// Each attempt gets a fresh random boundary, so the delimiter practically cannot turn up inside
// the firmware bytes and end the file part early.
MultipartFrame makeFrame(bool keepSettings) {
  MultipartFrame frame;
  std::string id = firmware::newUUID();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  frame.boundary = "TalvaneUpload" + id;
  // The file name is fixed, so the miner does not see the local one. The blank line at the end
  // closes the part's headers; the file's first byte has to follow it directly.
  frame.head = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"firmware.tar.gz\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      frame.boundary);
  // The leading line break belongs to the delimiter and not to the file, so the miner receives the
  // file unchanged. The "--" after the last boundary marks the end of the form.
  frame.tail = fmt::format("\r\n--{0}\r\nContent-Disposition: form-data; name=\"keep_settings\"\r\n\r\n{1}\r\n--{0}--\r\n",
                           frame.boundary, keepSettings ? "true" : "false");
  return frame;
}

// Produces the multipart body for the HTTP engine's read callback, reading the file as the
// body goes out. Buffered form: progress over the whole body every progressStep bytes;
// streamed form: progress over the file after every 64 KiB piece.
class BodyReader {
 public:
  using Report = std::function<void(double)>;

  BodyReader(MultipartFrame frame, std::uint64_t fileSize, bool streamed, Report report)
      : frame_(std::move(frame)),
        fileSize_(fileSize),
        total_(frame_.length(fileSize)),
        streamed_(streamed),
        step_(static_cast<std::uint64_t>(progressStep(static_cast<std::int64_t>(total_)))),
        report_(std::move(report)) {}

  Result<> open(const std::filesystem::path& path) {
    // Has to come before open(): libstdc++ accepts this setting only while the file is closed.
    file_.rdbuf()->pubsetbuf(nullptr, 0);  // reads go straight into the engine's buffer
    file_.open(path, std::ios::binary);
    // errno is read right after the open, before another call can overwrite it.
    if (!file_) return failf("open firmware file: {}", std::generic_category().message(errno));
    return {};
  }

  [[nodiscard]] std::uint64_t total() const { return total_; }
  [[nodiscard]] const std::string& boundary() const { return frame_.boundary; }
  // Empty unless reading the file itself failed; uploadOnce uses that to tell such a failure from
  // a network one.
  [[nodiscard]] const std::string& error() const { return error_; }
  // Every byte of the body has been handed to the HTTP engine.
  [[nodiscard]] bool allSent() const { return sent_ == total_; }

  // One call may cross from head to file to tail: with a head of 160 bytes, a first buffer of
  // 16,384 takes the head and 16,224 bytes of the file. How far the body has got is known from
  // sent_ alone. Once everything is out it returns 0, which ends the body; nullopt aborts the
  // transfer.
  std::optional<std::size_t> read(char* buffer, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
      if (sent_ < frame_.head.size()) {
        written += copyFrame(frame_.head, sent_, buffer + written, size - written);
      } else if (sent_ < frame_.head.size() + fileSize_) {
        const std::uint64_t fileDone = sent_ - frame_.head.size();
        // The minimum is taken in 64 bits and narrowed afterwards, so a very large remainder is
        // not cut off where size_t is smaller.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, fileSize_ - fileDone));
        // Ends the read at the next 64 KiB mark, so the test below meets each mark exactly. With
        // 60,000 bytes done, at most 5,536 more are read.
        if (streamed_) want = std::min(want, kPiece - static_cast<std::size_t>(fileDone % kPiece));
        file_.read(buffer + written, static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(file_.gcount());
        // The file became shorter after its size was taken. The body can no longer have the
        // promised length, so the transfer is aborted instead of being padded.
        if (got != want) {
          error_ = "read firmware file: the file ended before its size";
          return std::nullopt;
        }
        written += got;
        sent_ += got;
        // A file of 150,000 bytes reports at 65,536, at 131,072 and at its end. Head and tail do
        // not count in this form.
        if (streamed_ && ((fileDone + got) % kPiece == 0 || fileDone + got == fileSize_)) {
          report_(static_cast<double>(fileDone + got) / static_cast<double>(std::max<std::uint64_t>(fileSize_, 1)));
        }
      } else if (sent_ < total_) {
        // Subtracting head and file from the position gives the offset within the tail, so a tail
        // split over two buffers continues where it stopped.
        written += copyFrame(frame_.tail, sent_ - frame_.head.size() - fileSize_, buffer + written, size - written);
      } else {
        break;
      }
    }
    // At most one report per call, however many bytes it wrote. Reaching the total forces the last
    // one at 1.0, and `written > 0` keeps the closing call, which returns 0, from repeating it.
    if (!streamed_ && written > 0 && (sent_ - lastReport_ >= step_ || sent_ == total_)) {
      lastReport_ = sent_;
      report_(static_cast<double>(sent_) / static_cast<double>(total_));
    }
    return written;
  }

 private:
  // Moves sent_ forward itself, so callers add only the result to `written`. The offset must lie
  // inside `part`; then at least one byte is copied and the loop in read() moves on.
  std::size_t copyFrame(const std::string& part, std::uint64_t offset, char* out, std::size_t room) {
    const std::size_t n = std::min<std::size_t>(room, part.size() - static_cast<std::size_t>(offset));
    std::memcpy(out, part.data() + offset, n);
    sent_ += n;
    return n;
  }

  // The order of these members matters: the constructor computes total_ from frame_ and step_ from
  // total_, and members are initialised in the order they are declared.
  MultipartFrame frame_;
  std::uint64_t fileSize_;
  std::uint64_t total_;
  bool streamed_;
  std::uint64_t step_;
  Report report_;
  std::ifstream file_;
  std::uint64_t sent_ = 0;
  std::uint64_t lastReport_ = 0;
  std::string error_;
};

// connectionDropped and delivered can both be set, when the connection breaks after the last byte.
// runAttempts looks at delivered first, so that case is not retried.
struct AttemptResult {
  bool ok = false;
  std::string error;
  bool connectionDropped = false;
  bool delivered = false;  // no answer, but the whole body went out
};

// An API key wins over a password and needs no extra request. A password is first exchanged for a
// token, anew for each attempt. With neither, the request goes out without credentials and that is
// no error.
Result<> applyFirmwareUploadAuth(net::HttpRequest& request, miners::ASICService& miners, const std::string& ip,
                                 const std::string& mac, const FirmwareUploadAuth& auth) {
  if (!auth.apiKey.empty()) {
    request.headers.emplace_back("X-API-KEY", auth.apiKey);
    return {};
  }
  if (auth.password.empty()) return {};
  auto token = miners.unlockASIC(ip, auth.password);
  if (!token) {
    log::info("Could not unlock miner {} ({}): {}", mac, ip, token.error().message);
    return tl::unexpected(token.error());
  }
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  return {};
}

// Each attempt builds its own reader and opens the file again, so a retry starts at the first byte
// with a new boundary.
AttemptResult uploadOnce(const Context& ctx, miners::ASICService& miners, const std::string& mac, const std::string& ip,
                         const std::filesystem::path& firmwareFile, std::uint64_t fileSize,
                         const FirmwareUploadAuth& auth, bool keepSettings, MinerProgressReporter& reporter,
                         const UploadSettings& settings, bool streamed) {
  // The callback keeps a reference to the reporter, which therefore has to live until the request
  // is over; the MAC is copied.
  auto reader = std::make_shared<BodyReader>(makeFrame(keepSettings), fileSize, streamed, [&reporter, mac](double f) {
    reporter.OnProgress(mac, "uploading", f);
  });
  if (auto opened = reader->open(firmwareFile); !opened) return {false, opened.error().message, false};

  net::HttpRequest request = miners.minerRequest("POST", ip, std::string(kUpdatePath));
  request.profile.total = settings.attemptLimit;
  request.profile.maxBodyBytes = kAnswerLimit;
  request.context = ctx;
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + reader->boundary());
  // Done before any body byte goes out, so a refused password costs no upload. The attempt does
  // not count as delivered, and the next credential gets its turn.
  if (auto applied = applyFirmwareUploadAuth(request, miners, ip, mac, auth); !applied) {
    return {false, applied.error().message, false};
  }
  // The request is moved away below, while error() and allSent() are still needed after it; the
  // shared pointer keeps the reader alive for both.
  request.bodySource = [reader](char* buffer, std::size_t size) { return reader->read(buffer, size); };
  // Only the buffered form announces its length. "Buffered" does not mean that the file is held in
  // memory: both forms read it from disk as the body goes out.
  if (!streamed) request.uploadSize = static_cast<std::int64_t>(reader->total());

  reporter.OnStage(mac, "installing");
  const net::HttpResult result = miners.sendToMiner(std::move(request));
  // No result means that no HTTP answer came. A refusal with a status code is a result and is
  // handled below.
  if (!result) {
    // A failure of our own reading says more than the engine's "body source stopped".
    std::string text = reader->error().empty() ? result.error().message : reader->error();
    // Cancelling and running out of time are excluded: they end the request from this side and say
    // nothing about whether the miner rejects streamed bodies.
    const bool dropped = result.error().kind != net::HttpErrorKind::Cancelled &&
                         result.error().kind != net::HttpErrorKind::Timeout && isConnectionResetError(text);
    // A miner that goes quiet after the whole body may be installing it: never send it twice.
    const bool delivered = reader->error().empty() && reader->allSent();
    return {false, std::move(text), dropped, delivered};
  }
  // Any 2xx status counts as success. Another status is an answer, so the attempt is a plain
  // failure and the next credential may be tried; the miner's own text goes into the message.
  if (result->status >= 200 && result->status <= 299) return {true, {}, false};
  return {false, fmt::format("HTTP {}: {}", result->status, result->body), false};
}

}  // namespace

// Names the kind of credential for the retry log, never its value. The order of the tests matches
// applyFirmwareUploadAuth, where the key wins.
std::string FirmwareUploadAuth::label(std::string_view defaultPassword) const {
  if (!apiKey.empty()) return "API key";
  if (!password.empty()) return password == defaultPassword ? "default password" : "password";
  return "no auth";
}

// Order matters, since the attempts run from first to last. With a key that does not verify,
// password "a" and default "b", the list is "a" then "b"; if both are "a", it has one entry. It is
// never empty, so at least one upload is tried.
std::vector<FirmwareUploadAuth> firmwareUploadAuthAttempts(miners::ASICService& miners, const std::string& ip,
                                                           const std::string& apiKey, const std::string& password,
                                                           std::string_view defaultPassword) {
  std::vector<FirmwareUploadAuth> attempts;
  // The key is checked with the miner first, so a bad one does not cost a whole upload. An empty
  // key skips the check.
  if (!apiKey.empty() && miners.verifyAPIKey(ip, apiKey)) attempts.push_back({apiKey, {}});
  if (!password.empty()) attempts.push_back({{}, password});
  if (!defaultPassword.empty() && defaultPassword != password) attempts.push_back({{}, std::string(defaultPassword)});
  // Only when no credential is left is the upload tried without any.
  if (attempts.empty()) attempts.push_back({});
  return attempts;
}

// Looks for known phrases in the lower-cased text, because the wording differs between platforms:
// "Connection reset by peer" matches, and so does the "forcibly closed" of Windows. A refused
// connection counts as well.
bool isConnectionResetError(std::string_view errorText) {
  const std::string lower = text::toLower(errorText);
  for (const std::string_view sign :
       {"closed pipe", "broken pipe", "connection reset", "forcibly closed", "wsasend", "eof", "connection refused"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The error_code form turns a missing file into an ordinary failure instead of an exception. The
// message names only the file, not its directory.
Result<std::uint64_t> firmwareSize(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return failf("firmware file {}: {}", file.filename().string(), ec.message());
  return static_cast<std::uint64_t>(size);
}

UploadOutcome failed(std::string message) { return {std::string(kUploadFailed), std::move(message)}; }

// Returns at the first success or the first delivered body; otherwise the error of the last
// attempt is the one reported. The two flags may be null and are only ever set to true, so the
// caller has to initialise them to false.
UploadOutcome runAttempts(const Context& ctx, miners::ASICService& miners, const std::string& mac,
                          const std::string& ip, const std::filesystem::path& firmwareFile, std::uint64_t fileSize,
                          const std::string& apiKey, const std::string& password, bool keepSettings,
                          MinerProgressReporter& reporter, const UploadSettings& settings, bool streamed,
                          bool* anyDropped, bool* delivered) {
  const std::string_view defaultPassword = defaultPasswordOf(settings);
  const auto attempts = firmwareUploadAuthAttempts(miners, ip, apiKey, password, defaultPassword);
  std::string lastError;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    // The first attempt runs without this check, so there is an error text to return even when the
    // time is already up.
    if (i > 0) {
      // A miner whose time is up gets no further attempts.
      if (ctx.expired()) break;
      const std::string label = attempts[i].label(defaultPassword);
      if (streamed) {
        log::info("🔁 Retrying streaming firmware upload for ASIC {} (IP: {}) using {}", mac, ip, label);
      } else {
        log::info("🔁 Retrying firmware upload for ASIC {} (IP: {}) using {}", mac, ip, label);
      }
    }
    AttemptResult result =
        uploadOnce(ctx, miners, mac, ip, firmwareFile, fileSize, attempts[i], keepSettings, reporter, settings, streamed);
    if (result.ok) return {std::string(kUploadSuccess), {}};
    // Must be tested before moving on to the next credential: trying that one would send the whole
    // firmware again to a miner that may be installing it.
    if (result.delivered) {
      log::info("Firmware upload to ASIC {} (IP: {}) got no answer after the whole file was sent ({}); "
                "not sending it again",
                mac, ip, result.error);
      if (delivered != nullptr) *delivered = true;
      UploadOutcome outcome = failed(std::move(result.error));
      outcome.delivered = true;
      return outcome;
    }
    // One drop among several attempts is enough, even when the last one failed for another reason,
    // such as a rejected password.
    if (result.connectionDropped && anyDropped != nullptr) *anyDropped = true;
    lastError = std::move(result.error);
  }
  return failed(std::move(lastError));
}

}  // namespace

// Passes no flags, since there is no other form to fall back to.
UploadOutcome uploadFirmwareBufferedTracked(const Context& ctx, miners::ASICService& miners, const std::string& mac,
                                            const std::string& ip, const std::filesystem::path& firmwareFile,
                                            const std::string& apiKey, const std::string& password,
                                            bool keepSettings, MinerProgressReporter& reporter,
                                            const UploadSettings& settings) {
  const auto size = firmwareSize(firmwareFile);
  if (!size) return failed(size.error().message);
  return runAttempts(ctx, miners, mac, ip, firmwareFile, *size, apiKey, password, keepSettings, reporter, settings,
                     false, nullptr, nullptr);
}

UploadOutcome uploadFirmwareStreamingTracked(const Context& ctx, miners::ASICService& miners, const std::string& mac,
                                             const std::string& ip, const std::filesystem::path& firmwareFile,
                                             const std::string& apiKey, const std::string& password,
                                             bool keepSettings, MinerProgressReporter& reporter,
                                             const UploadSettings& settings) {
  const auto size = firmwareSize(firmwareFile);
  if (!size) return failed(size.error().message);
  bool anyDropped = false;
  bool delivered = false;
  UploadOutcome outcome = runAttempts(ctx, miners, mac, ip, firmwareFile, *size, apiKey, password, keepSettings,
                                      reporter, settings, true, &anyDropped, &delivered);
  // The fallback needs a dropped connection. If every attempt got an HTTP error, the length would
  // change nothing, and after a delivered body a second upload is ruled out. When it does run, it
  // goes through the whole list of credentials again.
  if (outcome.code == kUploadSuccess || delivered || !anyDropped || ctx.expired()) return outcome;
  // Some miners drop a chunked body part-way; the same form with a length is taken.
  return runAttempts(ctx, miners, mac, ip, firmwareFile, *size, apiKey, password, keepSettings, reporter, settings,
                     false, nullptr, nullptr);
}

UploadOutcome uploadFirmwareTracked(const Context& ctx, miners::ASICService& miners, const std::string& mac,
                                    const std::string& ip, const std::filesystem::path& firmwareFile,
                                    const std::string& apiKey, const std::string& password, bool keepSettings,
                                    MinerProgressReporter& reporter, const UploadSettings& settings) {
  const auto size = firmwareSize(firmwareFile);
  if (!size) return failed(size.error().message);
  // The limit is inclusive: a file of exactly bufferedLimit bytes goes out with a length, one byte
  // more is streamed.
  if (*size <= settings.bufferedLimit) {
    return runAttempts(ctx, miners, mac, ip, firmwareFile, *size, apiKey, password, keepSettings, reporter, settings,
                       false, nullptr, nullptr);
  }
  return uploadFirmwareStreamingTracked(ctx, miners, mac, ip, firmwareFile, apiKey, password, keepSettings, reporter,
                                        settings);
}

UploadOutcome uploadFirmwareTracked(const Context& ctx, miners::ASICService& miners, const std::string& mac,
                                    const std::string& ip, const std::filesystem::path& firmwareFile,
                                    const std::string& apiKey, const std::string& password, bool keepSettings,
                                    MinerProgressReporter& reporter) {
  // The temporary settings live until this call returns, so the references to them stay valid for
  // the whole upload.
  return uploadFirmwareTracked(ctx, miners, mac, ip, firmwareFile, apiKey, password, keepSettings, reporter,
                               UploadSettings{});
}

}  // namespace talvane::flashing
