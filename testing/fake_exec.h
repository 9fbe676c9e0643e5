#pragma once

#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/tool_dir.h"

namespace larkspindle::testing {

// Writes dir/name as an executable /bin/sh script running body and returns its
// path. A body that starts with "#!" is written as it is. A link at that
// place is an error, never written through. A program found in a checked
// root is run from its descriptor, where a script's $0 is /dev/fd/N: each
// $(dirname "$0") in body is written as dir itself (inside the double quotes
// that surround it there).
std::string WriteScript(const std::string& dir, const std::string& name, const std::string& body);

// A ToolDir that is the whole PATH of the test (and so of the children it
// starts) for the life of the object: the fake programs the test adds, the
// script tools and the named system programs, nothing else. PATH is
// restored afterwards.
class FakeBinDir {
 public:
  explicit FakeBinDir(const std::vector<std::string>& system_tools = {});
  // Writes the fake program name (a /bin/sh script) and returns its path.
  std::string Add(const std::string& name, const std::string& body) const { return tools_.Add(name, body); }
  const std::string& path() const { return tools_.path(); }

 private:
  ToolDir tools_;
  ScopedEnv path_env_;
};

}  // namespace larkspindle::testing
