// mockcloud: the monitoring service on loopback, for the demo and manual testing. It runs the
// gRPC service the agent's streams connect to (plaintext) and the service's HTTPS API with a
// certificate made at start, and prints what the agent does on stdout, one line per event.
//
//   mockcloud [--grpc 127.0.0.1:50051] [--https 127.0.0.1] [--https-port 443]
//             [--cert-file PATH] [--partners zelmar,acme] [--agent-version 1.0.23]
//             [--farm-macs MAC,MAC] [--farm-ids ID,ID]
//             [--control FILE] [--upload-rate-mbit N]
//
// Prints "mockcloud: ready ..." once both listen, then one line per stream opened or closed,
// registration, keep-alive, unary call and HTTPS request (an add-asics call also says how many
// MACs it named; a telemetry upload how many miners and bytes, and whether it named a farm). The agent's API key is never printed,
// only whether the call carried one. Point the agent's SSL_CERT_FILE at the certificate file.
// A telemetry upload's line ends with how long its body took to arrive: "(body in 5.210s)".
// --upload-rate-mbit reads request bodies no faster than N Mbit/s, as the service behind a
// farm's uplink would see them. Large bodies are not kept once answered: a long run of uploads
// costs no memory.
//
// Commands, one per line, from stdin or appended to the control file (lines already in the
// file at start are skipped):
//   end-streams                       end every open stream
//   refuse on|off                     answer new streams with UNAVAILABLE, or stop doing so
//   stop-listening                    end every stream and close the gRPC port (connects refused)
//   resume-listening                  listen again on the same address and port
//   http <mac> <method> <path> [body] tunnel a request on the newest open Control stream
//   api-http <mac> <method> <path> [body]  the same on the oldest open API stream
//   agent-install <json-body>         POST /api/agent/firmware/install on the newest open Control
//                                     stream: the agent starts a firmware install itself, e.g.
//                                     agent-install {"task_id":"t1","macs":["02:00:00:00:00:01"],
//                                                    "firmware_url":"http://127.0.0.1:8000/fw.tar.gz"}
//                                     (the request names the first MAC of the body)
//   agent-status <task_id>            GET /api/agent/firmware/status?task_id=<task_id> there (sent
//                                     as typed, not escaped)
//   status                            open streams and the MACs each registered last
//   help
// SIGINT or SIGTERM stops it.
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
#include <boost/asio/posix/stream_descriptor.hpp>
#include <unistd.h>
#endif
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/demo_firmware.h"
#include "fakes/firmware_source.h"
#include "fakes/mock_cloud.h"
#include "fakes/mock_farm_api.h"
#include "fakes/mock_firmware_api.h"
#include "fakes/mock_telemetry_api.h"
#include "fakes/mock_monitoring_api.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using talvane::fakes::CloudEvent;
using talvane::fakes::CloudStreamKind;
using talvane::fakes::MockCloud;
using talvane::fakes::MockMonitoringApi;

constexpr std::string_view kUsage =
    "usage: mockcloud [--grpc HOST:PORT] [--https HOST] [--https-port PORT] [--cert-file PATH]\n"
    "                 [--partners NAME,NAME] [--agent-version V] [--control FILE]\n"
    "                 [--farm-macs MAC,MAC]   (the farm's miners, as GetFarmASICs answers them)\n"
    "                 [--farm-ids ID,ID]      (farms whose add-asics route answers; default demo-farm)\n"
    "                 [--upload-rate-mbit N]  (request bodies are read at most this fast)\n"
    "commands (stdin or appended to the control file):\n"
    "  end-streams | refuse on|off | stop-listening | resume-listening | status | help\n"
    "  http <mac> <method> <path> [body]      on the newest open Control stream\n"
    "  api-http <mac> <method> <path> [body]  on the oldest open API stream\n"
    "  agent-install <json-body>              POST /api/agent/firmware/install (task_id, macs,\n"
    "                                         firmware_url, filename, target_version, keep_settings)\n"
    "  agent-status <task_id>                 GET /api/agent/firmware/status?task_id=<task_id>\n";

