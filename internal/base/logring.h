#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspindle::base {

// LogRing keeps the newest `capacity` lines, dropping the oldest when full.
// It is a plain container and NOT thread-safe: the owner (a manager) guards
// it with its own mutex, together with the rest of its state. Redaction and
// the dropping of blank lines are the owner's job before Push, so the ring
// stays independent of the line type.
//
// The lines live in slots that are reused once the ring is full: a line
// written into the slot PushSlot hands out keeps the storage of the line it
// replaces, so a ring that logs steadily stops allocating.
template <typename Line>
class LogRing {
 public:
  // A capacity of 0 keeps nothing.
  explicit LogRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  void Push(Line line) {
    if (capacity_ == 0) return;
    PushSlot() = std::move(line);
  }

  // The slot of a new newest line, dropping the oldest when full; the caller
  // overwrites it (it holds an earlier line, or a default Line). Not for a
  // ring of capacity 0.
  Line& PushSlot() {
    if (slots_.size() < capacity_) {
      // Still filling; the slots a Clear emptied are reused first.
      if (size_ == slots_.size()) slots_.emplace_back();
      return slots_[size_++];
    }
    Line& slot = slots_[(head_ + size_) % capacity_];
    if (size_ == capacity_) {
      head_ = (head_ + 1) % capacity_;
    } else {
      ++size_;
    }
    return slot;
  }

  // A copy of the newest `limit` lines, oldest first; limit <= 0 or a limit
  // at least Size() gives every line.
  std::vector<Line> Newest(long limit = 0) const {
    std::size_t n = size_;
    if (limit > 0 && static_cast<std::size_t>(limit) < n) n = static_cast<std::size_t>(limit);
    std::vector<Line> out;
    out.reserve(n);
    for (std::size_t i = size_ - n; i < size_; ++i) out.push_back(slots_[(head_ + i) % slots_.size()]);
    return out;
  }

  // The newest line; the ring must not be empty.
  const Line& Back() const { return slots_[(head_ + size_ - 1) % slots_.size()]; }

  void Clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  std::size_t capacity_;
  std::vector<Line> slots_;  // grows to capacity_, then reused in a circle
  std::size_t head_ = 0;     // the oldest line's slot
  std::size_t size_ = 0;
};

// True when text is empty after trimming Unicode white space (Go's
// strings.TrimSpace); such lines are not kept in a log ring.
bool IsBlankLine(std::string_view text);

}  // namespace larkspindle::base
