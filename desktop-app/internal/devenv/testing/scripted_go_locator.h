#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "desktop-app/internal/devenv/workspace.h"
#include "internal/base/error.h"

namespace larkspindle::testing {

// Answers each lookup of the go command with the path or error it was last
// given.
class ScriptedGoLocator final : public devenv::GoLocator {
 public:
  explicit ScriptedGoLocator(base::Result<std::string> answer) : answer_(std::move(answer)) {}

  void Answer(base::Result<std::string> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  base::Result<std::string> FindGo() override {
    std::lock_guard lock(mu_);
    return answer_;
  }

 private:
  std::mutex mu_;
  base::Result<std::string> answer_;
};

}  // namespace larkspindle::testing