constexpr auto kTunnelWait = std::chrono::seconds(35);  // the agent gives a miner 30 s
constexpr std::size_t kPrintedBodyLimit = 4096;
// Request bodies up to this size stay in the record (the farm routes read theirs back).
constexpr std::size_t kKeptBodyBytes = std::size_t{1} << 20;

struct Options {
  std::string grpc = "127.0.0.1:50051";
  std::string httpsHost = "127.0.0.1";
  std::uint16_t httpsPort = 443;
  std::string certFile;
  std::optional<std::vector<std::string>> partners;
  std::string agentVersion;
  std::string control;
  std::vector<std::string> farmMACs;
  std::vector<std::string> farmIds{"demo-farm"};
  std::uint64_t uploadRateMbit = 0;  // 0: no limit
};

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::optional<Options> parseArgs(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      error.clear();
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      error = fmt::format("{} needs a value", flag);
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--grpc") {
      o.grpc = std::string(value);
      ok = o.grpc.rfind(':') != std::string::npos;
    } else if (flag == "--https") {
      o.httpsHost = std::string(value);
    } else if (flag == "--https-port") {
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), o.httpsPort);
      ok = ec == std::errc{} && p == value.data() + value.size();
    } else if (flag == "--cert-file") {
      o.certFile = std::string(value);
    } else if (flag == "--farm-macs") {
      o.farmMACs = splitList(value);
    } else if (flag == "--farm-ids") {
      o.farmIds = splitList(value);
    } else if (flag == "--partners") {
      o.partners = splitList(value);
    } else if (flag == "--agent-version") {
      o.agentVersion = std::string(value);
      ok = !o.agentVersion.empty();
    } else if (flag == "--control") {
      o.control = std::string(value);
    } else if (flag == "--upload-rate-mbit") {
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), o.uploadRateMbit);
      ok = ec == std::errc{} && p == value.data() + value.size() && o.uploadRateMbit > 0;
    } else {
      error = fmt::format("unknown flag {}", flag);
      return std::nullopt;
    }
    if (!ok) {
      error = fmt::format("invalid value \"{}\" for {}", value, flag);
      return std::nullopt;
    }
  }
  return o;
}

// One line on stdout at a time, from any thread.
class Printer {
 public:
  template <typename... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::lock_guard lock(mu_);
    std::fprintf(stdout, "%s mockcloud: %s\n", stamp, text.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

std::string_view kindName(CloudStreamKind kind) { return kind == CloudStreamKind::Control ? "Control" : "API"; }

std::string keyNote(bool hadKey) { return hadKey ? "x-agent-api-key present" : "no x-agent-api-key"; }

std::string describe(const CloudEvent& e) {
  switch (e.type) {
    case CloudEvent::Type::StreamOpened:
      return fmt::format("stream {} opened: {}, {}", e.stream, kindName(e.kind), keyNote(e.hadApiKey));
    case CloudEvent::Type::StreamClosed:
      return fmt::format("stream {} closed ({})", e.stream, kindName(e.kind));
    case CloudEvent::Type::Registration:
      return fmt::format("stream {} registration ({}): node {}, {} MAC{}", e.stream, kindName(e.kind), e.nodeId,
                         e.macCount, e.macCount == 1 ? "" : "s");
    case CloudEvent::Type::KeepAlive:
      return fmt::format("stream {} keep-alive from node {}", e.stream, e.nodeId);
    case CloudEvent::Type::Unary:
      return fmt::format("unary {} ({})", e.method, keyNote(e.hadApiKey));
  }
  return "unknown event";
}

std::string printableBody(const std::string& body) {
  if (body.empty()) return "(empty)";
  if (body.size() <= kPrintedBodyLimit) return body;
  return fmt::format("{}... ({} bytes in all)", body.substr(0, kPrintedBodyLimit), body.size());
}

std::vector<std::string> words(std::string_view line, std::size_t most, std::string& rest) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (out.size() < most) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const auto end = line.find_first_of(" \t", at);
    out.emplace_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? line.size() : end;
  }
  at = line.find_first_not_of(" \t", at);
  rest = at == std::string_view::npos ? std::string() : std::string(line.substr(at));
  return out;
}

