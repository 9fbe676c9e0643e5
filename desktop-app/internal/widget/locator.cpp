/*
 * Lists where the widget helper may lie and opens the first place that holds a regular file, below
 * directories that settings::Roots has checked. The candidate order is the directory beside the
 * executable, then, in each bundled root, the platform subdirectory before the flat name.
 * DefaultLocator opens the roots once and returns a callable that resolves the helper afresh on
 * each call.
 */
#include "desktop-app/internal/widget/locator.h"

#include "desktop-app/internal/settings/platform.h"
#include "internal/base/paths.h"

namespace larkspindle::widget {

const base::Error ErrHelperNotFound = base::Error::New("LarkSpindle 悬浮球辅助程序未找到");

std::vector<settings::Candidate> HelperCandidates(const settings::Roots& roots, const std::string& platform) {
  std::vector<settings::Candidate> out;
  const settings::ResourceRoot exe = roots.ExeDir();
  // An empty executable directory contributes no candidate.
  if (!exe.path.empty()) out.push_back(exe.At(kHelperExecutable, kHelperExecutable));
  for (const settings::ResourceRoot& root : roots.Bundled()) {
    out.push_back(root.At(base::JoinPath({"widget", platform, kHelperExecutable}), kHelperExecutable));
    out.push_back(root.At(kHelperExecutable, kHelperExecutable));
  }
  return out;
}

base::Result<Program> ResolveHelper(const std::vector<settings::Candidate>& candidates) {
  auto found = settings::OpenFirst(candidates, ErrHelperNotFound);
  // OpenFirst's error, which is ErrHelperNotFound when no candidate opens, is passed on unchanged.
  if (!found.ok()) return found.err;
  return Program(found.value.path, found.value.file);
}

Locator DefaultLocator(std::string app_root) {
  // The lambda shares ownership of the roots, so they stay open for as long as the locator lives.
  std::shared_ptr<const settings::Roots> roots = settings::Roots::Open(app_root);
  return [roots]() -> base::Result<Program> {
    return ResolveHelper(HelperCandidates(*roots, std::string(settings::kPlatformTag)));
  };
}

}  // namespace larkspindle::widget
