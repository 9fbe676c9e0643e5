#pragma once

#include <string>
#include <vector>

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "internal/base/error.h"

// What the page and the program share, written from the program itself: the
// table of bound methods, the page's type declarations of those methods and
// their records, and the constants both sides use. The files are committed;
// a test fails when they differ from what this writes.
namespace larkspindle::apigen {

// The command that writes the files into the checkout.
inline constexpr const char* kRegenerateCommand = "scripts/build larkspindle-apigen && build/bin/larkspindle-apigen --write";

struct GeneratedFile {
  std::string path;  // relative to the checkout
  std::string text;
};

// desktop-app/bound_methods.json: one line per method, by name.
std::string MethodTable(const std::vector<lifecycle::MethodSignature>& methods);

// src/services/api.d.ts: one interface per record the methods carry (in a
// namespace per Go package), the Api of the methods, and the declarations of
// what services/api.js exports. Fails when two different records share a
// Go type name.
base::Result<std::string> TypeDeclarations(const std::vector<lifecycle::MethodShape>& methods);

// src/services/shared.generated.js: the constants the page shares with the
// program.
std::string SharedConstants();

// The three files, from the program's own components bound into a registry
// that only records them.
base::Result<std::vector<GeneratedFile>> GenerateFiles();

}  // namespace larkspindle::apigen
