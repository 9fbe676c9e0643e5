/*
 * Holds the shell and process contexts behind one mutex, so bound calls can read them while
 * start-up, page-loaded and shut-down change them.
 */
#include "desktop-app/internal/lifecycle/host.h"

namespace larkspindle::lifecycle {

base::ContextPtr ProgramHost::ProcessContext() const {
  std::lock_guard lock(mu_);
  // Before MakeProcessContext this is a fresh background context, which shut-down cannot cancel.
  return process_ctx_ ? process_ctx_ : base::Context::Background();
}

shell::RuntimePtr ProgramHost::ShellContext() const {
  std::lock_guard lock(mu_);
  return shell_;
}

void ProgramHost::KeepShell(const shell::RuntimePtr& ctx) {
  std::lock_guard lock(mu_);
  shell_ = ctx;
}

base::ContextPtr ProgramHost::MakeProcessContext() {
  std::lock_guard lock(mu_);
  // The parent is fixed now; a later KeepShell does not move the process context under the newer
  // shell.
  base::ContextPtr parent = shell_ ? shell_->Context() : base::Context::Background();
  auto [process_ctx, cancel] = base::Context::WithCancel(parent);
  process_ctx_ = process_ctx;
  process_cancel_ = cancel;
  return process_ctx;
}

void ProgramHost::CancelProcessContext() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // The cancel is copied under the lock and called outside it, so whatever cancelling runs can
    // call back into the host without waiting on mu_.
    cancel = process_cancel_;
  }
  if (cancel) cancel();
}

}  // namespace larkspindle::lifecycle