// Runs commands one after another on a thread of its own, so that a tunnelled request waiting
// for the agent never holds up signals or the reading of further commands.
class Commands {
 public:
  Commands(MockCloud& cloud, Printer& out, std::string summary)
      : cloud_(cloud), out_(out), summary_(std::move(summary)), worker_([this] { run(); }) {}

  ~Commands() { stop(); }

  void push(std::string line) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(line));
    wake_.notify_one();
  }

  // Drops queued commands and waits for the one running; a tunnelled request ends early
  // because every stream is ended.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      queue_.clear();
      wake_.notify_one();
    }
    cloud_.refuseNewStreams(true);
    cloud_.endAllStreams();
    worker_.join();
  }

 private:
  void run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        line = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        execute(line);
      } catch (const std::exception& e) {
        out_.line("command \"{}\" failed: {}", line, e.what());
      }
    }
  }

  void execute(const std::string& line) {
    std::string rest;
    const auto w = words(line, 4, rest);
    if (w.empty() || w[0].starts_with("#")) return;
    const std::string& name = w[0];
    if (name == "end-streams") {
      cloud_.endAllStreams();
      out_.line("ended every open stream");
    } else if (name == "refuse" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
      cloud_.refuseNewStreams(w[1] == "on");
      out_.line("{}", w[1] == "on" ? "refusing new streams with UNAVAILABLE" : "accepting new streams");
    } else if (name == "stop-listening") {
      cloud_.stopListening();
      out_.line("gRPC port {} closed: connects are refused", cloud_.address());
    } else if (name == "resume-listening") {
      cloud_.resumeListening();
      out_.line("listening again on {}", cloud_.address());
    } else if ((name == "http" || name == "api-http") && w.size() == 4) {
      tunnel(name == "api-http", w[1], w[2], w[3], rest);
    } else if (name == "agent-install" || name == "agent-status") {
      agentRoute(name, line);
    } else if (name == "status") {
      status();
    } else if (name == "help") {
      out_.line("commands:\n{}", kUsage.substr(kUsage.find("  end-streams")));
    } else {
      out_.line("unknown command \"{}\" (try help)", line);
    }
  }

  // The agent's own firmware routes, tunnelled like any request on the newest Control stream.
  void agentRoute(const std::string& name, const std::string& line) {
    std::string rest;
    words(line, 1, rest);
    if (rest.empty()) {
      out_.line("{}: {} needed (try help)", name, name == "agent-install" ? "a JSON body" : "a task id");
      return;
    }
    if (name == "agent-status") {
      tunnel(false, "", "GET", "/api/agent/firmware/status?task_id=" + rest, "", name);
      return;
    }
    // A real service names some miner in every request; the first one of the install will do.
    std::string mac;
    const auto body = nlohmann::json::parse(rest, nullptr, false);
    if (body.is_object() && body.contains("macs") && body["macs"].is_array() && !body["macs"].empty() &&
        body["macs"][0].is_string()) {
      mac = body["macs"][0].get<std::string>();
    }
    tunnel(false, mac, "POST", "/api/agent/firmware/install", rest, name);
  }

  void tunnel(bool api, const std::string& mac, const std::string& method, const std::string& path,
              const std::string& body, std::string_view label = "http") {
    const std::string requestId = fmt::format("mockcloud-{}", ++requests_);
    if (!api) {
      const auto open = cloud_.openStreams(CloudStreamKind::Control);
      if (open.empty()) {
        out_.line("{}: no open Control stream", label);
        return;
      }
      const int stream = open.back();
      out_.line("{} {} on stream {}: {} {} for {}", label, requestId, stream, method, path, mac);
      const auto answer =
          cloud_.controlRequest(stream, talvane::fakes::controlHttpRequest(requestId, mac, method, path, {}, body), kTunnelWait);
      if (!answer) {
        out_.line("{} {}: no answer (stream ended or {} s passed)", label, requestId, kTunnelWait.count());
        return;
      }
      out_.line("{} {} -> {}\n{}", label, requestId, answer->http_response().status_code(),
                printableBody(answer->http_response().body()));
      return;
    }
    const auto open = cloud_.openStreams(CloudStreamKind::Api);
    if (open.empty()) {
      out_.line("api-http: no open API stream");
      return;
    }
    const int stream = open.front();
    std::string streamId;
    for (const auto& reg : cloud_.registrations()) {
      if (reg.stream == stream) streamId = reg.api.stream_id();
    }
    if (streamId.empty()) {
      out_.line("api-http: stream {} has not registered yet", stream);
      return;
    }
    out_.line("api-http {} on stream {} ({}): {} {} for {}", requestId, stream, streamId, method, path, mac);
    const auto answer = cloud_.apiRequest(
        stream, talvane::fakes::apiHttpRequest(streamId, requestId, mac, method, path, {}, body), kTunnelWait);
    if (!answer) {
      out_.line("api-http {}: no answer (stream ended or {} s passed)", requestId, kTunnelWait.count());
      return;
    }
    out_.line("api-http {} -> {}\n{}", requestId, answer->http_response().status_code(),
              printableBody(answer->http_response().body()));
  }

  void status() {
    std::map<int, const talvane::fakes::CloudRegistration*> last;
    const auto registrations = cloud_.registrations();
    for (const auto& reg : registrations) last[reg.stream] = &reg;
    std::string text = fmt::format("{}; gRPC port {}", summary_, cloud_.listening() ? "open" : "closed");
    int open = 0;
    for (const auto& s : cloud_.streams()) {
      if (!s.open) continue;
      ++open;
      text += fmt::format("\n  stream {} {} ({})", s.id, kindName(s.kind), keyNote(s.hadApiKey));
      const auto reg = last.find(s.id);
      if (reg == last.end()) {
        text += ": not registered";
        continue;
      }
      std::string macs;
      for (const auto& mac : reg->second->macs) macs += (macs.empty() ? "" : " ") + mac;
      text += fmt::format(": node {}, MACs [{}]", reg->second->nodeId, macs);
    }
    if (open == 0) text += "\n  no open streams";
    out_.line("status: {}", text);
  }

  MockCloud& cloud_;
  Printer& out_;
  const std::string summary_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  int requests_ = 0;  // worker thread only
  std::thread worker_;  // last: starts once everything above exists
};

