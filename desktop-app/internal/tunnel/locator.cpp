#include "desktop-app/internal/tunnel/locator.h"

#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/tunnel/store.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"

namespace larkspindle::tunnel {

namespace {
constexpr const char* kPlatformTag = "darwin-arm64";
constexpr const char* kBinaryName = "cloudflared";
}  // namespace

BinaryLocator NewBinaryLocator(std::string app_root) { return BinaryLocator(std::move(app_root)); }

std::vector<ResolvedBinary> BinaryLocator::Candidates() const {
  std::vector<ResolvedBinary> out;
  for (const auto& root : settings::RuntimeResourceRoots(app_root_)) {
    ResolvedBinary c;
    c.path = base::JoinPath({root, kBinaryName, kPlatformTag, kBinaryName});
    c.label = base::JoinPath({base::BaseName(root), kBinaryName, kPlatformTag});
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<ResolvedBinary> BinaryLocator::Resolve() const {
  for (auto& c : Candidates()) {
    if (!c.path.empty() && base::FileExistsNotDir(c.path)) return c;
  }
  auto found = base::LookPath(kBinaryName);
  if (found.ok()) return ResolvedBinary{kSystemPathLabel, base::AbsPath(found.value)};
  return ErrBinaryNotFound;
}

std::string BinaryLocator::FriendlyError() const {
  return "未找到 cloudflared。请检查网络后稍等片刻让 Desktop 自动下载，或在 bundled/cloudflared/<platform>/ "
         "提供可执行文件，或在开发环境安装 cloudflared。";
}

}  // namespace larkspindle::tunnel
