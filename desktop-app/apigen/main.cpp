// larkspindle-apigen: writes the files the page shares with the program (the
// table of bound methods, the page's type declarations, the shared
// constants) from the program's own registration and records.
//
//   larkspindle-apigen --write     into the checkout this program was built from
//   larkspindle-apigen --out DIR   under DIR, at the same relative paths

#include <iostream>
#include <string>
#include <string_view>

#include "desktop-app/apigen/generate.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace {

constexpr const char* kUsage = "usage: larkspindle-apigen --write | --out DIR\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace larkspindle;
  std::string root;
  if (argc == 2 && std::string_view(argv[1]) == "--write") {
    root = LS_SOURCE_DIR;
  } else if (argc == 3 && std::string_view(argv[1]) == "--out") {
    root = argv[2];
  } else {
    std::cerr << kUsage;
    return 2;
  }
  auto files = apigen::GenerateFiles();
  if (!files.ok()) {
    std::cerr << "larkspindle-apigen: " << files.err.message() << "\n";
    return 1;
  }
  for (const auto& file : files.value) {
    const std::string path = base::JoinPath({root, file.path});
    base::AtomicWriteOptions options;
    options.mode = 0644;
    options.create_dir = true;
    if (base::Error err = base::WriteFileAtomic(path, file.text, options)) {
      std::cerr << "larkspindle-apigen: " << path << ": " << err.message() << "\n";
      return 1;
    }
    std::cout << path << "\n";
  }
  return 0;
}
