// The body of one telemetry upload, {"data":[...], "farm_hash_id": "..."}, written once into one
// string as miners' documents arrive. Each document is embedded as the miner sent it (already
// checked to be JSON), so nothing is parsed or written out again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvane::telemetry {

// One miner's telemetry, as the miner's answer bodies.
struct MinerDocuments {
  std::string info;
  std::string summary;
  std::string factoryInfo;
  std::optional<std::string> metrics;      // absent: the metrics request failed ({} is sent)
  std::optional<std::string> perfSummary;  // absent: not obtained (the field is left out)
};

class UploadBody {
 public:
  // Room is reserved for about `expectedMiners` records up front (a day of one-minute metrics
  // is most of a record), so the body is not copied as it grows. Untouched room costs address
  // space, not memory.
  explicit UploadBody(std::size_t expectedMiners = 0);

  void add(const MinerDocuments& miner);
  [[nodiscard]] std::size_t miners() const { return miners_; }
  [[nodiscard]] bool empty() const { return miners_ == 0; }
  // Bytes written so far (the body before finish()).
  [[nodiscard]] std::size_t size() const { return body_.size(); }
  // What add() writes for this miner, separator included.
  [[nodiscard]] static std::size_t recordBytes(const MinerDocuments& miner);
  // Closes the document; an empty farm id is left out. The builder is spent afterwards.
  [[nodiscard]] std::string finish(std::string_view farmHashID);

  static constexpr std::size_t kRecordEstimate = 128 * 1024;

 private:
  std::string body_;
  std::size_t miners_ = 0;
};

}  // namespace talvane::telemetry
