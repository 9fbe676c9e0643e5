#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace larkspindle::shell {

// How many bound calls run at once in the program.
inline constexpr size_t kMaxCallThreads = 64;
// The name every call thread carries (/proc/<pid>/task/*/comm, debuggers).
inline constexpr const char* kCallThreadName = "ls-call";

// Runs tasks on plain threads, at most max_threads at once; a task handed
// over while all of them are busy waits for a free one, in the order given.
// Threads are started as tasks need them and end after idle_limit without
// one. No task has a time limit.
class CallThreads {
 public:
  explicit CallThreads(size_t max_threads = kMaxCallThreads,
                       std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  // Tasks already handed over still run; the threads end once none is left.
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Throws std::system_error when no thread is running and none can be
  // started; the task is then dropped.
  void Run(std::function<void()> task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace larkspindle::shell
