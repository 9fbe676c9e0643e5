#pragma once

// Test support around the program's lifecycle: a recorder of the steps an
// App reports and a stand-in for the shell's context.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop-app/app.h"

namespace larkspindle::desktop::testsupport {

// Records the lifecycle steps an App reports, from whatever thread runs them.
class StepLog {
 public:
  StepObserver Observer() {
    return [this](std::string_view step) {
      std::lock_guard lock(mu_);
      steps_.emplace_back(step);
    };
  }
  std::vector<std::string> Steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

// A shell context for the lifecycle calls without a running shell: events
// go nowhere, no dialog opens.
class NoShell final : public shell::Runtime {
 public:
  NoShell() : ctx_(base::Context::WithCancel(base::Context::Background())) {}
  base::ContextPtr Context() const override { return ctx_.first; }
  void EmitEvent(const std::string&, const base::Json&) override {}
  base::Result<std::string> OpenDirectoryDialog(const platform::DirectoryDialogOptions&) override { return {}; }
  void Show() override {}
  void Quit() override {}
  // Ends the shell's context, and with it the process context.
  void End() { ctx_.second(); }

 private:
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
};

}  // namespace larkspindle::desktop::testsupport
