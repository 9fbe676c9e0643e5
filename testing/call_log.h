#pragma once

// What fakes were asked, in the order asked, from any thread; several fakes
// may share one to show how their calls interleave.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace larkspindle::testing {

class CallLog {
 public:
  void Record(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace larkspindle::testing
