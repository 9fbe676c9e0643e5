#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/trusted_dir.h"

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

// The helper's executable: its path, and the file itself when it was found
// in a checked directory (it is then run from that descriptor).
struct Program {
  Program() = default;
  Program(std::string p) : path(std::move(p)) {}  // NOLINT: a path alone is a program by path
  Program(const char* p) : path(p) {}             // NOLINT
  Program(std::string p, std::shared_ptr<base::OwnedFd> f) : path(std::move(p)), file(std::move(f)) {}
  std::string path;
  std::shared_ptr<base::OwnedFd> file;
};

// Finds the helper's executable.
using Locator = std::function<base::Result<Program>()>;
// Starts the helper with args, handing it token on its standard input.
using Starter = std::function<base::Result<std::shared_ptr<Process>>(
    const Program& program, const std::string& token, const std::vector<std::string>& args)>;
// Gives the credential; empty when there is none to give.
using TokenSource = std::function<base::Result<std::string>()>;

}  // namespace larkspindle::widget
