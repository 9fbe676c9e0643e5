#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace larkspindle::testing {

// Polls cond every few milliseconds until it holds or the deadline passes;
// returns the last answer. Tests wait with this, never with a fixed sleep.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace larkspindle::testing
