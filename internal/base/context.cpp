/*
 * Runs a tree of cancellable contexts. A child registers a callback on its parent through OnDone,
 * so the parent's Cancel also cancels the child. A deadline that ends before the parent's goes to
 * the single ContextTimer thread, which holds the context weakly and calls Cancel with
 * ErrDeadlineExceeded when the time comes. Cancel sets the error once, wakes waiters, and detaches
 * from the timer and the parent. It then runs the callbacks one at a time outside the lock,
 * recording the running id so that RemoveCallback on another thread can wait for it. The
 * destructor undoes both registrations.
 */
#include "internal/base/context.h"

#include <set>
#include <thread>
#include <utility>

namespace larkspindle::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// ContextTimer ends contexts at their deadlines. One thread serves every
// context of the program; it holds contexts weakly, so a pending deadline never
// keeps a context alive, and a context removes its entry when it ends or dies.
class ContextTimer {
 public:
  using Clock = Context::Clock;

  // The static pointer is set up once even when several threads arrive together; the worker thread
  // starts only with the first Add.
  static ContextTimer& Get() {
    // Never destroyed: the thread may still wait when the program exits.
    static ContextTimer* timer = new ContextTimer();
    return *timer;
  }

  // Keys are (time, id), so equal deadlines stay distinct and fire in the order they were added.
  // The thread sleeps until the front entry's time, so it needs waking only when the new entry
  // comes first. For example, with the front at t=100 an entry at t=50 wakes it, and one at t=200
  // does not.
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    const uint64_t id = next_id_++;
    const bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(when, id), std::move(ctx));
    by_id_.emplace(id, when);
    if (earliest) cv_.notify_one();
    return id;
  }

  // by_id_ keeps the time of each entry so the queue key can be rebuilt. An id that has already
  // fired or been removed is not found, and the call does nothing.
  void Remove(uint64_t id) {
    std::weak_ptr<Context> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    auto q = queue_.find(std::make_pair(it->second, id));
    if (q != queue_.end()) {
      dropped = std::move(q->second);
      queue_.erase(q);
    }
    by_id_.erase(it);
  }

 private:
  ContextTimer() = default;

  // Each wait loops back to the top because, while unlocked, Add may put an earlier entry in front
  // or Remove may erase the front. A due entry leaves both maps before the unlock, so a later
  // Remove of its id finds nothing.
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first.first) {
        // Copy the time: the node may be erased while we wait.
        const Clock::time_point when = first->first.first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      by_id_.erase(first->first.second);
      queue_.erase(first);
      // Cancel takes mu_ through Remove, so calling it with the lock held would deadlock this
      // thread.
      lock.unlock();
      {
        // Cancel (and a destructor, when this is the last reference) runs
        // without the timer's lock: both call Remove.
        if (auto ctx = weak.lock()) ctx->Cancel(ErrDeadlineExceeded);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_id_ = 1;
  // Ordered by time, so begin() is always the next deadline.
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context>> queue_;
  std::map<uint64_t, Clock::time_point> by_id_;
};

// never_ends_ makes Cancel a no-op and OnDone store nothing, and it lets NewChild skip registering
// on this context.
ContextPtr Context::Background() {
  static const ContextPtr background = [] {
    ContextPtr ctx(new Context());
    ctx->never_ends_ = true;
    return ctx;
  }();
  return background;
}

// A null parent means Background. The child reports the earlier of the two deadlines. Its own
// timer is added only when its deadline is strictly earlier. For example, with a parent at now+1h,
// a child asking for now+2h gets deadline_ now+1h and no timer, while one asking for now+30min
// gets a timer at now+30min.
std::shared_ptr<Context> Context::NewChild(const ContextPtr& parent_in, std::optional<Clock::time_point> deadline) {
  ContextPtr parent = parent_in ? parent_in : Background();
  std::shared_ptr<Context> child(new Context());
  child->parent_ = parent;

  std::optional<Clock::time_point> parent_deadline = parent->Deadline();
  if (parent_deadline && (!deadline || *parent_deadline <= *deadline)) {
    // The parent ends first; its deadline reaches the child through it.
    child->deadline_ = parent_deadline;
    deadline.reset();
  } else {
    child->deadline_ = deadline;
  }

  if (!parent->never_ends_) {
    std::weak_ptr<Context> weak_child = child;
    std::weak_ptr<Context> weak_parent = parent;
    // The callback holds both sides weakly, so a parent never keeps its children alive. The child
    // takes the parent's reason, so a deadline ends descendants with ErrDeadlineExceeded. If the
    // parent has already ended, OnDone runs this at once and returns 0.
    const uint64_t id = parent->OnDone([weak_child, weak_parent] {
      auto c = weak_child.lock();
      if (!c) return;
      auto p = weak_parent.lock();
      Error why = p ? p->Err() : Error();
      c->Cancel(why ? why : ErrCanceled);
    });
    std::lock_guard<std::mutex> lock(child->mu_);
    // A child that has already ended has dropped its parent link in Cancel, so the id is kept only
    // while it runs.
    if (id != 0 && !child->err_) child->parent_cb_ = id;
  }
  if (child->Done()) return child;

  if (deadline) {
    // A passed deadline ends the child at once. WithTimeout(0s) always lands here, since its
    // deadline was read from the clock earlier.
    if (Clock::now() >= *deadline) {
      child->Cancel(ErrDeadlineExceeded);
      return child;
    }
    // The timer may fire, or the parent may cancel the child, before timer_id_ is set. In the
    // second case Cancel saw no timer id, so the entry is removed here.
    const uint64_t id = ContextTimer::Get().Add(*deadline, child);
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(child->mu_);
      if (child->err_) {
        ended = true;
      } else {
        child->timer_id_ = id;
      }
    }
    if (ended) ContextTimer::Get().Remove(id);
  }
  return child;
}

