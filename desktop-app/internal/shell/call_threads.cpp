#include "desktop-app/internal/shell/call_threads.h"

#include <atomic>
#include <thread>

namespace larkspindle::shell {

namespace {

// How many idle threads watch for a task at once.
constexpr int kMaxWatching = 2;

struct Worker {
  // Set (under State::mu, task and then first) when Run hands this idle
  // worker a task; cleared by the worker once it has taken them. A watching
  // worker reads task and then after seeing it set, without the mutex.
  std::atomic<bool> assigned{false};
  std::atomic<bool> watching{false};
  bool sleeping = false;  // under State::mu
  std::condition_variable cv;
  std::function<void()> task;
  std::function<void()> then;
};

}  // namespace

struct CallThreads::State {
  std::mutex mu;
  std::vector<std::shared_ptr<Worker>> idle;  // most recently idle last
  std::chrono::milliseconds idle_limit;
  std::chrono::microseconds spin;
  std::atomic<int> watching{0};
  bool closed = false;                // under mu
  std::atomic<bool> closing{false};  // closed, for watchers

  // After a task: waits for the next one. False when the worker is to end
  // (idle too long, or closing), having left the idle list.
  bool AwaitTask(Worker& w) {
    if (w.assigned.load(std::memory_order_acquire)) return true;
    if (spin.count() > 0 && watching.fetch_add(1, std::memory_order_relaxed) < kMaxWatching) {
      w.watching.store(true, std::memory_order_relaxed);
      const auto deadline = std::chrono::steady_clock::now() + spin;
      // Yields rather than pausing: a thread that wakes on this CPU (the
      // I/O thread, the peer) runs at once instead of after the watch.
      for (unsigned n = 1; !w.assigned.load(std::memory_order_acquire); ++n) {
        if (closing.load(std::memory_order_relaxed)) break;
        std::this_thread::yield();
        if (n % 16 == 0 && std::chrono::steady_clock::now() >= deadline) break;
      }
      w.watching.store(false, std::memory_order_relaxed);
    }
    watching.fetch_sub(1, std::memory_order_relaxed);
    if (w.assigned.load(std::memory_order_acquire)) return true;

    std::unique_lock lock(mu);
    w.sleeping = true;
    w.cv.wait_for(lock, idle_limit, [&] { return w.assigned.load(std::memory_order_relaxed) || closed; });
    w.sleeping = false;
    // A task handed over before closing still runs.
    if (w.assigned.load(std::memory_order_relaxed)) return true;
    std::erase_if(idle, [&](const std::shared_ptr<Worker>& p) { return p.get() == &w; });
    return false;
  }
};

CallThreads::CallThreads(std::chrono::milliseconds idle_limit, std::chrono::microseconds spin)
    : state_(std::make_shared<State>()) {
  state_->idle_limit = idle_limit;
  state_->spin = spin;
}

CallThreads::~CallThreads() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->closing = true;
  for (auto& w : state_->idle) w->cv.notify_one();
}

void CallThreads::Run(std::function<void()> task, std::function<void()> then) {
  std::shared_ptr<Worker> worker;
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    auto& idle = state_->idle;
    if (!idle.empty()) {
      // A watching worker takes the task at once; otherwise the most
      // recently idle one, whose stack and cache are warmest.
      auto pick = idle.end() - 1;
      for (auto it = idle.end(); it != idle.begin();) {
        --it;
        if ((*it)->watching.load(std::memory_order_relaxed)) {
          pick = it;
          break;
        }
      }
      worker = std::move(*pick);
      idle.erase(pick);
      worker->task = std::move(task);
      worker->then = std::move(then);
      worker->assigned.store(true, std::memory_order_release);
      wake = worker->sleeping;
    }
  }
  if (worker) {
    if (wake) worker->cv.notify_one();
    return;
  }
  worker = std::make_shared<Worker>();
  worker->task = std::move(task);
  worker->then = std::move(then);
  worker->assigned.store(true, std::memory_order_relaxed);
  std::thread([state = state_, worker] {
    while (true) {
      // assigned is set: task and then are this worker's until it is idle again.
      auto task = std::move(worker->task);
      auto then = std::move(worker->then);
      worker->task = nullptr;
      worker->then = nullptr;
      worker->assigned.store(false, std::memory_order_relaxed);
      task();
      task = nullptr;  // what the task holds goes before the thread waits
      {
        std::unique_lock lock(state->mu);
        if (state->closed) {
          lock.unlock();
          if (then) then();
          return;
        }
        state->idle.push_back(worker);
      }
      if (then) {
        then();
        then = nullptr;
      }
      if (!state->AwaitTask(*worker)) return;
    }
  }).detach();
}

}  // namespace larkspindle::shell
