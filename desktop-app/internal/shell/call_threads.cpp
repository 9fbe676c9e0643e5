#include "desktop-app/internal/shell/call_threads.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace larkspindle::shell {

struct CallThreads::State {
  std::mutex mu;
  std::condition_variable cv;
  // The waiting tasks of each source, and the sources with waiting tasks
  // in the order they take their turns.
  std::unordered_map<uint64_t, std::deque<std::function<void()>>> waiting;
  std::deque<uint64_t> turns;
  size_t queued = 0;
  size_t max_threads = 0;
  std::chrono::milliseconds idle_limit{};
  size_t threads = 0;  // running, busy or idle
  size_t idle = 0;     // waiting for a task
  bool closed = false;

  // The next task in turn; a source with more waiting goes to the back.
  std::function<void()> TakeLocked() {
    const uint64_t source = turns.front();
    turns.pop_front();
    auto it = waiting.find(source);
    auto task = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      waiting.erase(it);
    } else {
      turns.push_back(source);
    }
    --queued;
    return task;
  }

  void Work() {
    std::unique_lock lock(mu);
    while (true) {
      if (queued == 0) {
        if (closed) break;
        ++idle;
        const bool woken = cv.wait_for(lock, idle_limit, [this] { return queued != 0 || closed; });
        --idle;
        if (!woken) break;
        continue;
      }
      auto task = TakeLocked();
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

void CallThreads::Run(uint64_t source, std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  auto& mine = s.waiting[source];
  if (mine.empty()) s.turns.push_back(source);
  mine.push_back(std::move(task));
  ++s.queued;
  // Each idle thread takes one queued task; more tasks than idle threads
  // start a thread while there is room for one.
  if (s.queued <= s.idle) {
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
      auto it = s.waiting.find(source);
      it->second.pop_back();
      --s.queued;
      if (it->second.empty()) {
        s.waiting.erase(it);
        s.turns.erase(std::find(s.turns.begin(), s.turns.end(), source));
      }
      throw;
    }
  }
}

}  // namespace larkspindle::shell
