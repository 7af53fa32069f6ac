/*
 * Builds the upload's JSON by appending raw text to one string: the constructor writes the
 * opening, add() appends a record, and finish() closes the document and moves the string out.
 * Until finish() runs the text is incomplete JSON. recordBytes() must mirror the keys add()
 * writes, because add() sizes its growth from it.
 */
#include "telemetry/upload_body.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace talvane::telemetry {
namespace {
constexpr std::string_view kOpen = R"({"data":[)";
// A very large farm still reserves a bounded amount; past it the string grows as usual.
constexpr std::size_t kMaxReserve = std::size_t{2} << 30;
}  // namespace

UploadBody::UploadBody(std::size_t expectedMiners) {
  // 2 GiB over 128 KiB caps the reservation at 16384 records.
  const std::size_t records = std::min(expectedMiners, kMaxReserve / kRecordEstimate);
  body_.reserve(kOpen.size() + records * kRecordEstimate + 64);
  body_.append(kOpen);
}

std::size_t UploadBody::recordBytes(const MinerDocuments& miner) {
  constexpr std::size_t kKeys = std::string_view(R"(,{"info":,"summary":,"chains_factory_info":,"metrics":})").size();
  // Absent metrics count as 2 bytes, for the {} that add() writes; the first record gets no comma,
  // so its count is one too high.
  std::size_t bytes = kKeys + miner.info.size() + miner.summary.size() + miner.factoryInfo.size() +
                      (miner.metrics ? miner.metrics->size() : 2);
  if (miner.perfSummary) bytes += std::string_view(R"(,"perf_summary":)").size() + miner.perfSummary->size();
  return bytes;
}

void UploadBody::add(const MinerDocuments& miner) {
  const std::string_view metrics = miner.metrics ? std::string_view(*miner.metrics) : std::string_view("{}");
  const std::size_t need = recordBytes(miner);
  // Growing by at least half keeps a long run of adds from copying the whole body each time.
  if (body_.capacity() - body_.size() < need) body_.reserve(std::max(body_.capacity() * 3 / 2, body_.size() + need));
  if (miners_ > 0) body_.push_back(',');
  body_.append(R"({"info":)").append(miner.info);
  body_.append(R"(,"summary":)").append(miner.summary);
  body_.append(R"(,"chains_factory_info":)").append(miner.factoryInfo);
  body_.append(R"(,"metrics":)").append(metrics);
  if (miner.perfSummary) body_.append(R"(,"perf_summary":)").append(*miner.perfSummary);
  body_.push_back('}');
  ++miners_;
}

std::string UploadBody::finish(std::string_view farmHashID) {
  body_.push_back(']');
  if (!farmHashID.empty()) {
    body_.append(R"(,"farm_hash_id":)");
    body_.append(jsonText(nlohmann::json(std::string(farmHashID))));
  }
  body_.push_back('}');
  return std::move(body_);
}

}  // namespace talvane::telemetry
