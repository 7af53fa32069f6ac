// The process's one stream manager. It is created once the REST handlers exist, rebuilt
// whenever the monitoring endpoint changes, and handed to every component that uses it; the
// holder publishes it so that a request, a scan or a hook always sees a whole manager.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/server_manager.h"
#include "cloud/stream_manager.h"
#include "cloud/tunnel.h"
#include "core/context.h"
#include "core/settings.h"
#include "miners/asic_service.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace talvane::app {

struct StreamManagerHolderDeps {
  cloud::ServerManager& serverManager;
  SettingsStore& settings;
  miners::ASICService& asicService;
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<std::string()> hostName;
  std::function<std::int64_t()> unixNow;
  std::string defaultHTTPSBase;  // names the host used when no endpoint is known
  cloud::StreamManagerOptions options = {};  // its clock included
  std::function<void(std::function<void()>)> runBlocking;  // the shared blocking pool
  boost::asio::io_context* io = nullptr;                   // the shared I/O threads, for the relay
  // The agent's own routes, offered every tunnelled request on both stream kinds before its
  // miner is asked. Empty: every request goes to its miner.
  cloud::LocalRouteHook localRoute;
};

class StreamManagerHolder {
 public:
  using Consumer = std::function<void(const std::shared_ptr<cloud::StreamManager>&)>;

  explicit StreamManagerHolder(StreamManagerHolderDeps deps);
  ~StreamManagerHolder();  // shuts the manager down

  // Creates the manager against the current endpoint and publishes it; nothing when one exists
  // already (a settings change made it while the start-up was still choosing the endpoint).
  void initStreamManager();
  // Rebuilds the manager against the current endpoint (creates it when there is none) and
  // publishes it again.
  void reconnectStreamManager();
  // Called with the manager every time it is published (after creation and reconnection).
  void addConsumer(Consumer consumer);
  // Stops the manager's streams and maintenance, at once even while a reconnection dials; no
  // manager is made or rebuilt afterwards. The holder keeps it for readers.
  void Shutdown();

  [[nodiscard]] std::shared_ptr<cloud::StreamManager> get() const;
  // Tunnelled requests answered by every manager this holder has made.
  [[nodiscard]] cloud::TunnelCounts tunnelCounts() const { return shared_->tunnelCounters->snapshot(); }

 private:
  void createLocked();  // under lifeMu_, with no manager yet
  std::string endpoint() const;
  // Says, at every connect, that the key goes out unencrypted to a host off the machine.
  void warnIfKeyInClear(const std::string& addr) const;
  std::string nodeID() const;
  void publish(const std::shared_ptr<cloud::StreamManager>& manager);

  // Shared with the registry's managed-list hook, which may still run while the holder goes.
  struct Shared {
    explicit Shared(miners::ASICService& service) : gateway(service) {}
    cloud::ASICServiceGateway gateway;
    std::shared_ptr<cloud::TunnelCounters> tunnelCounters = std::make_shared<cloud::TunnelCounters>();
    std::atomic<std::shared_ptr<cloud::StreamManager>> manager;
  };

  StreamManagerHolderDeps deps_;
  std::shared_ptr<Shared> shared_;
  std::mutex lifeMu_;  // serialises creation and reconnection
  std::atomic<bool> shutDown_{false};  // no manager is made or rebuilt any more
  // Parent of every manager's context: Shutdown cancels it, which ends the dials of a creation
  // that has not returned its manager yet.
  Context life_ = Context::background().withCancel();
  std::mutex consumersMu_;
  std::vector<Consumer> consumers_;
};

}  // namespace talvane::app
