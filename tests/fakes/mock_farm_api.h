// The farm routes of the mock monitoring API: POST /api/v1/farms/<id>/add-asics for the farm
// ids given, answered with a status (and delay) that tests and tools can switch while it runs.
// Every call is also in the monitoring API's own request record; calls() reads it back parsed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/mock_monitoring_api.h"

namespace talvane::fakes {

struct AddAsicsCall {
  std::string farmId;
  std::vector<std::string> macs;      // the body's "macs"; empty when it has none
  std::string body;                   // as received
  std::optional<std::string> authorization;
  std::optional<std::string> contentType;
  int status = 0;                     // what the mock answered
};

class MockFarmApi {
 public:
  // Serves the add-asics route of each farm id on `api`, which must outlive this object.
  MockFarmApi(MockMonitoringApi& api, std::vector<std::string> farmIds);

  // The status of the next answers (default 200) and how long each waits before it is sent.
  void setAnswer(int status, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Told about every add-asics call when it arrives, with the status it gets (on the server's
  // thread, no lock held).
  void setObserver(std::function<void(const AddAsicsCall&)> observer);

  [[nodiscard]] std::vector<AddAsicsCall> calls() const;
  // Waits until at least `count` add-asics calls were answered.
  bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout = testsupport::kWaitLimit) const;

  // "/api/v1/farms/<id>/add-asics"
  static std::string pathOf(const std::string& farmId);

 private:
  struct Answer {
    int status = 200;
    std::chrono::milliseconds delay{0};
  };
  struct Shared {
    std::atomic<std::shared_ptr<const Answer>> answer{std::make_shared<const Answer>()};
    std::atomic<std::shared_ptr<const std::function<void(const AddAsicsCall&)>>> observer;
  };
  MockMonitoringApi& api_;
  std::vector<std::string> farmIds_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Parses a recorded request as an add-asics call; nullopt when it is not one.
std::optional<AddAsicsCall> asAddAsicsCall(const MonitoringRequest& request);

}  // namespace talvane::fakes
