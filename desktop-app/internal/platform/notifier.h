#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::platform {

// One desktop notification: a short summary line and a body.
struct Notification {
  std::string summary;
  std::string body;
  // An icon name of the icon theme.
  std::string icon = "larkspindle-desktop";
  // 0 low, 1 normal, 2 critical (the freedesktop urgency levels).
  int urgency = 1;

  bool operator==(const Notification&) const = default;
};

// Shows desktop notifications. Notify may block for a moment (it waits for
// the notification server's answer, never longer than a few seconds); call
// it from a task, not from the main loop. Safe from any thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // An error when no notification server took it.
  virtual base::Error Notify(const Notification& notification) = 0;
};

// org.freedesktop.Notifications on the session bus.
class DesktopNotifier final : public Notifier {
 public:
  // app_name: how the server names the sender; desktop_entry: the desktop
  // file id (without ".desktop") the server may take the icon and name from.
  explicit DesktopNotifier(std::string app_name = "LarkSpindle", std::string desktop_entry = "larkspindle-desktop");
  base::Error Notify(const Notification& notification) override;

 private:
  const std::string app_name_;
  const std::string desktop_entry_;
};

// Keeps what it was given, for tests.
class FakeNotifier final : public Notifier {
 public:
  base::Error Notify(const Notification& notification) override;
  std::vector<Notification> Shown() const;
  // Every later Notify fails with err (an empty error clears).
  void Fail(base::Error err);

 private:
  mutable std::mutex mu_;
  std::vector<Notification> shown_;
  base::Error fail_;
};

}  // namespace larkspindle::platform
