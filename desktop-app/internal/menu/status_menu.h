#pragma once

#include <mutex>

#include "desktop-app/internal/menu/model.h"

namespace larkspindle::menu {

// The three things the status item's rows show.
struct StatusFlags {
  bool backend_running = false;
  bool developer_running = false;
  bool developer_tunnel_up = false;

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
