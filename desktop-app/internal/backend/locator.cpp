#include "desktop-app/internal/backend/locator.h"

#include <sys/stat.h>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/paths.h"

namespace larkspindle::backend {

const base::Error ErrBinaryNotFound = base::Error::New("backend sidecar not found");

namespace {

bool IsUsableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace

BinaryLocator NewBinaryLocator(std::string app_root) { return BinaryLocator(std::move(app_root)); }

std::vector<ResolvedBinary> BinaryLocator::Candidates() const {
  std::vector<ResolvedBinary> out;
  for (const std::string& root : settings::BundledResourceRoots(app_root_)) {
    out.push_back(ResolvedBinary{
        base::JoinPath({base::BaseName(root), kServiceBinaryName, kServicePlatform}),
        base::JoinPath({root, kServiceBinaryName, kServicePlatform, kServiceBinaryName}),
    });
  }
  const std::string repo = base::CleanPath(base::JoinPath({app_root_, ".."}));
  out.push_back(ResolvedBinary{"bin/larkspindle", base::JoinPath({repo, "bin", kServiceBinaryName})});
  out.push_back(ResolvedBinary{"build/bin/larkspindle", base::JoinPath({repo, "build", "bin", kServiceBinaryName})});
  return out;
}

base::Result<ResolvedBinary> BinaryLocator::Resolve() const {
  for (ResolvedBinary& c : Candidates()) {
    if (IsUsableFile(c.path)) return c;
  }
  return ErrBinaryNotFound;
}

std::string BinaryLocator::FriendlyError() {
  return "未找到 LarkSpindle 本机服务组件。请把二进制放到 bundled/larkspindle/<platform>/，或在仓库根目录生成 bin/larkspindle。";
}

}  // namespace larkspindle::backend
