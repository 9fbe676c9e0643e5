#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"

namespace larkspindle::platform {

// Shows a folder or file to the user in the desktop's file viewer and tells
// whether that worked.
class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  virtual base::Error Open(const std::string& path) = 0;
};

// xdg-open found on PATH, given the path made absolute (a relative one is
// joined to the working directory), so that no path can reach it as an
// option or be taken for a web address. It is waited for: a start failure or
// an exit other than 0 is an error. On a desktop xdg-open does not know, it
// runs the handler itself until that exits; still running after `settle` it
// counts as opened and is left running.
class XdgFolderOpener final : public FolderOpener {
 public:
  explicit XdgFolderOpener(std::chrono::milliseconds settle = std::chrono::seconds(5)) : settle_(settle) {}
  base::Error Open(const std::string& path) override;

 private:
  std::chrono::milliseconds settle_;
};

}  // namespace larkspindle::platform
