#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "desktop-app/internal/localservice/service_control.h"
#include "testing/call_log.h"

namespace larkspindle::testing {

// A service whose state the test sets; its starts and stops change nothing
// and are written to the log, when there is one.
class FakeServiceControl final : public localservice::ServiceControl {
 public:
  explicit FakeServiceControl(std::shared_ptr<CallLog> log = nullptr) : log_(std::move(log)) {}

  bool ServiceRunning() override { return running.load(); }
  bool ServiceFailed() override { return failed.load(); }
  backend::DesktopStatus StartBackend() override { return Note("start backend"); }
  backend::DesktopStatus StopBackend() override { return Note("stop backend"); }

  std::atomic<bool> running{false};
  std::atomic<bool> failed{false};

 private:
  backend::DesktopStatus Note(const char* what) {
    if (log_) log_->Record(what);
    return {};
  }

  const std::shared_ptr<CallLog> log_;
};

}  // namespace larkspindle::testing
