#include "desktop-app/internal/shell/call_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace larkspindle::shell {

struct CallThreads::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t max_threads = 0;
  std::chrono::milliseconds idle_limit{};
  size_t threads = 0;  // running, busy or idle
  size_t idle = 0;     // waiting for a task
  bool closed = false;

  void Work() {
    std::unique_lock lock(mu);
    while (true) {
      if (queue.empty()) {
        if (closed) break;
        ++idle;
        const bool woken = cv.wait_for(lock, idle_limit, [this] { return !queue.empty() || closed; });
        --idle;
        if (!woken) break;
        continue;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the lock is taken again
      lock.lock();
    }
    --threads;
  }
};

CallThreads::CallThreads(size_t max_threads, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_limit = idle_limit;
}

CallThreads::~CallThreads() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

void CallThreads::Run(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.queue.push_back(std::move(task));
  // Each idle thread takes one queued task; more tasks than idle threads
  // start a thread while there is room for one.
  if (s.queue.size() <= s.idle) {
    // Woken after the lock is let go, the thread need not wait for it.
    lock.unlock();
    s.cv.notify_one();
    return;
  }
  if (s.threads >= s.max_threads) return;
  try {
    std::thread([state = state_] {
      pthread_setname_np(pthread_self(), kCallThreadName);
      state->Work();
    }).detach();
    ++s.threads;
  } catch (...) {
    // Another thread takes the task in time; with none it would wait forever.
    if (s.threads == 0) {
      s.queue.pop_back();
      throw;
    }
  }
}

}  // namespace larkspindle::shell
