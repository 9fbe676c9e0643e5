#pragma once

#include <utility>

#include "desktop-app/internal/lifecycle/host.h"

namespace larkspindle::testing {

// A host whose contexts the test chooses: the process context (the
// background one unless given) and the shell context (none unless given).
class FakeHost final : public lifecycle::Host {
 public:
  explicit FakeHost(base::ContextPtr process_ctx = base::Context::Background(), shell::RuntimePtr shell = nullptr)
      : process_ctx_(std::move(process_ctx)), shell_(std::move(shell)) {}

  base::ContextPtr ProcessContext() const override { return process_ctx_; }
  shell::RuntimePtr ShellContext() const override { return shell_; }

 private:
  const base::ContextPtr process_ctx_;
  const shell::RuntimePtr shell_;
};

}  // namespace larkspindle::testing
