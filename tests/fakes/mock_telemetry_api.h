// The telemetry route of the mock monitoring API: POST /api/stat_exec_batch, answered with a
// status (200 by default; 500, 204, ...) and a delay that tests and tools can switch while it
// runs. Every upload stays in the monitoring API's own request record (body and headers);
// uploads() reads them back with a summary of each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/mock_monitoring_api.h"

namespace talvane::fakes {

// What an upload body holds, read in one pass without building a document (bodies of a large
// farm run to hundreds of MB).
struct UploadSummary {
  std::size_t miners = 0;  // records in "data"
  std::uint64_t bytes = 0;
  std::optional<std::string> farmHashID;  // the raw JSON value of "farm_hash_id", when present
  bool wellFormed = false;                // one JSON object whose "data" is an array
  // How long the body took to arrive after its head (known to the route, not read from the body).
  std::chrono::duration<double> bodyTime{0};
};
UploadSummary summarizeUpload(std::string_view body);

struct TelemetryUpload {
  std::string body;  // as received
  std::optional<std::string> contentType;
  std::optional<std::string> authorization;
  int status = 0;  // what the mock answered
  UploadSummary summary;
};

class MockTelemetryApi {
 public:
  static constexpr std::string_view kPath = "/api/stat_exec_batch";

  // Serves the route on `api`, which must outlive this object.
  explicit MockTelemetryApi(MockMonitoringApi& api);

  // The status of the next answers and how long each waits before it is sent.
  void setAnswer(int status, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Told about every upload as it arrives, before it is answered (on the server's thread, no
  // lock held); the upload's body is not copied for it.
  void setObserver(std::function<void(const UploadSummary&, int status)> observer);

  [[nodiscard]] std::vector<TelemetryUpload> uploads() const;
  bool waitForUploads(std::size_t count, std::chrono::milliseconds timeout = testsupport::kWaitLimit) const;

 private:
  struct Answer {
    int status = 200;
    std::chrono::milliseconds delay{0};
  };
  struct Shared {
    std::atomic<std::shared_ptr<const Answer>> answer{std::make_shared<const Answer>()};
    std::atomic<std::shared_ptr<const std::function<void(const UploadSummary&, int)>>> observer;
  };
  MockMonitoringApi& api_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace talvane::fakes
