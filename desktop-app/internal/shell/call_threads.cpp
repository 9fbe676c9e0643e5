#include "desktop-app/internal/shell/call_threads.h"

#include <thread>

namespace larkspindle::shell {

namespace {

struct Worker {
  std::condition_variable cv;
  std::function<void()> task;  // set by Run while the worker is idle
};

}  // namespace

struct CallThreads::State {
  std::mutex mu;
  std::vector<std::shared_ptr<Worker>> idle;  // most recently idle last
  std::chrono::milliseconds idle_limit;
  bool closed = false;
};

CallThreads::CallThreads(std::chrono::milliseconds idle_limit) : state_(std::make_shared<State>()) {
  state_->idle_limit = idle_limit;
}

CallThreads::~CallThreads() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  for (auto& w : state_->idle) w->cv.notify_one();
}

void CallThreads::Run(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->idle.empty()) {
      auto worker = std::move(state_->idle.back());
      state_->idle.pop_back();
      worker->task = std::move(task);
      worker->cv.notify_one();
      return;
    }
  }
  auto worker = std::make_shared<Worker>();
  worker->task = std::move(task);
  std::thread([state = state_, worker] {
    std::unique_lock lock(state->mu);
    while (worker->task) {
      auto task = std::move(worker->task);
      worker->task = nullptr;
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the thread waits
      lock.lock();
      if (state->closed) return;
      state->idle.push_back(worker);
      const bool got = worker->cv.wait_for(lock, state->idle_limit, [&] { return worker->task || state->closed; });
      if (!got || !worker->task) {
        // Idle too long, or closing: leave the idle list and end.
        std::erase(state->idle, worker);
        return;
      }
    }
  }).detach();
}

}  // namespace larkspindle::shell
