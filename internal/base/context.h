#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// Context carries cancellation and a deadline down a tree of work, like Go's
// context.Context. A child ends when its parent ends. Callbacks registered with
// OnDone run once, on the thread that ends the context (or at once when it has
// already ended), so waiters can be woken from anywhere.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the time passes; returns Done().
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Registers cb to run when the context ends; returns an id for RemoveCallback.
  // When the context has already ended, cb runs at once and 0 is returned.
  // A context that never ends (Background) keeps no callbacks: the id it
  // returns is valid for RemoveCallback but cb never runs.
  uint64_t OnDone(std::function<void()> cb);
  // After RemoveCallback returns, the callback will not run and is not running
  // on another thread (it may still be running when called from inside it).
  void RemoveCallback(uint64_t id);

 private:
  Context() = default;
  void Cancel(const Error& why);
  static std::shared_ptr<Context> NewChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline);
  static CancelFunc MakeCancel(const ContextPtr& ctx);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  bool never_ends_ = false;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // Callbacks taken out by Cancel that have not run yet, and the one running.
  std::map<uint64_t, std::function<void()>> firing_;
  uint64_t running_id_ = 0;
  std::thread::id runner_;
  uint64_t next_id_ = 1;
  // A child keeps its parent alive: the parent's deadline must still fire.
  ContextPtr parent_;
  uint64_t parent_cb_ = 0;
  uint64_t timer_id_ = 0;
  friend class ContextTimer;
};

}  // namespace larkspindle::base
