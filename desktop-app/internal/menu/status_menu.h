#pragma once

#include <mutex>

#include "desktop-app/internal/menu/model.h"

namespace larkspindle::menu {

// The icons of the status item, by their icon names: a symbolic one until
// the first refresh, then one coloured by the local service's state (ended
// with an error: the error one).
inline constexpr const char* kStatusIconChecking = "larkspindle-status-symbolic";
inline constexpr const char* kStatusIconRunning = "larkspindle-status-running";
inline constexpr const char* kStatusIconStopped = "larkspindle-status-stopped";
inline constexpr const char* kStatusIconError = "larkspindle-status-error";

// The three things the status item's rows show, and whether the local
// service's last run ended with an error.
struct StatusFlags {
  bool backend_running = false;
  bool developer_running = false;
  bool developer_tunnel_up = false;
  bool backend_failed = false;

  bool operator==(const StatusFlags&) const = default;
};

// The status item's menu as it stands: "检查中" rows and every start and stop
// item enabled until the first refresh after the install; a refresh before
// the install changes nothing. Safe from any thread.
class StatusMenu {
 public:
  // True only the first time: a second install adds nothing.
  bool Install();
  // False (and nothing changed) before the install.
  bool Refresh(const StatusFlags& flags);
  bool installed() const;
  // The menu as a native form would show it.
  Menu Current() const;

 private:
  mutable std::mutex mu_;
  bool installed_ = false;
  bool refreshed_ = false;
  StatusFlags flags_;
};

}  // namespace larkspindle::menu
