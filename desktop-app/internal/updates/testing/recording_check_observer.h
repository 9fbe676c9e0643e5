#pragma once

#include <mutex>
#include <vector>

#include "desktop-app/internal/updates/check_observer.h"

namespace larkspindle::testing {

// Keeps the result of every update check it is told of.
class RecordingCheckObserver final : public updates::CheckObserver {
 public:
  void UpdateChecked(const runtime::UpdateCheckResult& result) override {
    std::lock_guard lock(mu_);
    results_.push_back(result);
  }
  std::vector<runtime::UpdateCheckResult> Results() const {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<runtime::UpdateCheckResult> results_;
};

}  // namespace larkspindle::testing
