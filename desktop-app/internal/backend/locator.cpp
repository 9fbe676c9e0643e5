/*
 * Builds the ordered list of places where the service executable may be, using the roots opened at
 * construction, and resolves the first place that opens.
 */
#include "desktop-app/internal/backend/locator.h"

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/paths.h"

namespace larkspindle::backend {

const base::Error ErrBinaryNotFound = base::Error::New("backend sidecar not found");

BinaryLocator NewBinaryLocator(std::string app_root) { return BinaryLocator(std::move(app_root)); }

// The executable's directory comes first when its path is known, then each bundled root in the
// order Roots gives. Each label is the root directory's base name joined with a relative path, so
// a root ending in "bin" gives "bin/larkspindle".
std::vector<settings::Candidate> BinaryLocator::RootCandidates() const {
  std::vector<settings::Candidate> out;
  const settings::ResourceRoot exe = roots_->ExeDir();
  if (!exe.path.empty()) {
    out.push_back(exe.At(kServiceBinaryName, base::JoinPath({base::BaseName(exe.path), kServiceBinaryName})));
  }
  for (const settings::ResourceRoot& root : roots_->Bundled()) {
    out.push_back(root.At(base::JoinPath({kServiceBinaryName, kServicePlatform, kServiceBinaryName}),
                          base::JoinPath({base::BaseName(root.path), kServiceBinaryName, kServicePlatform})));
  }
  return out;
}

// Only label and path are copied here; nothing is opened, unlike in Resolve.
std::vector<ResolvedBinary> BinaryLocator::Candidates() const {
  std::vector<ResolvedBinary> out;
  for (const settings::Candidate& c : RootCandidates()) out.push_back({c.label, c.path});
  return out;
}

base::Result<ResolvedBinary> BinaryLocator::Resolve() const {
  // OpenFirst tries the candidates in order and gives ErrBinaryNotFound when none opens. The
  // opened file is carried into the result.
  auto found = settings::OpenFirst(RootCandidates(), ErrBinaryNotFound);
  if (!found.ok()) return found.err;
  return ResolvedBinary{found.value.label, found.value.path, found.value.file};
}

std::string BinaryLocator::FriendlyError() {
  return "未找到 LarkSpindle 本机服务组件。请把 larkspindle 放到桌面程序所在目录，或放到 bundled/larkspindle/<platform>/。";
}

}  // namespace larkspindle::backend
