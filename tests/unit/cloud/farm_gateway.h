// The simulated farm as the miner registry, for the tests of requests and WebSockets tunnelled
// to miners: every miner is known by its MAC, requests go to the miner's own port with the
// miner profile, and the stored key can be changed while a test runs.
#pragma once

#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/tunnel.h"
#include "fakes/miner_farm.h"
#include "net/http_client.h"

namespace talvane::cloudtest {

inline constexpr auto kAgentKey = "agent-test-key";

class FarmGateway final : public cloud::MinerGateway {
 public:
  FarmGateway(fakes::MinerFarm& farm, net::HttpClient& http) : farm_(farm), http_(http) {}

  std::vector<std::string> GetTrulyManagedMACs() const override { return {}; }
  std::string GetIPByMAC(const std::string& mac) const override {
    std::string wanted = mac;
    for (auto& c : wanted) c = c == '_' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& m : farm_.miners()) {
      if (m.mac == wanted) return m.ip;
    }
    return {};
  }
  std::string apiKey() const override {
    std::lock_guard lock(mu_);
    return key_;
  }
  net::HttpRequest minerRequest(std::string method, const std::string& ip, std::string path) const override {
    net::HttpRequest r;
    r.method = std::move(method);
    auto handle = farm_.handle(ip);
    r.url = handle ? handle->url(path) : "http://" + ip + path;
    r.profile.total = std::chrono::seconds(10);
    r.profile.connect = std::chrono::seconds(3);
    r.profile.reuseConnections = false;
    return r;
  }
  void startToMiner(net::HttpRequest request, std::function<void(net::HttpResult)> done) override {
    {
      std::lock_guard lock(mu_);
      lastProfile_ = request.profile;
    }
    http_.start(std::move(request), std::move(done));
  }
  // The limits of the last request handed to the HTTP client.
  net::HttpProfile lastProfile() const {
    std::lock_guard lock(mu_);
    return lastProfile_;
  }
  void setKey(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }

 private:
  fakes::MinerFarm& farm_;
  net::HttpClient& http_;
  mutable std::mutex mu_;
  std::string key_ = kAgentKey;
  net::HttpProfile lastProfile_;
};

}  // namespace talvane::cloudtest
