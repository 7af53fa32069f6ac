// minersim: a farm of simulated miners on loopback addresses, for the demo and benchmarks.
//
//   minersim --first 127.1.0.1 --count 500 [--port 80] [--threads 2]
//            [--mix supported=6,unsupported=2,managed-key=1,keyed=1]
//            [--build-name zelmar] [--unsupported-build-name stock]
//            [--agent-key KEY] [--other-key KEY] [--password PW] [--log-interval-ms 250]
//            [--control FILE] [--install-delay-ms MS] [--upload-reject-key yes|no]
//            [--upload-reset-after BYTES] [--upload-reset-chunked-only yes|no]
//            [--upload-drop-after-body yes|no] [--after-install stay|reboot|old-version|never]
//            [--reboot-ms MS] [--reboot-silent yes|no] [--next-version VERSION]
//            [--latency-ms MS | MIN-MAX]
//
// --latency-ms delays every answer by a time drawn evenly from MIN..MAX milliseconds (a LAN
// where miners take their time); a delayed answer holds a timer, not a thread.
//
// After an install a miner runs the version the file's manifest names (or --next-version): at
// once (stay), after being offline for --reboot-ms (reboot), or it comes back with the version
// it had (old-version), or never (never). Offline miners refuse connections, or with
// --reboot-silent accept them and never answer.
//
// Prints "minersim: N miners ready on A..B" once every miner listens, then stays quiet until
// SIGINT or SIGTERM. On the way out it prints one line per miner that was sent a firmware file:
// "minersim: flashed IP uploads=N installs=N overlapped=yes|no version=V", for benchmarks that
// check the agent's results against what the miners saw. The control file (see tests/fakes/farm_control.h) is re-read within about
// a second of every change.
#include <charconv>
#include <csignal>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "fakes/farm_control.h"
#include "fakes/miner_farm.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using talvane::fakes::FarmController;
using talvane::fakes::MinerFarm;
using talvane::fakes::RangeSpec;

constexpr std::string_view kUsage =
    "usage: minersim --first IP --count N [--port P] [--threads N]\n"
    "                [--mix supported=W,unsupported=W,managed-key=W,keyed=W]\n"
    "                [--build-name NAME] [--unsupported-build-name NAME]\n"
    "                [--agent-key KEY] [--other-key KEY] [--password PW]\n"
    "                [--log-interval-ms MS] [--control FILE]\n"
    "                [--install-delay-ms MS] [--upload-reject-key yes|no]\n"
    "                [--upload-reset-after BYTES] [--upload-reset-chunked-only yes|no]\n"
    "                [--upload-drop-after-body yes|no]\n"
    "                [--after-install stay|reboot|old-version|never] [--reboot-ms MS]\n"
    "                [--reboot-silent yes|no] [--next-version VERSION]\n"
    "                [--latency-ms MS | MIN-MAX]\n";

// Like the firmware the demo stands for, a miner asked to delete a key it does not hold answers
// 422 and says so in words.
RangeSpec demoRange() {
  RangeSpec range;
  range.base.deleteMissingStatus = 422;
  range.base.deleteMissingError = "API key does not exist";
  return range;
}

struct Options {
  RangeSpec range = demoRange();
  std::uint16_t port = 80;
  unsigned threads = 2;
  std::chrono::milliseconds latencyMin{0};
  std::chrono::milliseconds latencyMax{0};
  std::string control;
};

template <class T>
bool parseNumber(std::string_view text, T& out) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && p == text.data() + text.size();
}

