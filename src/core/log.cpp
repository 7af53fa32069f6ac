#include "core/log.h"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#endif

#include "core/thread_name.h"

namespace talvane::log {
namespace {

using Clock = std::chrono::steady_clock;

// While lines are rare each one is written at once. When they come faster than one per
// window (a busy relay logs several lines per request), they gather for at most the window and
// go out in one write, so the log does not cost a system call per line.
constexpr auto kGatherWindow = std::chrono::milliseconds(10);
constexpr std::size_t kGatherLimit = 256 * 1024;  // a flood is written at once, not held

std::atomic<StreamWriter> installedWriter{nullptr};

void writeAll(std::FILE* out, std::string_view bytes) {
  if (auto writer = installedWriter.load(std::memory_order_acquire)) {
    writer(out, bytes);
    return;
  }
#ifdef _WIN32
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fflush(out);
#else
  const int fd = ::fileno(out);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
#endif
}

// Standard error, gathered as described above. Never destroyed, so lines logged while other
// static objects are torn down are still safe; pending lines are written at exit.
class ErrorSink {
 public:
  static ErrorSink& instance() {
    static ErrorSink* sink = [] {
      auto* made = new ErrorSink;
      std::atexit([] { instance().flush(); });
      return made;
    }();
    return *sink;
  }

  void emit(std::string line) {
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    if (pending_.empty() && now - lastWrite_ >= kGatherWindow) {
      lastWrite_ = now;
      writeUnlocking(lock, line);
      return;
    }
    const bool alreadyHeld = !pending_.empty();  // the flusher knows of those lines
    pending_ += line;
    if (pending_.size() >= kGatherLimit) {
      flushLocked(lock);
      return;
    }
    if (alreadyHeld) return;
    if (flusher_.joinable()) {
      wake_.notify_one();
      return;
    }
    try {
      flusher_ = std::thread([this] {
        nameThisThread("log");
        run();
      });
    } catch (const std::system_error&) {
      flushLocked(lock);  // no thread to spare: lines go out one by one, as they come
    }
  }

  void flush() {
    std::unique_lock lock(mu_);
    if (!pending_.empty()) {
      flushLocked(lock);
    }
    // The flusher may have taken the held lines just before and still be writing them: wait
    // for that write too, or a caller about to exit would cut it off.
    std::lock_guard write(writeMu_);
  }

 private:
  ErrorSink() = default;

  // Writes bytes after releasing mu_, holding writeMu_ from before the release so that writes
  // happen in the order their lines were taken.
  void writeUnlocking(std::unique_lock<std::mutex>& lock, std::string_view bytes) {
    std::lock_guard write(writeMu_);
    lock.unlock();
    writeAll(stderr, bytes);
  }

  // mu_ held on entry and on return.
  void flushLocked(std::unique_lock<std::mutex>& lock) {
    std::string out;
    out.swap(pending_);
    lastWrite_ = Clock::now();
    writeUnlocking(lock, out);
    lock.lock();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      // Let the burst gather until a window has passed since the last write (or another
      // writer took it meanwhile).
      const auto due = lastWrite_ + kGatherWindow;
      wake_.wait_until(lock, due, [&] { return pending_.empty(); });
      if (!pending_.empty()) flushLocked(lock);
    }
  }

  std::mutex mu_;  // guards what follows; taken before writeMu_
  std::condition_variable wake_;
  std::string pending_;  // lines held for the flusher, which is told when the first comes
  Clock::time_point lastWrite_{};
  std::mutex writeMu_;  // one write at a time, in order
  std::thread flusher_;
};

std::string withNewline(std::string_view prefix, std::string_view text) {
  std::string buffer;
  buffer.reserve(prefix.size() + text.size() + 1);
  buffer.append(prefix);
  buffer.append(text);
  if (buffer.empty() || buffer.back() != '\n') buffer.push_back('\n');
  return buffer;
}

// The sink set by setSink, if any. sinkSet spares every line the lock while there is none.
std::mutex sinkMu;
Sink sink;  // guarded by sinkMu
std::atomic<bool> sinkSet{false};

// Hands the line to the sink if one is set; false when it goes to standard error.
bool toSink(std::string_view text) {
  if (!sinkSet.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(sinkMu);  // held during the call: one line at a time, in order
  if (!sink) return false;
  std::string_view whole = text;
  if (!whole.empty() && whole.back() == '\n') whole.remove_suffix(1);
  sink(whole);
  return true;
}

// Returns the sink that was in force.
Sink swapSink(Sink next) {
  std::lock_guard lock(sinkMu);
  std::swap(sink, next);
  sinkSet.store(static_cast<bool>(sink), std::memory_order_release);
  return next;
}

}  // namespace

SinkHandle::SinkHandle(SinkHandle&& other) noexcept
    : previous_(std::move(other.previous_)), active_(std::exchange(other.active_, false)) {}

SinkHandle::~SinkHandle() {
  if (active_) swapSink(std::move(previous_));
}

SinkHandle setSink(Sink next) {
  flush();
  return SinkHandle(swapSink(std::move(next)));
}

std::string timestamp() {
  // Busy paths log several lines per request: the text is made once per second and thread.
  thread_local std::time_t lastSecond = -1;
  thread_local std::string lastText;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now == lastSecond) return lastText;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  lastSecond = now;
  lastText = text;
  return lastText;
}

void line(std::string_view text) {
  std::string whole = withNewline(timestamp() + " ", text);
  if (toSink(whole)) return;
  ErrorSink::instance().emit(std::move(whole));
}

void flush() { ErrorSink::instance().flush(); }

void installStreamWriter(StreamWriter writer) { installedWriter.store(writer, std::memory_order_release); }

void exitNow(int status) {
  flush();
  std::_Exit(status);
}

void accessLine(std::string_view text) {
#ifdef _WIN32
  static std::mutex mu;  // whole lines on a console that has no atomic writes
  std::lock_guard lock(mu);
#endif
  writeAll(stdout, withNewline("", text));
}

}  // namespace talvane::log
