#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::settings {

// Where the desktop program keeps its state, where its checkout or
// installation lies, and in which directories resources are looked for.
// Nothing is cached: every call reads the environment, the working directory
// and the executable's path anew, so all of these may be called from any
// thread.

inline constexpr const char* kConfigDirName = "LarkSpindle";
inline constexpr const char* kRuntimeDirName = "runtime";
inline constexpr const char* kBundledDirName = "bundled";
inline constexpr const char* kDesktopAppDirName = "desktop-app";
// The desktop shell's project file; a directory holding it as a regular file
// is the project root.
inline constexpr const char* kProjectMarker = "larkspindle-desktop.json";

// "$HOME/Library/Application Support/LarkSpindle" (the same layout on every
// platform); "$HOME is not defined" with an empty path when HOME is empty or
// unset. Not created here.
base::Result<std::string> ConfigDir();
// ConfigDir joined with "runtime"; ConfigDir's error is passed through.
base::Result<std::string> RuntimeDir();

// The nearest project root above the working directory that belongs to us
// (internal::TrustedProjectRoot), else the nearest above the executable's
// directory, else the executable's directory; "." when the executable's path
// cannot be determined. Never fails.
std::string AppRoot();

// <exe dir>/bundled, <exe dir>/../Resources/bundled, <app_root>/bundled:
// trimmed, cleaned, duplicates dropped, first occurrence kept.
std::vector<std::string> BundledResourceRoots(const std::string& app_root);
// The runtime directory (left out when it cannot be determined), then the
// shipped roots, by the same rule.
std::vector<std::string> RuntimeResourceRoots(const std::string& app_root);

// The local service's config.json as config::ResolvePath("") gives it; ""
// when that fails.
std::string BackendConfigPath();

// Building blocks of the functions above, with the working directory and the
// executable's path as arguments so that every case can be exercised.
namespace internal {

// The process's working directory; "" when it cannot be read.
std::string WorkingDir();
// The running executable's absolute path as the kernel reports it; "" when
// it cannot be determined.
std::string ExecutablePath();

// True when path exists (following symbolic links) as a regular file.
bool FileExists(const std::string& path);

// Which project roots a search accepts.
enum class RootOwner {
  kAnyone,
  // Only TrustedProjectRoot ones: whatever lies in the working directory's
  // ancestry may have been put there by another user of the machine.
  kUsOrRoot,
};
// True when dir holds the marker and both, followed through symbolic links,
// are owned by the effective user or by root and are writable by neither
// their group nor others: nobody else can have put the marker there or add
// a bundled/ beside it.
bool TrustedProjectRoot(const std::string& dir);
// Searches upward from start (cleaned) for a directory holding the marker,
// probing each directory and its "desktop-app" subdirectory; a candidate that
// owner does not accept is passed over. "" when the file-system root is
// passed without a hit.
std::string FindProjectRoot(const std::string& start, RootOwner owner = RootOwner::kAnyone);

// AppRoot for the given working directory and executable path ("" for
// either means it could not be determined).
std::string AppRootFrom(const std::string& working_dir, const std::string& exe_path);
// BundledResourceRoots for the given executable path ("" when unknown).
std::vector<std::string> BundledResourceRootsFrom(const std::string& app_root, const std::string& exe_path);
// Adds candidate to roots: trimmed, skipped when empty, cleaned, skipped when
// the same text is already listed.
void AddRoot(std::vector<std::string>& roots, std::string_view candidate);

}  // namespace internal

// A path shortened to begin at its first "bundled/", "bin/" or "build/" part
// (markers tried in that order); trimmed; returned whole without a marker.
std::string TrimRepoPath(const std::string& path);

}  // namespace larkspindle::settings
