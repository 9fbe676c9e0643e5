#pragma once

// A system library opened the first time it is needed instead of at start.
// Loading a library such as libcurl maps and relocates it and every library
// it pulls in (TLS, Kerberos, LDAP, ...), which costs milliseconds before
// main; a program that needs it only for its first download should not pay
// that before its first window or its first child. The handle is kept for
// the life of the process.

#include <string>

#include "internal/base/error.h"

namespace larkspindle::base {

class SharedLibrary {
 public:
  // Opens the library by its soname (for example "libcurl.so.4"), binding
  // every symbol now so that a library that does not fit fails here.
  static Result<SharedLibrary> Open(const std::string& soname);

  // Sets `fn` to the library's function `name`, typed as the declaration of
  // the same name in the library's header.
  template <typename Fn>
  Error Resolve(const char* name, Fn*& fn) const {
    void* address = Address(name);
    if (address == nullptr) return Error::New(soname_ + ": no symbol " + name);
    fn = reinterpret_cast<Fn*>(address);
    return {};
  }

  const std::string& soname() const { return soname_; }

 private:
  void* Address(const char* name) const;

  std::string soname_;
  void* handle_ = nullptr;
};

}  // namespace larkspindle::base
