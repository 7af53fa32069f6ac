// The composition root: builds every long-lived component in start-up order, hands each its
// dependencies, runs until the process is asked to stop, and tears everything down in
// reverse. Only this object knows the wiring.
#pragma once

#include <memory>

#include "app/build_info.h"

namespace talvane::app {

class Application {
 public:
  explicit Application(BuildInfo build = BuildInfo::fromBuild());
  ~Application();
  // Runs start-up, waits for an interrupt or termination signal, shuts down. Returns the
  // process exit status.
  int run();

 private:
  struct Components;
  BuildInfo build_;
  std::unique_ptr<Components> c_;
};

}  // namespace talvane::app
