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

// The directory name of this program under each XDG base directory.
inline constexpr const char* kAppDirName = "larkspindle";
// The one directory earlier versions kept everything in, under HOME.
inline constexpr const char* kLegacyConfigDirName = "Library/Application Support/LarkSpindle";
inline constexpr const char* kRuntimeDirName = "runtime";
inline constexpr const char* kLogsDirName = "logs";
inline constexpr const char* kDiagnosticsDirName = "diagnostics";
inline constexpr const char* kBundledDirName = "bundled";
inline constexpr const char* kDesktopAppDirName = "desktop-app";
// The desktop shell's project file; a directory holding it as a regular file
// is the project root.
inline constexpr const char* kProjectMarker = "larkspindle-desktop.json";

// Where the program keeps its files, by the XDG Base Directory rules: each
// base comes from its variable when that holds an absolute path (a relative
// or empty value is ignored), else from its default under HOME. Without
// either the result is "$HOME is not defined" and an empty path. Nothing is
// created here.
//
// The configuration: desktop-settings.json, the managed tunnel's files and
// the web view's data. $XDG_CONFIG_HOME/larkspindle, ~/.config/larkspindle.
base::Result<std::string> ConfigDir();
// Logs and diagnostics. $XDG_STATE_HOME/larkspindle, ~/.local/state/larkspindle.
base::Result<std::string> StateDir();
// Downloaded resources. $XDG_DATA_HOME/larkspindle, ~/.local/share/larkspindle.
base::Result<std::string> DataDir();
// The web view's cache. $XDG_CACHE_HOME/larkspindle, ~/.cache/larkspindle.
base::Result<std::string> CacheDir();
// DataDir joined with "runtime" (manifests, downloads, resources, self-update).
base::Result<std::string> RuntimeDir();
// StateDir joined with "logs": the developer environment's log.
base::Result<std::string> LogsDir();
// StateDir joined with "diagnostics": where diagnostics are exported.
base::Result<std::string> DiagnosticsDir();
// $HOME/Library/Application Support/LarkSpindle, which MigrateLegacyDirs
// empties into the places above.
base::Result<std::string> LegacyConfigDir();
// path with the home directory shown as "~" (for display).
std::string HomeLabel(const std::string& path);

// The nearest trusted project root (internal::TrustedProjectRoot) above the
// working directory, else the nearest above the executable's directory, else
// the executable's directory; "." when the executable's path cannot be
// determined. A project root is given as its real path. Never fails. Roots
// (roots.h) opens and holds what this names; every locator goes through it.
std::string AppRoot();

// The program the user starts: the small first stage (larkspindle-desktop)
// when this process is the desktop program it loaded (larkspindle-desktop-main
// beside it), else this executable. What a login entry names, so that a start
// at login is as quick as any. "" when the executable's path cannot be
// determined.
std::string LaunchedProgramPath();

// <exe dir>/bundled, <app_root>/bundled: trimmed, cleaned, duplicates
// dropped, first occurrence kept. Nothing outside these two directories is a
// resource root (Roots::Bundled is the same list, held open).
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

// One XDG base directory: the value of env_name when it is an absolute path,
// else home_default under HOME; "$HOME is not defined" without either.
base::Result<std::string> XdgBase(const char* env_name, std::string_view home_default);

// The process's working directory; "" when it cannot be read.
std::string WorkingDir();
// The running executable's absolute path as the kernel reports it; "" when
// it cannot be determined.
std::string ExecutablePath();

// True when path exists (following symbolic links) as a regular file.
bool FileExists(const std::string& path);

// LaunchedProgramPath for the executable at exe.
std::string LaunchedProgramFrom(const std::string& exe);

// The real path of dir when it is a trusted project root, else "": dir
// passes base::TrustedDir's rule (every component of its real path ours or
// root's and writable by nobody else, a root-owned sticky directory allowed
// above it), and it holds the marker as a regular file that passes the rule
// too. A marker that is a link of ours counts when what it leads to passes
// the rule as well. Whatever lies in the working directory's or the
// executable's ancestry may have been put there by another user of the
// machine: only such a root can say where programs and resources are.
std::string TrustedProjectRoot(const std::string& dir);
// Searches upward from start (cleaned, lexically) for a trusted project root,
// probing each directory and its "desktop-app" subdirectory; a candidate
// that is not trusted is passed over. Its real path, or "" when the
// file-system root is passed without a hit.
std::string FindProjectRoot(const std::string& start);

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
