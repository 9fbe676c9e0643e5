/*
 * Implements scoped test helpers: a temporary directory removed on destruction, and guards for
 * HOME with the XDG variables, the working directory, or one environment variable. Each guard
 * saves the prior value in its constructor and restores it in its destructor.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace larkspindle::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl becomes the created path; an empty
  // TMPDIR counts as unset.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ls-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& rel) const { return path_ + "/" + rel; }

std::string TempDir::WriteFile(const std::string& rel, const std::string& content, int mode) const {
  std::string p = Join(rel);
  fs::create_directories(fs::path(p).parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

TempHome::TempHome() {
  const char* old = std::getenv("HOME");
  had_home_ = old != nullptr;
  if (old) old_home_ = old;
  ::setenv("HOME", dir_.path().c_str(), 1);
  // Only variables that were set are saved, so the destructor sets back exactly those and leaves
  // the others unset.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    if (const char* v = std::getenv(name)) {
      old_xdg_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : old_xdg_) ::setenv(name.c_str(), value.c_str(), 1);
  if (had_home_) {
    ::setenv("HOME", old_home_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  char buf[4096];
  // When getcwd fails, old_ stays empty and the destructor does not change the directory back.
  if (::getcwd(buf, sizeof buf)) old_ = buf;
  ok_ = ::chdir(dir.c_str()) == 0;
}

ScopedChdir::~ScopedChdir() {
  if (!old_.empty()) (void)::chdir(old_.c_str());
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), active_(true) {
  const char* old = std::getenv(name_.c_str());
  had_ = old != nullptr;
  if (old) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv ScopedEnv::Unset(std::string name) {
  ScopedEnv e;
  e.name_ = std::move(name);
  e.active_ = true;
  const char* old = std::getenv(e.name_.c_str());
  e.had_ = old != nullptr;
  if (old) e.old_ = old;
  ::unsetenv(e.name_.c_str());
  return e;
}

ScopedEnv::ScopedEnv(ScopedEnv&& o) noexcept
    : name_(std::move(o.name_)), had_(o.had_), old_(std::move(o.old_)), active_(o.active_) {
  // The moved-from object is deactivated, so only one destructor restores the variable.
  o.active_ = false;
}

ScopedEnv::~ScopedEnv() {
  if (!active_) return;
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace larkspindle::testing
