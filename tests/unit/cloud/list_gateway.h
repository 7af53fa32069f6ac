// A miner gateway for stream tests that never reach a miner: a managed MAC list that tests
// change at will, and the agent's key.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cloud/tunnel.h"

namespace talvane::cloudtest {

// Managed list and key only; these tests never reach a miner.
class ListGateway final : public talvane::cloud::MinerGateway {
 public:
  ListGateway(std::vector<std::string> macs, std::string key) : macs_(std::move(macs)), key_(std::move(key)) {}
  std::vector<std::string> GetTrulyManagedMACs() const override {
    std::lock_guard lock(mu_);
    return macs_;
  }
  std::string GetIPByMAC(const std::string&) const override { return {}; }
  std::string apiKey() const override { return key_; }
  talvane::net::HttpRequest minerRequest(std::string method, const std::string& ip, std::string path) const override {
    talvane::net::HttpRequest r;
    r.method = std::move(method);
    r.url = "http://" + ip + path;
    return r;
  }
  void startToMiner(talvane::net::HttpRequest, std::function<void(talvane::net::HttpResult)> done) override {
    done(tl::unexpected(talvane::net::HttpError{talvane::net::HttpErrorKind::Connect, "no miners here"}));
  }
  void setMACs(std::vector<std::string> macs) {
    std::lock_guard lock(mu_);
    macs_ = std::move(macs);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> macs_;
  std::string key_;
};

}  // namespace talvane::cloudtest
