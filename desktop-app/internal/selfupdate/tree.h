#pragma once

#include <string>

#include "internal/base/error.h"

namespace larkspindle::selfupdate {

// An install tree (`cmake --install --prefix <tree>`): the programs in bin/,
// and lib/larkspindle/tree-files.txt naming every file the tree holds, one
// path relative to the tree a line.
inline constexpr const char* kTreeFilesPath = "lib/larkspindle/tree-files.txt";
inline constexpr const char* kBinDirName = "bin";
inline constexpr const char* kDesktopProgramPath = "bin/larkspindle-desktop";
// The list is a few dozen lines.
inline constexpr std::size_t kMaxTreeFilesBytes = 1024 * 1024;

// The install tree an executable lies in: the parent of its directory when
// that directory is named "bin" and the parent holds the file list; "" for
// any other executable (a build directory, a checkout).
std::string InstallTreeOf(const std::string& exe_path);

// Fails unless tree is a tree of ours alone: its file list can be read, every
// file, link or other entry below it is named in the list, and every
// directory leads to a listed entry. Only such a tree is ever renamed away
// and removed as a whole; a prefix shared with other programs (~/.local,
// /usr) never is.
base::Error CheckInstallTree(const std::string& tree);

// True when the system's package manager (dpkg) lists path among the files
// of an installed package. False without dpkg-query, for a path it does not
// know, and for a path holding dpkg's pattern characters.
bool PackageManagerOwns(const std::string& path);

}  // namespace larkspindle::selfupdate
