#pragma once

#include <string>
#include <utility>
#include <vector>

namespace larkspindle::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with rel.
  std::string Join(const std::string& rel) const;
  // Writes a file (parents created), returns its path.
  std::string WriteFile(const std::string& rel, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// Points HOME at a fresh temporary directory for the life of the object and
// restores the previous value afterwards. The XDG base directory variables
// are unset meanwhile (and restored), so that the program's directories are
// their defaults under that HOME.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }
  std::string WriteFile(const std::string& rel, const std::string& content, int mode = 0644) const {
    return dir_.WriteFile(rel, content, mode);
  }

 private:
  TempDir dir_;
  bool had_home_ = false;
  std::string old_home_;
  std::vector<std::pair<std::string, std::string>> old_xdg_;
};

// Changes the working directory for the life of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

// Sets (or, with unset, removes) an environment variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  static ScopedEnv Unset(std::string name);
  ~ScopedEnv();
  ScopedEnv(ScopedEnv&&) noexcept;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  ScopedEnv() = default;
  std::string name_;
  bool had_ = false;
  std::string old_;
  bool active_ = false;
};

}  // namespace larkspindle::testing
