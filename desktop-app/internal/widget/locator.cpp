#include "desktop-app/internal/widget/locator.h"

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace larkspindle::widget {

const base::Error ErrHelperNotFound = base::Error::New("LarkSpindle 悬浮球辅助程序未找到");

namespace {
constexpr const char* kPlatform = "darwin-arm64";
}  // namespace

std::vector<std::string> HelperCandidates(const std::string& app_root, const std::string& exe_path,
                                          const std::string& platform) {
  std::vector<std::string> out;
  if (!exe_path.empty()) {
    out.push_back(base::JoinPath({base::DirName(exe_path), "..", "Library", "Helpers", kHelperApp, "Contents", "MacOS",
                                  kHelperExecutable}));
  }
  for (const std::string& root : settings::internal::BundledResourceRootsFrom(app_root, exe_path)) {
    out.push_back(base::JoinPath({root, "widget", platform, kHelperExecutable}));
    out.push_back(base::JoinPath({root, kHelperExecutable}));
    out.push_back(base::JoinPath({root, kHelperApp, "Contents", "MacOS", kHelperExecutable}));
  }
  if (!app_root.empty()) {
    out.push_back(base::JoinPath({app_root, "widget", "build", "bin", kHelperApp, "Contents", "MacOS",
                                  kHelperExecutable}));
    out.push_back(base::JoinPath({app_root, "widget", "build", "bin", kHelperExecutable}));
    // A checkout: the build puts every program into build/bin.
    out.push_back(base::JoinPath({app_root, "..", "build", "bin", kHelperExecutable}));
  }
  // An install tree: the programs lie side by side.
  if (!exe_path.empty()) out.push_back(base::JoinPath({base::DirName(exe_path), kHelperExecutable}));
  return out;
}

base::Result<std::string> ResolveHelper(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    if (base::FileExistsNotDir(path)) return path;
  }
  return ErrHelperNotFound;
}

Locator DefaultLocator(std::string app_root) {
  return [app_root = std::move(app_root)]() -> base::Result<std::string> {
    return ResolveHelper(HelperCandidates(app_root, settings::internal::ExecutablePath(), kPlatform));
  };
}

}  // namespace larkspindle::widget
