/*
 * Loads a shared library with dlopen and looks up its symbols with dlsym; Open returns a
 * SharedLibrary only when loading succeeds, and Resolve in the header reaches dlsym through
 * Address.
 */
#include "internal/base/shared_library.h"

#include <dlfcn.h>

namespace larkspindle::base {

Result<SharedLibrary> SharedLibrary::Open(const std::string& soname) {
  // RTLD_NOW binds every symbol at load time so a mismatch fails here; RTLD_LOCAL keeps the
  // library's symbols from resolving references in libraries loaded later.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // dlerror can return null, hence the fallback text; the soname leads the message so the caller
    // can see which library failed.
    return Error::New("cannot load " + soname + ": " + (why ? why : "unknown error"));
  }
  SharedLibrary lib;
  lib.soname_ = soname;
  lib.handle_ = handle;
  return lib;
}

// A default-constructed object has a null handle, and every lookup on it then finds nothing.
void* SharedLibrary::Address(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace larkspindle::base
