#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace larkspindle::shell {

// How many bound calls run at once in the program.
inline constexpr size_t kMaxCallThreads = 64;
// The name every call thread carries (/proc/<pid>/task/*/comm, debuggers).
inline constexpr const char* kCallThreadName = "ls-call";

// Runs tasks on plain threads, at most max_threads at once; a task handed
// over while all of them are busy waits for a free one. Waiting tasks are
// queued per source (a page's connection) and a free thread takes the next
// task of the next source in turn, so that one source with thousands of
// waiting tasks delays another's by one task, not by all of them; each
// source's tasks start in the order given. Threads are started as tasks
// need them and end after idle_limit without one. No task has a time limit.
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
  void Run(uint64_t source, std::function<void()> task);
  void Run(std::function<void()> task) { Run(0, std::move(task)); }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace larkspindle::shell
