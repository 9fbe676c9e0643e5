#pragma once

#include <cstddef>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspindle::base {

// LogRing keeps the newest `capacity` lines, dropping the oldest when full.
// It is a plain container and NOT thread-safe: the owner (a manager) guards
// it with its own mutex, together with the rest of its state. Redaction and
// the dropping of blank lines are the owner's job before Push, so the ring
// stays independent of the line type.
template <typename Line>
class LogRing {
 public:
  // A capacity of 0 keeps nothing.
  explicit LogRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t Size() const { return lines_.size(); }
  bool Empty() const { return lines_.empty(); }

  void Push(Line line) {
    if (capacity_ == 0) return;
    if (lines_.size() == capacity_) lines_.pop_front();
    lines_.push_back(std::move(line));
  }

  // A copy of the newest `limit` lines, oldest first; limit <= 0 or a limit
  // at least Size() gives every line.
  std::vector<Line> Newest(long limit = 0) const {
    std::size_t n = lines_.size();
    if (limit > 0 && static_cast<std::size_t>(limit) < n) n = static_cast<std::size_t>(limit);
    return std::vector<Line>(lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end());
  }

  void Clear() { lines_.clear(); }

 private:
  std::size_t capacity_;
  std::deque<Line> lines_;
};

// True when text is empty after trimming Unicode white space (Go's
// strings.TrimSpace); such lines are not kept in a log ring.
bool IsBlankLine(std::string_view text);

}  // namespace larkspindle::base
