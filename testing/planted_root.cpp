/*
 * Builds the planted root in a TempDir, keeps its private work/ as the working directory, and
 * writes planted scripts under shared/bundled.
 */
#include "testing/planted_root.h"

#include <sys/stat.h>

#include <filesystem>

namespace larkspindle::testing {

namespace fs = std::filesystem;

PlantedRoot::PlantedRoot() : dir_(tmp_.Join("shared")) {
  fs::create_directories(dir_ + "/work");
  tmp_.WriteFile("shared/larkspindle-desktop.json", "{}\n", 0644);
  EXPECT_EQ(::chmod((dir_ + "/work").c_str(), 0700), 0);
  // Sticky and writable by everyone, as /tmp is; this is set last, after the marker and work/
  // exist.
  EXPECT_EQ(::chmod(dir_.c_str(), 01777), 0);
  cwd_ = std::make_unique<ScopedChdir>(dir_ + "/work");
  EXPECT_TRUE(cwd_->ok());
}

std::string PlantedRoot::Plant(const std::string& rel) const {
  return tmp_.WriteFile("shared/bundled/" + rel, "#!/bin/sh\nexit 0\n", 0755);
}

}  // namespace larkspindle::testing
