#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace larkspindle::shell {

// Runs every task on a thread of its own, at once: an idle thread left over
// from an earlier task takes it, otherwise a new thread is started. Nothing
// waits for a free thread and no task has a time limit; reusing threads only
// spares the start of a new one per call. A thread idle for idle_limit ends.
class CallThreads {
 public:
  explicit CallThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  // Threads still running keep the shared state alive; they end once idle.
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Throws std::system_error when no thread can be started.
  void Run(std::function<void()> task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace larkspindle::shell
