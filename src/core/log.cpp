#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#endif

namespace talvane::log {
namespace {
#ifdef _WIN32
std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}
#endif

void writeLine(std::FILE* out, std::string_view prefix, std::string_view text) {
  std::string buffer;
  buffer.reserve(prefix.size() + text.size() + 2);
  buffer.append(prefix);
  buffer.append(text);
  if (buffer.empty() || buffer.back() != '\n') buffer.push_back('\n');
#ifdef _WIN32
  std::lock_guard lock(outputMutex());
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  std::fflush(out);
#else
  // One write per line: the kernel keeps whole lines together (the offset update of a write
  // is atomic), so concurrent loggers neither wait on each other nor interleave.
  const int fd = ::fileno(out);
  for (std::size_t done = 0; done < buffer.size();) {
    const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
#endif
}
}  // namespace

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

void line(std::string_view text) { writeLine(stderr, timestamp() + " ", text); }

void accessLine(std::string_view text) { writeLine(stdout, "", text); }

}  // namespace talvane::log
