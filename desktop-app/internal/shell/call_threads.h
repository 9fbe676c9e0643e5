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
//
// A thread that has just become idle watches for its next task for a short
// while (spin; yielding its CPU meanwhile) before it sleeps, so a task that
// follows soon after, as the next call of a page does, is taken up without
// waking a sleeping thread. At most a couple of threads watch at once; the
// rest sleep.
class CallThreads {
 public:
  explicit CallThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(30),
                       std::chrono::microseconds spin = std::chrono::microseconds(500));
  // Threads still running keep the shared state alive; they end once idle.
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Runs task, then then. The thread already counts as idle while then
  // runs, so a quick hand-off there (a reply that makes the peer send the
  // next call) finds it free; a task handed to it meanwhile starts as soon
  // as then returns. Throws std::system_error when no thread can be started.
  void Run(std::function<void()> task, std::function<void()> then = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace larkspindle::shell
