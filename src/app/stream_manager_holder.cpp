#include "app/stream_manager_holder.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"

namespace talvane::app {

StreamManagerHolder::StreamManagerHolder(StreamManagerHolderDeps deps)
    : deps_(std::move(deps)), shared_(std::make_shared<Shared>(deps_.asicService)) {}

StreamManagerHolder::~StreamManagerHolder() {
  Shutdown();
  shared_->manager.store(nullptr);
}

std::shared_ptr<cloud::StreamManager> StreamManagerHolder::get() const { return shared_->manager.load(); }

void StreamManagerHolder::addConsumer(Consumer consumer) {
  std::lock_guard lock(consumersMu_);
  consumers_.push_back(std::move(consumer));
}

std::string StreamManagerHolder::endpoint() const {
  std::string addr = deps_.serverManager.GetBestAddr();
  if (!addr.empty()) return addr;
  // Nothing measured and nothing configured: the service's default host.
  std::string base = deps_.defaultHTTPSBase;
  if (auto scheme = base.find("://"); scheme != std::string::npos) base.erase(0, scheme + 3);
  base = base.substr(0, base.find('/'));
  if (auto host = cloud::serverpick::splitHostPort(base)) base = host->first;
  return base + ":443";
}

std::string StreamManagerHolder::nodeID() const {
  if (auto env = deps_.getenv("NODE_ID"); env && !env->empty()) return *env;
  if (auto stored = deps_.settings.GetConfig().NodeID; !stored.empty()) return stored;
  if (auto host = deps_.hostName(); !host.empty()) return host;
  return fmt::format("node-{}", deps_.unixNow());
}

void StreamManagerHolder::warnIfKeyInClear(const std::string& addr) const {
  if (!cloud::serverpick::sendsKeyInClear(addr)) return;
  if (deps_.settings.GetConfig().ApiKey.empty()) return;  // nothing secret goes out
  log::info("⚠️ The API key is sent without TLS to {}: anyone on the network path can read it. Use an endpoint on "
            ":443 (TLS) or a loopback address",
            text::escapeForLog(addr));
}

void StreamManagerHolder::initStreamManager() {
  std::lock_guard life(lifeMu_);
  if (shutDown_ || get()) return;
  createLocked();
}

void StreamManagerHolder::createLocked() {
  const std::string addr = endpoint();
  const bool hasKey = apiKeyFromEnvironment(deps_.getenv) || !deps_.settings.GetConfig().ApiKey.empty();
  if (hasKey) {
    log::info("API key found — connecting to monitoring");
  } else {
    log::info("API key is not set — open Settings in the web interface to connect to monitoring");
  }
  cloud::StreamManagerDeps deps{
      .tunnel = {.miners = &shared_->gateway,
                 .localRoute = deps_.localRoute,
                 .io = deps_.io,
                 .counters = shared_->tunnelCounters},
      .buildName = [&settings = deps_.settings] { return settings.GetConfig().BuildName; },
      .runBlocking = deps_.runBlocking,
  };
  warnIfKeyInClear(addr);
  cloud::StreamManagerOptions options = deps_.options;
  options.parent = life_;
  auto manager = cloud::StreamManager::NewStreamManager(addr, nodeID(), cloud::buildGrpcDialOptions(addr), deps, options);
  if (shutDown_) {
    manager->Shutdown();  // the agent began to stop while the streams were being set up
    return;
  }
  shared_->manager.store(manager);
  log::info("Connected to monitoring server: {}", addr);
  publish(manager);
}

void StreamManagerHolder::reconnectStreamManager() {
  std::shared_ptr<cloud::StreamManager> manager;
  {
    std::lock_guard life(lifeMu_);
    if (shutDown_) return;
    // Looked at under the lock: a creation in progress is waited for and then rebuilt against
    // the endpoint of this change.
    manager = get();
    if (!manager) {
      createLocked();
      return;
    }
    const std::string addr = endpoint();
    warnIfKeyInClear(addr);
    manager->Reconnect(addr, cloud::buildGrpcDialOptions(addr));
  }
  publish(manager);
}

void StreamManagerHolder::publish(const std::shared_ptr<cloud::StreamManager>& manager) {
  std::vector<Consumer> consumers;
  {
    std::lock_guard lock(consumersMu_);
    consumers = consumers_;
  }
  for (auto& consumer : consumers) consumer(manager);
  // Every change of the managed list is told to the service on every stream.
  deps_.asicService.SetOnManagedChanged([shared = shared_] {
    if (auto current = shared->manager.load()) {
      current->ReregisterControlStream();
      current->ReregisterAllStreams();
    }
  });
}

void StreamManagerHolder::Shutdown() {
  // Not under the life lock: a reconnection in progress holds it while it dials, and the
  // manager's own shutdown ends that reconnection instead of waiting for it; a creation in
  // progress ends with the life context.
  shutDown_ = true;
  life_.cancel();
  if (auto manager = get()) manager->Shutdown();
}

}  // namespace talvane::app
