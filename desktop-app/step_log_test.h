#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/app.h"

namespace larkspindle::desktop::testsupport {

// Records the lifecycle steps an App reports, from whatever thread runs them.
class StepLog {
 public:
  StepObserver Observer() {
    return [this](std::string_view step) {
      std::lock_guard lock(mu_);
      steps_.emplace_back(step);
    };
  }
  std::vector<std::string> Steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

}  // namespace larkspindle::desktop::testsupport
