#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/timeutil.h"

namespace larkspindle::codex {

// The state of LarkSpindle's entries in Codex's hooks.json.
struct HookStatus {
  std::string codex_home;        // directory of hooks.json
  std::string hooks_path;        // full path of hooks.json
  std::string hooks_path_label;  // short form for display
  std::string review_location;   // where the user confirms trust in Codex
  bool installed = false;
  bool changed = false;     // the file was written by this call
  std::string backup_path;  // omitted from JSON when empty
  std::string command;      // omitted from JSON when empty
  std::string message;
};

constexpr auto JsonFields(const HookStatus*) {
  using R = HookStatus;
  using base::Empty;
  using base::Field;
  return base::Record<R>("codex.HookStatus", Field("codexHome", &R::codex_home), Field("hooksPath", &R::hooks_path),
                         Field("hooksPathLabel", &R::hooks_path_label), Field("reviewLocation", &R::review_location),
                         Field("installed", &R::installed), Field("changed", &R::changed),
                         Field("backupPath", &R::backup_path, Empty::kOmit),
                         Field("command", &R::command, Empty::kOmit), Field("message", &R::message));
}
using base::ToJson;

inline constexpr const char* kHookArgument = "codex-compact-hook";
// The file name of the local service's executable, whose hook entries are ours.
inline constexpr const char* kServiceProgramName = "larkspindle";
inline constexpr const char* kHookMatcher = "manual|auto";
inline constexpr const char* kHookStatusMessage = "LarkSpindle 正在记录 Codex 压缩状态";
inline constexpr const char* kReviewLocation = "Codex App → 设置 → 钩子 → 来自用户配置";
// hooks.json is the user's own Codex file, which other tools and the user add
// entries to: a real one is a few KiB. The cap leaves room for any such file
// many times over while bounding what a read (and the backup copy) takes.
inline constexpr std::size_t kMaxHooksFileBytes = 4 * 1024 * 1024;

// The shell command Codex runs: the trimmed executable path in POSIX single
// quotes (each ' written as '\''), a space and codex-compact-hook. Empty for
// a blank path.
std::string HookCommand(const std::string& executable_path);

// <Codex home>/hooks.json; an error when the home cannot be resolved.
base::Result<std::string> HooksPath();

// Reports whether both compaction events hold a LarkSpindle entry. The status
// carries a message in every case; the error carries the cause of a failure.
base::Result<HookStatus> InspectLarkSpindleHooks(const std::string& executable_path);

// Merges one LarkSpindle entry per compaction event into hooks.json, keeping
// everything else. Writes nothing when the result equals the current file;
// otherwise backs up an existing file (named with the clock's UTC time) and
// replaces it atomically (0600 file, 0700 directories).
base::Result<HookStatus> InstallLarkSpindleHooks(const std::string& executable_path);
base::Result<HookStatus> InstallLarkSpindleHooks(const std::string& executable_path, const base::Clock& clock);

}  // namespace larkspindle::codex