// The weak capture means a kept cancel function neither extends the context's life nor acts after
// it is gone.
CancelFunc Context::MakeCancel(const ContextPtr& ctx) {
  std::weak_ptr<Context> weak = ctx;
  return [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto child = NewChild(parent, std::nullopt);
  return {child, MakeCancel(child)};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto child = NewChild(parent, deadline);
  return {child, MakeCancel(child)};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// Without these removals, the parent's callback map would keep an entry for every destroyed child.
Context::~Context() {
  // No lock: no other thread can reach an object in its destructor.
  if (timer_id_ != 0) ContextTimer::Get().Remove(timer_id_);
  if (parent_ && parent_cb_ != 0) parent_->RemoveCallback(parent_cb_);
}

// Only the first call sets err_. It moves the pending callbacks to firing_, takes the timer id,
// the parent callback id and the parent reference, then releases the lock before touching other
// contexts' mutexes or the timer's. Waiters are woken before any callback runs.
void Context::Cancel(const Error& why) {
  uint64_t timer_id = 0;
  uint64_t parent_cb = 0;
  ContextPtr parent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_ || never_ends_) return;
    err_ = why;
    firing_ = std::move(callbacks_);
    callbacks_.clear();
    runner_ = std::this_thread::get_id();
    std::swap(timer_id, timer_id_);
    std::swap(parent_cb, parent_cb_);
    parent = std::move(parent_);
    parent_.reset();
  }
  cv_.notify_all();
  if (timer_id != 0) ContextTimer::Get().Remove(timer_id);
  if (parent && parent_cb != 0) parent->RemoveCallback(parent_cb);
  // This may be the last reference to the parent, so its destructor runs here, outside mu_.
  parent.reset();

  std::unique_lock<std::mutex> lock(mu_);
  // The lowest id is taken afresh each pass because an unlocked callback may remove others from
  // firing_. Callbacks therefore run in registration order.
  while (!firing_.empty()) {
    auto it = firing_.begin();
    running_id_ = it->first;
    std::function<void()> cb = std::move(it->second);
    firing_.erase(it);
    lock.unlock();
    try {
      cb();
    } catch (...) {
      // A callback's failure must not stop the others.
    }
    cb = nullptr;  // its captures go away outside the lock
    lock.lock();
    running_id_ = 0;
    // Wakes RemoveCallback callers waiting for this id to finish.
    cv_.notify_all();
  }
  runner_ = std::thread::id();
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deadline_;
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers spurious wakeups and a context that had already ended. The result is read
  // under the lock, so an end that races the timeout still counts.
  cv_.wait_until(lock, t, [this] { return static_cast<bool>(err_); });
  return static_cast<bool>(err_);
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return static_cast<bool>(err_); });
}

// The Background path hands out an id that no map holds, so RemoveCallback on it falls through to
// a wait that returns at once. On an ended context, cb runs on the caller's thread and the call
// returns 0.
uint64_t Context::OnDone(std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (never_ends_) return next_id_++;
    if (!err_) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  if (cb) cb();
  return 0;
}

// A pending or not-yet-run callback is simply dropped. Otherwise the callback has already run or
// is running. A call from Cancel's own thread (a callback removing itself) returns at once, since
// waiting would deadlock. Any other thread blocks until running_id_ moves off the id. For example,
// while callback 3 runs on thread A, RemoveCallback(3) on thread B returns only after A finishes
// it.
void Context::RemoveCallback(uint64_t id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed after the lock
  std::unique_lock<std::mutex> lock(mu_);
  auto it = callbacks_.find(id);
  if (it != callbacks_.end()) {
    dropped = std::move(it->second);
    callbacks_.erase(it);
    lock.unlock();
    return;
  }
  it = firing_.find(id);
  if (it != firing_.end()) {
    dropped = std::move(it->second);
    firing_.erase(it);
    lock.unlock();
    return;
  }
  if (runner_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [this, id] { return running_id_ != id; });
}

}  // namespace larkspindle::base
