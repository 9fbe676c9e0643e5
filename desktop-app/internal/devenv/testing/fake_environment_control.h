#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop-app/internal/devenv/environment_control.h"
#include "testing/call_log.h"

namespace larkspindle::testing {

// A developer environment whose state the test sets: it keeps the settings
// it was asked to ensure, stops its tunnel when asked, and writes each
// action to the log, when there is one.
class FakeEnvironmentControl final : public devenv::EnvironmentControl {
 public:
  explicit FakeEnvironmentControl(std::shared_ptr<CallLog> log = nullptr)
      : log_(std::move(log)) {}

  bool EnvironmentRunning() override { return running.load(); }
  void EnsureFromSavedSettings(const settings::DeveloperEnvironmentSettings& saved) override {
    Note("ensure developer");
    std::lock_guard lock(mu);
    ensured.push_back(saved);
  }
  devenv::DeveloperEnvironmentSnapshot StopDeveloperEnvironment() override {
    Note("stop developer");
    return {};
  }
  tunnel::Status DeveloperTunnelStatus() override {
    std::lock_guard lock(mu);
    return tunnel;
  }
  void StopDeveloperTunnel() override {
    Note("stop dev tunnel");
    std::lock_guard lock(mu);
    tunnel.running = false;
  }

  std::atomic<bool> running{false};
  std::mutex mu;
  // Under mu.
  tunnel::Status tunnel;
  std::vector<settings::DeveloperEnvironmentSettings> ensured;

 private:
  void Note(const char* what) {
    if (log_) log_->Record(what);
  }

  const std::shared_ptr<CallLog> log_;
};

}  // namespace larkspindle::testing
