// The monitoring service drives miner WebSocket tunnels with ws_frame messages, in any order
// and with any content: openings for unknown miners or with hostile paths, data and eof
// frames for tunnels that never opened or already ended, repeated IDs, frames racing the
// stream's close. The relay must take every sequence without a crash, a memory error or a
// hang, and close down promptly whatever it was doing.
//
// No network: the miners it knows are named by host names the relay cannot dial, so every
// opening fails before a connection is tried, and the stream has no call, so every notice to
// the service fails quietly.
//
// Input: one frame per line, "<kind> <id> <mac> <data>" with kind "open", "data" or "eof";
// a line "close" shuts the relay down while the remaining frames still arrive.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/stream.h"
#include "cloud/ws_relay.h"
#include "net/http_client.h"
#include "streaming.pb.h"

namespace cloud = talvane::cloud;

namespace {

// Two known miners: one whose address is a host name, one whose URL is not plain HTTP.
class UndialableMiners final : public cloud::MinerGateway {
 public:
  std::vector<std::string> GetTrulyManagedMACs() const override { return {}; }
  std::string GetIPByMAC(const std::string& mac) const override {
    if (mac == "AA") return "miner-a.invalid";
    if (mac == "BB") return "miner-b.invalid";
    return {};
  }
  std::string apiKey() const override { return "fuzz-key"; }
  talvane::net::HttpRequest minerRequest(std::string method, const std::string& ip, std::string path) const override {
    talvane::net::HttpRequest request;
    request.method = std::move(method);
    request.url = (ip == "miner-b.invalid" ? "https://" : "http://") + ip + ":8080" + path;
    return request;
  }
  void startToMiner(talvane::net::HttpRequest, std::function<void(talvane::net::HttpResult)>) override {}
};

cloud::Stream& stream() {
  static UndialableMiners miners;
  // A Control stream that never connected: its relay runs, and its sends fail at once.
  static cloud::Stream s({}, cloud::StreamType::Control, "Control_fuzz_1", cloud::TunnelDeps{&miners, {}}, {});
  return s;
}

std::string_view nextField(std::string_view& line) {
  const auto space = line.find(' ');
  const std::string_view field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto relay = std::make_unique<cloud::WsRelay>(stream());
  while (!input.empty()) {
    const auto newline = input.find('\n');
    std::string_view line = input.substr(0, newline);
    input = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

    const std::string_view kind = nextField(line);
    if (kind == "close") {
      relay->shutdown();
      continue;
    }
    proto::WsFrameWithId frame;
    frame.set_request_id(std::string(nextField(line)));
    frame.mutable_ws_frame()->set_mac(std::string(nextField(line)));
    frame.mutable_ws_frame()->set_data(std::string(line));
    frame.mutable_ws_frame()->set_eof(kind == "eof");
    relay->dispatch(frame);
  }
  // Closes every tunnel and waits for the relay's thread: a hang here is a finding too.
  relay.reset();
  return 0;
}
