// Runs many asynchronous jobs with at most N of them out at a time, for callers that wait for
// the whole batch on a thread of their own (a sweep's queries, the probes of missing miners).
//
// `start(i, done)` begins job i and must call `done()` exactly once when it has finished, on
// any thread, possibly before `start` returns. Only one thread starts jobs at a time: a `done`
// that finds another thread starting leaves the work to it, so completions delivered inline
// never recurse. Once `stop()` (when given) says so, no further job starts; the ones out are
// still waited for.
#pragma once

#include <cstddef>
#include <functional>

namespace talvane {

struct BoundedPumpResult {
  std::size_t started = 0;  // jobs that were started (and have finished)
  bool stopped = false;     // stop() ended the run before every job started
};

BoundedPumpResult runBounded(std::size_t count, std::size_t limit,
                             std::function<void(std::size_t index, std::function<void()> done)> start,
                             std::function<bool()> stop = {});

}  // namespace talvane
