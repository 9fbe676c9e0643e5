/*
 * Records each finished install as its phase and message joined by one space, in arrival order,
 * behind a mutex so a test can read Ended while installs end on other threads.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop-app/internal/installer/install_observer.h"

namespace larkspindle::testing {

// Keeps each install's end as "<phase> <message>".
class RecordingInstallObserver final : public installer::InstallObserver {
 public:
  void InstallEnded(const installer::Status& status) override {
    std::lock_guard lock(mu_);
    // An empty message still leaves the space, so phase "done" with no message is kept as "done ".
    ended_.push_back(status.phase + " " + status.message);
  }
  std::vector<std::string> Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ended_;
};

}  // namespace larkspindle::testing
