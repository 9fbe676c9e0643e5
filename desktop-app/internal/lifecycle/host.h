#pragma once

#include <mutex>

#include "desktop-app/internal/shell/shell.h"
#include "internal/base/context.h"

namespace larkspindle::lifecycle {

// What a component asks of the running program rather than of a neighbour:
// the context its children run under and the shell it talks to the page
// through.
class Host {
 public:
  virtual ~Host() = default;
  // The process context once start-up has made it, else a background
  // context. Every child process that must end with the program starts under it.
  virtual base::ContextPtr ProcessContext() const = 0;
  // The shell context given to start-up or page-loaded; null before.
  virtual shell::RuntimePtr ShellContext() const = 0;
};

// The program's host: start-up keeps the shell context and makes the process
// context under it, page-loaded keeps the newer shell context, shut-down
// cancels the process context. Both may be read while bound calls run.
class ProgramHost final : public Host {
 public:
  base::ContextPtr ProcessContext() const override;
  shell::RuntimePtr ShellContext() const override;

  // Keeps ctx (may be null) as the shell context.
  void KeepShell(const shell::RuntimePtr& ctx);
  // Makes the process context under the shell context (the background
  // without one) and keeps it; that context.
  base::ContextPtr MakeProcessContext();
  // Cancels the process context, when one was made.
  void CancelProcessContext();

 private:
  mutable std::mutex mu_;
  shell::RuntimePtr shell_;
  base::ContextPtr process_ctx_;
  base::CancelFunc process_cancel_;
};

}  // namespace larkspindle::lifecycle
