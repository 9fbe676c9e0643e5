/*
 * Finds and vets the install tree the desktop program runs from. InstallTreeOf climbs from the
 * executable's bin directory to a parent holding the file list, and CheckInstallTree compares
 * every entry on disk against that list. PackageManagerOwns asks dpkg-query, with a ten-second
 * limit, whether a path belongs to a package.
 */
#include "desktop-app/internal/selfupdate/tree.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace larkspindle::selfupdate {

std::string InstallTreeOf(const std::string& exe_path) {
  if (exe_path.empty()) return "";
  const std::string bin = base::DirName(base::AbsPath(exe_path));
  // For /opt/x/bin/prog, bin is /opt/x/bin and the tree /opt/x, kept only if
  // /opt/x/lib/larkspindle/tree-files.txt exists as a non-directory.
  if (base::BaseName(bin) != kBinDirName) return "";
  const std::string tree = base::DirName(bin);
  if (tree == bin || !base::FileExistsNotDir(base::JoinPath({tree, kTreeFilesPath}))) return "";
  return tree;
}

base::Error CheckInstallTree(const std::string& tree) {
  auto list = base::ReadRegularFile(base::JoinPath({tree, kTreeFilesPath}), kMaxTreeFilesBytes);
  if (!list.ok()) return base::Error::Wrap(fmt::format("读取安装目录的文件清单失败：{}", list.err.message()), list.err);
  std::set<std::string> files;
  std::set<std::string> dirs;
  for (const std::string& line : base::Split(list.value, "\n")) {
    const std::string rel = base::CleanPath(base::TrimSpace(line));
    // After cleaning, blank lines, absolute paths and ones starting ../ are skipped.
    if (rel.empty() || rel == "." || base::IsAbsPath(rel) || base::HasPrefix(rel, "../")) continue;
    files.insert(rel);
    // Every ancestor of a listed file becomes an allowed directory: bin/prog adds bin, then
    // DirName gives "." and the loop stops.
    for (std::string d = base::DirName(rel); d != "." && d != "/" && !d.empty(); d = base::DirName(d)) dirs.insert(d);
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::path(it->path()).lexically_relative(tree).string();
    // A symlink to a directory counts as a file, so it must be listed itself; with
    // directory_options::none the iterator does not descend through it.
    const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
    if (is_dir ? dirs.count(rel) == 0 : files.count(rel) == 0) {
      return base::Error::New(fmt::format("安装目录 {} 中有不属于 LarkSpindle 的文件：{}，不能自动替换", tree, rel));
    }
  }
  if (ec) return base::Error::New(fmt::format("读取安装目录 {} 失败：{}", tree, ec.message()));
  return {};
}

bool PackageManagerOwns(const std::string& path) {
  // dpkg-query takes a pattern: a path with pattern characters is not asked.
  if (path.empty() || path.find_first_of("*?[]\\") != std::string::npos) return false;
  base::ProcessOptions opts;
  opts.argv = {"dpkg-query", "--search", path};
  base::RunResult run = base::Run(std::move(opts), std::chrono::seconds(10));
  return !run.err && run.exit_code == 0;
}

}  // namespace larkspindle::selfupdate
