#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop-app/internal/menu/model.h"
#include "desktop-app/internal/platform/menu_bar.h"
#include "desktop-app/internal/platform/single_instance.h"
#include "desktop-app/internal/platform/status_item.h"
#include "desktop-app/internal/preferences/switches.h"
#include "desktop-app/internal/shell/shell.h"
#include "desktop-app/internal/shellmenu/controller.h"
#include "desktop-app/internal/platform/face/deferred.h"
#include "internal/base/error.h"

namespace larkspindle::window {

// What the window needs of the program it shows.
struct Program {
  // The application menu (the window's menu bar) and the status item.
  std::shared_ptr<shellmenu::Controller> menus;
  // "关闭窗口后最小化到托盘": on, closing hides the window; off, it quits.
  std::shared_ptr<const preferences::LiveSwitches> switches;
  // The window went to the tray; called on a task of its own.
  std::function<void()> closed_to_tray;
  // Shown by the about item.
  std::string version;
};

// The program's face: a window of its own with the status item, or (without
// one) the system browser or only the launch line. A later launch of the
// program brings it up. With a window, the window and the status item are
// made on the calling thread while the shell and start-up already run; until
// they exist, what is asked of them waits in their stand-ins.
class Face : public std::enable_shared_from_this<Face> {
 public:
  // windowed: a window and a status item (the browser when no window can be
  // made); start_hidden: the window is made without showing it.
  static std::shared_ptr<Face> New(bool windowed, bool start_hidden);

  // One instance per user and configuration directory: a later launch hands
  // over to the running one (which shows itself) and ends, unless hand_over
  // is false. Without a session bus every launch runs on its own. True when
  // this launch handed over (the caller ends; no file has been touched).
  bool HandOverToRunningInstance(bool hand_over);

  bool windowed() const { return window_ != nullptr; }
  // The status item's stand-in; null without a window.
  std::shared_ptr<platform::StatusItem> status_item() const { return status_item_; }
  // Brings the face to the user, as a later launch does.
  void BringUp() { Show({}); }
  // The window's menu bar (its stand-in); null without a window.
  std::shared_ptr<platform::MenuBar> menu_bar() const { return window_; }
  // Whether the window has the focus.
  bool focused() const { return focused_->load(); }

  // Builds the shell from options, with the face's own window options,
  // launch pages, launch line, theme and maximise toggle, and runs it; the
  // start-up and page-loaded steps get the shell as the face sees it. With a
  // window, the shell runs beside the main loop, which has this thread.
  // Returns once the shell has shut down; the error of a shell that could
  // not start.
  base::Error Run(shell::Options options, Program program);

 private:
  struct StartupDone;
  Face(bool windowed, bool start_hidden);

  // The shell as the lifecycle steps see it.
  shell::RuntimePtr Runtime(const shell::RuntimePtr& ctx) const;
  // Makes the window beside the running shell and runs the main loop until
  // the shell is done.
  base::Error RunWindow(const std::shared_ptr<shell::Shell>& shell, Program program);
  void SetShow(std::function<void(const platform::Activation&)> show);
  void Show(const platform::Activation& activation);

  const bool start_hidden_;
  std::shared_ptr<DeferredWindow> window_;
  std::shared_ptr<DeferredStatusItem> status_item_;
  const std::shared_ptr<std::atomic<bool>> focused_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<StartupDone> startup_done_;
  std::shared_ptr<platform::SingleInstance> instance_;
  // Set before the shell runs.
  shell::RuntimePtr runtime_;

  // Where a later launch's hand-over (and BringUp) goes: nowhere until the
  // face exists (the starting program shows itself anyway), then to it.
  std::mutex show_mu_;
  std::function<void(const platform::Activation&)> show_;
};

}  // namespace larkspindle::window
