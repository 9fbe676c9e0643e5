#pragma once

#include <string>

#include "testing/temp_dir.h"

namespace larkspindle::testing {

// Writes dir/name as an executable /bin/sh script running body and returns its
// path. A body that starts with "#!" is written as it is.
std::string WriteScript(const std::string& dir, const std::string& name, const std::string& body);

// A directory in front of PATH for the life of the object, holding fake
// programs; PATH is restored afterwards.
class FakeBinDir {
 public:
  FakeBinDir();
  // Writes the fake program name (a /bin/sh script) and returns its path.
  std::string Add(const std::string& name, const std::string& body) const;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv path_env_;
};

}  // namespace larkspindle::testing
