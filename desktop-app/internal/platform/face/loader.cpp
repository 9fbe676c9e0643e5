#include "desktop-app/internal/platform/face/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace larkspindle::window {

namespace {

std::string OwnDir() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  return base::DirName(std::string(self, static_cast<size_t>(n)));
}

// Beside the program (build/bin), else in lib/larkspindle of its install tree.
std::string ModulePath(const std::string& dir) {
  if (!dir.empty()) return base::JoinPath({dir, kModuleFileName});
  const std::string own = OwnDir();
  const std::string beside = base::JoinPath({own, kModuleFileName});
  const std::string tree = base::JoinPath({own, "..", "lib", "larkspindle", kModuleFileName});
  return base::FileExistsNotDir(beside) || !base::FileExistsNotDir(tree) ? beside : tree;
}

}  // namespace

base::Result<const Module*> LoadModule(const std::string& dir) {
  const std::string path = ModulePath(dir);
  // Its own copies of our packages stay its own (RTLD_LOCAL); everything is
  // bound now, so a module that does not fit fails here and not later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Error::New(why ? why : "cannot load " + path);
  }
  auto entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, kModuleEntry));
  if (entry == nullptr) return base::Error::New(path + ": no " + kModuleEntry);
  const Module* module = entry();
  if (module == nullptr) return base::Error::New(path + ": no module");
  return module;
}

}  // namespace larkspindle::window