bool parseMix(std::string_view text, talvane::fakes::FarmMix& mix, std::string& error) {
  mix = {0, 0, 0, 0};
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto eq = item.find('=');
    unsigned weight = 0;
    if (eq == std::string_view::npos || !parseNumber(item.substr(eq + 1), weight)) {
      error = fmt::format("invalid --mix item \"{}\" (expected kind=weight)", item);
      return false;
    }
    const std::string_view kind = item.substr(0, eq);
    if (kind == "supported") {
      mix.supported = weight;
    } else if (kind == "unsupported") {
      mix.unsupported = weight;
    } else if (kind == "managed-key" || kind == "managed") {
      mix.managed = weight;
    } else if (kind == "keyed" || kind == "other-key") {
      mix.keyed = weight;
    } else {
      error = fmt::format("unknown --mix kind \"{}\"", kind);
      return false;
    }
  }
  if (mix.supported + mix.unsupported + mix.managed + mix.keyed == 0) {
    error = "--mix gives every kind weight 0";
    return false;
  }
  return true;
}

// "MS" or "MIN-MAX", in milliseconds.
bool parseLatency(std::string_view text, std::chrono::milliseconds& low, std::chrono::milliseconds& high) {
  const auto dash = text.find('-');
  unsigned a = 0;
  unsigned b = 0;
  if (dash == std::string_view::npos) {
    if (!parseNumber(text, a)) return false;
    b = a;
  } else if (!parseNumber(text.substr(0, dash), a) || !parseNumber(text.substr(dash + 1), b) || b < a) {
    return false;
  }
  low = std::chrono::milliseconds(a);
  high = std::chrono::milliseconds(b);
  return true;
}

bool parseYesNo(std::string_view text, bool& out) {
  if (text == "yes" || text == "true" || text == "1") {
    out = true;
  } else if (text == "no" || text == "false" || text == "0") {
    out = false;
  } else {
    return false;
  }
  return true;
}

