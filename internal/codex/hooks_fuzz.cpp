// hooks.json is the user's file, merged into: whatever it holds, the merge
// either refuses it or leaves both entries installed, and a second merge
// changes nothing.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/files.h"
#include "internal/codex/hooks.h"
#include "testing/fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  const std::string codex = testing::FuzzHome() + "/codex";
  std::filesystem::remove_all(codex);
  std::filesystem::create_directories(codex);
  const std::string path = codex + "/hooks.json";
  if (base::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size), 0600)) std::abort();
  auto installed = codex::InstallLarkSpindleHooks("/opt/larkspindle/bin/larkspindle");
  if (!installed.ok()) return 0;
  auto after = base::ReadFile(path);
  auto second = codex::InstallLarkSpindleHooks("/opt/larkspindle/bin/larkspindle");
  auto again = base::ReadFile(path);
  if (!second.ok() || !after.ok() || !again.ok() || after.value != again.value) std::abort();
  auto status = codex::InspectLarkSpindleHooks("/opt/larkspindle/bin/larkspindle");
  if (!status.ok()) std::abort();
  return 0;
}
