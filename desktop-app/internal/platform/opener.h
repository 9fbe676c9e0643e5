#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop-app/internal/platform/folder_opener.h"
#include "internal/base/error.h"

namespace larkspindle::platform {

// Opens a URL, a folder or a file with whatever the desktop associates with
// it: the system browser for a URL, the file manager for a folder.
class Opener {
 public:
  virtual ~Opener() = default;
  // Returns once the opening program has been started; it is not waited for.
  virtual base::Error Open(const std::string& target) = 0;
};

// The desktop's own opener found on PATH: "open" on macOS, "xdg-open"
// elsewhere. Started detached with no input or output; a missing program is
// the lookup's error.
class SystemOpener final : public Opener {
 public:
  base::Error Open(const std::string& target) override;
  // "open" or "xdg-open".
  static const char* ProgramName();
};

// Records every target; answers with the error set by FailWith. Stands in
// for either kind of opener.
class FakeOpener final : public Opener, public FolderOpener {
 public:
  base::Error Open(const std::string& target) override;
  void FailWith(base::Error err);
  std::vector<std::string> Opened() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  base::Error fail_;
};

}  // namespace larkspindle::platform