// Lines appended to the control file since the last look, complete lines only. A file that
// shrank was rewritten: it is read from its start again.
class ControlFile {
 public:
  explicit ControlFile(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    offset_ = ec ? 0 : size;  // commands written before the start are not replayed
  }

  std::vector<std::string> poll() {
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    if (ec) {
      offset_ = 0;
      return {};
    }
    if (size < offset_) offset_ = 0;
    if (size == offset_) return {};
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk(static_cast<std::size_t>(size - offset_), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    const auto lastNewline = chunk.rfind('\n');
    if (lastNewline == std::string::npos) return {};
    offset_ += lastNewline + 1;
    std::vector<std::string> lines;
    std::istringstream text(chunk.substr(0, lastNewline));
    for (std::string line; std::getline(text, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
    return lines;
  }

 private:
  fs::path path_;
  std::uintmax_t offset_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = parseArgs(argc, argv, error);
  if (!options) {
    if (!error.empty()) std::fprintf(stderr, "mockcloud: %s\n", error.c_str());
    std::fputs(kUsage.data(), error.empty() ? stdout : stderr);
    return error.empty() ? 0 : 2;
  }

  try {
    Printer out;
    MockMonitoringApi api(talvane::fakes::MockMonitoringApiOptions{.host = options->httpsHost,
                                                                  .port = options->httpsPort,
                                                                  .certFile = options->certFile,
                                                                  .readBytesPerSecond = options->uploadRateMbit * 125'000,
                                                                  .keptBodyBytes = kKeptBodyBytes});
    if (options->partners) api.setPartners(*options->partners);
    if (!options->agentVersion.empty()) api.setAgentVersion(options->agentVersion);
    api.setObserver([&out](const talvane::fakes::MonitoringRequest& r) {
      out.line("https {} {} -> {}", r.method, r.target, r.status);
    });
    // Firmware for local downloads: a catalog of a few versions, its files on a stand-in for
    // GitHub's file hosting (a loopback address the build treats as GitHub's, when it names one).
    talvane::fakes::MockFirmwareApi firmware(api);
    talvane::fakes::FirmwareSource firmwareFiles(
        talvane::fakes::FirmwareSourceOptions{.address = talvane::fakes::loopbackGitHubHost().value_or(options->httpsHost)});
    talvane::fakes::addDemoFirmware(firmware, firmwareFiles);
    // The farm's membership list: add-asics answers 200 for the farms named.
    talvane::fakes::MockFarmApi farms(api, options->farmIds);
    farms.setObserver([&out](const talvane::fakes::AddAsicsCall& call) {
      out.line("add-asics farm {}: {} MACs, bearer key {} -> {}", call.farmId, call.macs.size(),
               call.authorization && call.authorization->size() > 7 ? "sent" : "missing", call.status);
    });

    // Telemetry uploads: one line each, with the miners it carries, its size and whether it
    // names a farm.
    talvane::fakes::MockTelemetryApi telemetry(api);
    telemetry.setObserver([&out](const talvane::fakes::UploadSummary& upload, int status) {
      out.line("stat_exec_batch: {} miner(s), {} bytes, farm_hash_id {} -> {} (body in {:.3f}s)", upload.miners,
               upload.bytes, upload.farmHashID ? "present" : "absent", status, upload.bodyTime.count());
    });

    MockCloud cloud(talvane::fakes::MockCloudOptions{.listen = options->grpc});
    cloud.setEventObserver([&out](const CloudEvent& e) { out.line("{}", describe(e)); });
    proto::GetFarmASICsResponse farm;
    farm.set_success(true);
    for (const auto& mac : options->farmMACs) farm.add_macs(mac);
    cloud.setFarmASICs(farm);

    const std::string summary =
        fmt::format("gRPC on {} (plaintext), HTTPS API on {}, firmware files on {}", cloud.address(), api.baseUrl(),
                    firmwareFiles.url("/"));
    Commands commands(cloud, out, summary);

    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) io.stop();
    });

    std::optional<ControlFile> control;
    asio::steady_timer tick(io);
    std::function<void()> schedule = [&] {
      tick.expires_after(std::chrono::milliseconds(250));
      tick.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        for (auto& line : control->poll()) commands.push(std::move(line));
        schedule();
      });
    };
    if (!options->control.empty()) {
      control.emplace(options->control);
      schedule();
    }

#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
    // Commands typed on stdin; reading stops at its end (e.g. /dev/null when run in the background).
    std::optional<asio::posix::stream_descriptor> input;
    std::string pending;
    std::function<void()> readInput = [&] {
      asio::async_read_until(*input, asio::dynamic_buffer(pending), '\n',
                             [&](const boost::system::error_code& ec, std::size_t n) {
                               if (ec) return;
                               std::string line = pending.substr(0, n - 1);
                               pending.erase(0, n);
                               commands.push(std::move(line));
                               readInput();
                             });
    };
    try {
      input.emplace(io, ::dup(0));
      readInput();
    } catch (const std::exception& e) {
      out.line("stdin not read: {}", e.what());
    }
#endif

    out.line("ready: {}, certificate in {}", summary, api.certFile().string());
    io.run();

    out.line("stopping");
    commands.stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mockcloud: %s\n", e.what());
    return 1;
  }
}
