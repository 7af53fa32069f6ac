// One process-wide logger: every line goes to standard error prefixed with the local date and
// time ("2026/12/15 11:33:52 "), in order and whole. A burst of lines may be held for a few
// milliseconds and written in one go; whatever is held is written at exit. The HTTP access log
// is separate and goes to standard output.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace talvane::log {

void line(std::string_view text);
// Writes the lines being held now, and returns once they, and any write already under way,
// are out.
void flush();
// Ends the process at once with `status` after writing every held line: for stops that must
// skip the usual teardown, whose last words must still reach the console.
[[noreturn]] void exitNow(int status);
void accessLine(std::string_view text);

// How the log's bytes reach standard error and the access log's reach standard output. The
// platform layer installs one where the C library's writing does not suit the console (Windows
// consoles take UTF-16); until then the bytes are written as they are.
using StreamWriter = void (*)(std::FILE* stream, std::string_view bytes);
void installStreamWriter(StreamWriter writer);

template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Local time as "YYYY/MM/DD HH:MM:SS".
std::string timestamp();

// Where log lines go instead of standard error while it is set: each whole line, time stamp
// included, without its newline, one call at a time and in the order the lines were logged.
// Meant for tests that look at what was logged. The sink must not log itself.
using Sink = std::function<void(std::string_view line)>;

// Puts back the sink (or standard error) that was in force before it was made, when it is
// destroyed. Handles are released in the reverse order of their making.
class SinkHandle {
 public:
  SinkHandle(SinkHandle&& other) noexcept;
  SinkHandle& operator=(SinkHandle&&) = delete;
  SinkHandle(const SinkHandle&) = delete;
  SinkHandle& operator=(const SinkHandle&) = delete;
  ~SinkHandle();

 private:
  friend SinkHandle setSink(Sink sink);
  explicit SinkHandle(Sink previous) : previous_(std::move(previous)), active_(true) {}
  Sink previous_;
  bool active_ = false;
};

// Lines held for standard error are written before the sink takes over.
[[nodiscard]] SinkHandle setSink(Sink sink);

}  // namespace talvane::log
