#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace larkspindle::testing {

// What a scripted fake or a small test script may run: shell utilities, none
// of which the program itself looks for.
std::vector<std::string> ScriptTools();

// What a window test wraps the program in: a virtual display, a session bus
// and a keyring of its own.
std::vector<std::string> WindowTools();

// The whole PATH of a test, or of a child it starts: a fresh directory of
// links to named system programs, plus the scripted fakes the test writes
// into it, and nothing else. The users of this program have adb,
// cloudflared and go installed, and often a second copy of the program: none
// of those can answer from here unless the test puts a fake in. System
// programs are taken from /usr/bin, /bin, /usr/sbin and /sbin only, never
// from the caller's PATH or /usr/local.
class ToolDir {
 public:
  // Links ScriptTools() and every name in tools; a name in tools that the
  // system lacks is a test failure.
  explicit ToolDir(const std::vector<std::string>& tools = {});
  // Writes the fake program name (a /bin/sh script, see WriteScript) in
  // place of whatever the directory holds under that name; returns its path.
  std::string Add(const std::string& name, const std::string& body) const;
  // Links the system program name; false (and a test failure) when the
  // system has none.
  bool Link(const std::string& name) const;
  const std::string& path() const { return dir_.path(); }

 private:
  bool LinkIfPresent(const std::string& name) const;
  TempDir dir_;
};

}  // namespace larkspindle::testing
