// The composition root: builds every long-lived component in start-up order, hands each its
// dependencies, runs until the process is asked to stop, and stops everything in the reverse
// order, one bounded and logged step at a time. Only this object knows the wiring.
#pragma once

#include <memory>
#include <optional>

#include "app/build_info.h"

namespace talvane::app {

class Application {
 public:
  explicit Application(BuildInfo build = BuildInfo::fromBuild());
  // Stops whatever is still running.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Starts, waits for an interrupt or termination signal, stops. Returns the exit status.
  int run();

  // Builds and starts every component. On failure returns the exit status, after stopping
  // what had started and writing out the log.
  std::optional<int> start();
  // Blocks until the first interrupt or termination signal (later ones are swallowed, so a
  // second Ctrl+C cannot cut the shutdown short).
  void waitForStopSignal();
  // The one shutdown sequence, in the reverse of the start-up order. Each step is bounded and
  // logged; "Stopped" comes once every thread of the agent's own has ended. Idempotent.
  void stop();

 private:
  // The start-up's part that waits on the monitoring service: the endpoint choice, the partner
  // list and the streams. Runs on the background pool; stop() cancels it.
  void connect();

  struct Components;
  BuildInfo build_;
  std::unique_ptr<Components> c_;
};

}  // namespace talvane::app