std::optional<Options> parseArgs(int argc, char** argv, std::string& error) {
  Options o;
  o.range.first = "127.1.0.1";
  o.range.count = 1;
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
    if (flag == "--first") {
      o.range.first = std::string(value);
    } else if (flag == "--count") {
      ok = parseNumber(value, o.range.count) && o.range.count > 0;
    } else if (flag == "--port") {
      ok = parseNumber(value, o.port);
    } else if (flag == "--threads") {
      ok = parseNumber(value, o.threads) && o.threads > 0 && o.threads <= 64;
    } else if (flag == "--mix") {
      if (!parseMix(value, o.range.mix, error)) return std::nullopt;
    } else if (flag == "--build-name") {
      o.range.supportedBuildName = std::string(value);
    } else if (flag == "--unsupported-build-name") {
      o.range.unsupportedBuildName = std::string(value);
    } else if (flag == "--agent-key") {
      o.range.agentKey = std::string(value);
    } else if (flag == "--other-key") {
      o.range.otherKey = std::string(value);
    } else if (flag == "--password") {
      o.range.base.password = std::string(value);
    } else if (flag == "--log-interval-ms") {
      unsigned ms = 0;
      ok = parseNumber(value, ms) && ms > 0;
      o.range.base.logInterval = std::chrono::milliseconds(ms);
    } else if (flag == "--control") {
      o.control = std::string(value);
    } else if (flag == "--install-delay-ms") {
      unsigned ms = 0;
      ok = parseNumber(value, ms);
      o.range.base.installDelay = std::chrono::milliseconds(ms);
    } else if (flag == "--upload-reject-key") {
      ok = parseYesNo(value, o.range.base.uploadRejectsKey);
    } else if (flag == "--upload-reset-after") {
      ok = parseNumber(value, o.range.base.uploadResetAfterBytes);
    } else if (flag == "--upload-reset-chunked-only") {
      ok = parseYesNo(value, o.range.base.uploadResetChunkedOnly);
    } else if (flag == "--upload-drop-after-body") {
      ok = parseYesNo(value, o.range.base.uploadDropAfterBody);
    } else if (flag == "--after-install") {
      using talvane::fakes::AfterInstall;
      if (value == "stay") {
        o.range.base.afterInstall = AfterInstall::Stay;
      } else if (value == "reboot") {
        o.range.base.afterInstall = AfterInstall::Reboot;
      } else if (value == "old-version") {
        o.range.base.afterInstall = AfterInstall::RebootOldVersion;
      } else if (value == "never") {
        o.range.base.afterInstall = AfterInstall::NeverBack;
      } else {
        ok = false;
      }
    } else if (flag == "--reboot-ms") {
      unsigned ms = 0;
      ok = parseNumber(value, ms);
      o.range.base.rebootFor = std::chrono::milliseconds(ms);
    } else if (flag == "--reboot-silent") {
      ok = parseYesNo(value, o.range.base.rebootSilent);
    } else if (flag == "--next-version") {
      o.range.base.nextVersion = std::string(value);
    } else if (flag == "--latency-ms") {
      ok = parseLatency(value, o.latencyMin, o.latencyMax);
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

// Watches the control file by modification time and size; applies each new version once.
class ControlWatcher {
 public:
  ControlWatcher(MinerFarm& farm, fs::path path) : controller_(farm), path_(std::move(path)) {}

  void poll() {
    std::error_code ec;
    const auto time = fs::last_write_time(path_, ec);
    const auto size = ec ? 0 : fs::file_size(path_, ec);
    if (ec) {
      // A missing file means no faults, the same as an empty document.
      if (!seen_ || present_) apply("{}");
      seen_ = true;
      present_ = false;
      return;
    }
    if (seen_ && present_ && time == time_ && size == size_) return;
    seen_ = true;
    present_ = true;
    time_ = time;
    size_ = size;
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    apply(text.str());
  }

 private:
  void apply(const std::string& text) {
    std::string error;
    const auto doc = talvane::fakes::parseControl(text, error);
    if (!doc) {
      std::fprintf(stderr, "minersim: control file %s ignored: %s\n", path_.string().c_str(), error.c_str());
      return;
    }
    try {
      controller_.apply(*doc);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "minersim: control file %s: %s\n", path_.string().c_str(), e.what());
    }
  }

  FarmController controller_;
  fs::path path_;
  bool seen_ = false;
  bool present_ = false;
  fs::file_time_type time_{};
  std::uintmax_t size_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = parseArgs(argc, argv, error);
  if (!options) {
    if (!error.empty()) std::fprintf(stderr, "minersim: %s\n", error.c_str());
    std::fputs(kUsage.data(), error.empty() ? stdout : stderr);
    return error.empty() ? 0 : 2;
  }

  try {
    MinerFarm farm(MinerFarm::Options{.port = options->port,
                                      .threads = options->threads,
                                      .answerDelayMin = options->latencyMin,
                                      .answerDelayMax = options->latencyMax});
    const auto miners = farm.addRange(options->range);

    asio::io_context control;
    asio::signal_set signals(control, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { control.stop(); });

    std::optional<ControlWatcher> watcher;
    asio::steady_timer tick(control);
    std::function<void()> schedule = [&] {
      tick.expires_after(std::chrono::seconds(1));
      tick.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        watcher->poll();
        schedule();
      });
    };
    if (!options->control.empty()) {
      watcher.emplace(farm, options->control);
      watcher->poll();
      schedule();
    }

    std::string keyed;
    for (const auto& m : miners) {
      if (m.kind == talvane::fakes::MinerKind::Managed) keyed += (keyed.empty() ? "" : ",") + m.mac;
    }
    std::printf("minersim: miners holding the agent key: %s\n", keyed.empty() ? "none" : keyed.c_str());
    std::printf("minersim: %zu miners ready on %s..%s\n", miners.size(), miners.front().ip.c_str(), miners.back().ip.c_str());
    std::fflush(stdout);
    control.run();
    for (const auto& m : farm.miners()) {
      const auto stats = farm.stats(m.ip);
      if (stats.uploadsReceived == 0) continue;
      const auto spec = farm.spec(m.ip);
      std::printf("minersim: flashed %s uploads=%llu installs=%llu overlapped=%s version=%s\n", m.ip.c_str(),
                  static_cast<unsigned long long>(stats.uploadsReceived),
                  static_cast<unsigned long long>(stats.installs), stats.uploadsOverlapped ? "yes" : "no",
                  spec ? spec->fwVersion.c_str() : "");
    }
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "minersim: %s\n", e.what());
    return 1;
  }
}
