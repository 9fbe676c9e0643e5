#include "desktop-app/internal/adb/binary_locator.h"

#include <cstdlib>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace larkspindle::adb {

namespace {

// A directory named by the environment, as it is, or "" when unset or blank:
// a blank value must not turn into a path relative to the working directory.
std::string EnvDir(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || base::IsBlank(v) ? std::string() : std::string(v);
}

std::string UnderDir(const std::string& dir, std::initializer_list<std::string_view> rest) {
  if (dir.empty()) return {};
  std::vector<std::string> parts{dir};
  for (auto p : rest) parts.emplace_back(p);
  return base::JoinPath(parts);
}

}  // namespace

std::vector<ResolvedBinary> BinaryLocator::Candidates() const {
  std::vector<ResolvedBinary> out;
  for (const std::string& root : settings::RuntimeResourceRoots(app_root_)) {
    out.push_back({base::JoinPath({base::BaseName(root), "platform-tools", kPlatformDir}),
                   base::JoinPath({root, "platform-tools", kPlatformDir, "adb"})});
  }
  out.push_back({"ANDROID_HOME/platform-tools", UnderDir(EnvDir("ANDROID_HOME"), {"platform-tools", "adb"})});
  out.push_back({"ANDROID_SDK_ROOT/platform-tools", UnderDir(EnvDir("ANDROID_SDK_ROOT"), {"platform-tools", "adb"})});
  out.push_back(
      {"macOS Android SDK default", UnderDir(EnvDir("HOME"), {"Library", "Android", "sdk", "platform-tools", "adb"})});
  return out;
}

base::Result<ResolvedBinary> BinaryLocator::Resolve() const {
  for (const ResolvedBinary& c : Candidates()) {
    if (c.path.empty()) continue;
    if (base::FileExistsNotDir(c.path)) return c;
  }
  if (!use_path_ || use_path_()) {
    auto found = base::LookPath("adb");
    if (found.ok()) return ResolvedBinary{"system PATH", found.value};
  }
  return base::Error::New("adb not found");
}

BinaryLocator NewBinaryLocator(std::string app_root, std::function<bool()> use_path) {
  return BinaryLocator(std::move(app_root), std::move(use_path));
}

}  // namespace larkspindle::adb
