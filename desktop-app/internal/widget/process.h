#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::widget {

// A started helper.
class Process {
 public:
  virtual ~Process() = default;
  // Ends the helper (SIGKILL).
  virtual base::Error Kill() = 0;
  // Blocks until the helper has exited, however it ended.
  virtual base::Error Wait() = 0;
  // Whether the helper said that it runs without a window (no display).
  virtual bool Headless() const { return false; }
};

// Finds the helper's executable.
using Locator = std::function<base::Result<std::string>()>;
// Starts the helper at path with args, handing it token on its standard input.
using Starter = std::function<base::Result<std::shared_ptr<Process>>(
    const std::string& path, const std::string& token, const std::vector<std::string>& args)>;
// Gives the credential; empty when there is none to give.
using TokenSource = std::function<base::Result<std::string>()>;

}  // namespace larkspindle::widget
