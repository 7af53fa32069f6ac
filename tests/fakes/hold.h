// A hold a test puts on a fake's answer: the fake keeps the request open until the test sets
// the flag (or 30 s have passed), so that the test can act while the request surely still runs.
#pragma once

#include <atomic>
#include <memory>

namespace talvane::fakes {

using Hold = std::shared_ptr<std::atomic<bool>>;

inline Hold makeHold() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace talvane::fakes
