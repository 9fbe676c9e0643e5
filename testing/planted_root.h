#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace larkspindle::testing {

// A directory as /tmp is (sticky, writable by everyone) in which someone has
// planted an application root: the project marker and whatever executables
// Plant adds under its bundled/. The working directory is a private
// directory inside it for the life of the object, as when the program is
// started from a scratch directory under /tmp.
class PlantedRoot {
 public:
  PlantedRoot();
  // The planted root (holding the marker).
  const std::string& dir() const { return dir_; }
  // An executable script at dir()/bundled/<rel>; returns its path.
  std::string Plant(const std::string& rel) const;
  // Fails the test when the locator (built for the application root found
  // now) has this root as its own, any candidate in it, or finds planted.
  template <class Locator>
  void ExpectPassedOverBy(const Locator& locator, const std::string& planted) const {
    EXPECT_NE(locator.app_root(), dir_);
    for (const auto& c : locator.Candidates()) EXPECT_NE(c.path.rfind(dir_ + "/", 0), 0u) << c.path;
    auto found = locator.Resolve();
    if (found.ok()) {
      EXPECT_NE(found.value.path, planted);
    }
  }

 private:
  TempDir tmp_;
  std::string dir_;
  std::unique_ptr<ScopedChdir> cwd_;
};

}  // namespace larkspindle::testing
