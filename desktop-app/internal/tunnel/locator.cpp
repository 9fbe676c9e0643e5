/*
 * Finds the cloudflared executable. RootCandidates builds one settings::Candidate per runtime
 * resource root, in the order the roots give them. Candidates exposes only their labels and paths.
 * Resolve opens the candidates in turn and falls back to the search path. A binary found in a root
 * keeps its open file in the result.
 */
#include "desktop-app/internal/tunnel/locator.h"

#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/settings/platform.h"
#include "desktop-app/internal/tunnel/store.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"

namespace larkspindle::tunnel {

namespace {
constexpr const char* kBinaryName = "cloudflared";
}  // namespace

BinaryLocator NewBinaryLocator(std::string app_root) { return BinaryLocator(std::move(app_root)); }

std::vector<settings::Candidate> BinaryLocator::RootCandidates() const {
  std::vector<settings::Candidate> out;
  for (const settings::ResourceRoot& root : roots_->Runtime()) {
    // The path below each root is cloudflared/<platform tag>/cloudflared. The label joins the
    // root's base name, cloudflared and the tag, e.g. runtime/cloudflared/<tag>, as the test
    // expects.
    out.push_back(root.At(base::JoinPath({kBinaryName, settings::kPlatformTag, kBinaryName}),
                          base::JoinPath({base::BaseName(root.path), kBinaryName, settings::kPlatformTag})));
  }
  return out;
}

std::vector<ResolvedBinary> BinaryLocator::Candidates() const {
  std::vector<ResolvedBinary> out;
  for (const settings::Candidate& c : RootCandidates()) out.push_back({c.label, c.path});
  return out;
}

base::Result<ResolvedBinary> BinaryLocator::Resolve() const {
  for (const settings::Candidate& c : RootCandidates()) {
    auto found = c.Open();
    if (found.ok()) return ResolvedBinary{found.value.label, found.value.path, found.value.file};
  }
  // This is reached only when no root holds a usable binary. The PATH result carries no open file,
  // so the binary is run by its path.
  auto found = base::LookPath(kBinaryName);
  if (found.ok()) return ResolvedBinary{kSystemPathLabel, base::AbsPath(found.value)};
  return ErrBinaryNotFound;
}

std::string BinaryLocator::FriendlyError() const {
  return "未找到 cloudflared。请检查网络后稍等片刻让 Desktop 自动下载，或在 bundled/cloudflared/<platform>/ "
         "提供可执行文件，或在开发环境安装 cloudflared。";
}

}  // namespace larkspindle::tunnel
