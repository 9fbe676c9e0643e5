#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop-app/internal/processutil/port_cleanup.h"

namespace larkspindle::testing {

// A port clean-up that keeps every address it was asked to free and answers
// with the outcome given, or, made by FreeingForReal, frees the port as the
// program does.
class RecordingPortCleaner final : public processutil::PortCleaner {
 public:
  explicit RecordingPortCleaner(processutil::KillOutcome outcome = {}) : outcome_(std::move(outcome)) {}

  static std::shared_ptr<RecordingPortCleaner> FreeingForReal() {
    auto cleaner = std::make_shared<RecordingPortCleaner>();
    cleaner->for_real_ = true;
    return cleaner;
  }

  processutil::KillOutcome FreePort(std::string_view address) override {
    {
      std::lock_guard lock(mu_);
      addresses_.emplace_back(address);
    }
    return for_real_ ? processutil::KillListeningProcess(address) : outcome_;
  }

  std::vector<std::string> Addresses() const {
    std::lock_guard lock(mu_);
    return addresses_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    addresses_.clear();
  }

 private:
  const processutil::KillOutcome outcome_;
  bool for_real_ = false;
  mutable std::mutex mu_;
  std::vector<std::string> addresses_;
};

}  // namespace larkspindle::testing
