#include "internal/codex/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/codex/detector.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::codex {
namespace {

using base::Error;
using base::Json;

constexpr std::string_view kEvents[] = {"PreCompact", "PostCompact"};
constexpr const char* kBackupInfix = ".larkspindle-backup-";

// A value "taken as text": strings as they are, anything else as compact JSON.
std::string TextOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The words of a simple command as a POSIX shell splits them (blanks
// between words; single quotes, double quotes and backslashes quote), or
// nothing for text that is more than a plain list of words to the shell: an
// operator, a redirection, an expansion or a quote left open.
std::optional<std::vector<std::string>> ShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return std::nullopt;
        const char d = text[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < text.size() && std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += text[i];
      }
    } else if (c == '\\') {
      if (i + 1 >= text.size() || text[i + 1] == '\n') return std::nullopt;
      word += text[++i];
    } else if (std::string_view("\n;&|<>()$`*?[#~=").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The file name of the executable the hook runs: that of the path given, or
// the service's own name when none is known.
std::string ProgramName(const std::string& executable_path) {
  const std::string path = base::TrimSpace(executable_path);
  return path.empty() ? kServiceProgramName : base::BaseName(path);
}

// An entry of ours is the hook command as HookCommand writes it, for this
// program wherever it was installed from: two words, an absolute path to an
// executable of our name and codex-compact-hook. Another tool's command that
// merely mentions that word (a flag, a longer command line) is not ours.
bool IsManagedEntry(const Json& entry, std::string_view program_name) {
  if (!entry.is_object()) return false;
  auto it = entry.find("command");
  if (it == entry.end() || !it->is_string()) return false;
  const auto words = ShellWords(it->get_ref<const std::string&>());
  return words && words->size() == 2 && (*words)[1] == kHookArgument && base::IsAbsPath((*words)[0]) &&
         base::BaseName((*words)[0]) == program_name;
}

// The entry LarkSpindle keeps in an event's group, and a group of its own
// (the file's keys are sorted when it is written).
struct ManagedEntry {
  std::string type = "command";
  std::string command;
  int timeout = 5;
  std::string status_message = kHookStatusMessage;
};
struct ManagedGroup {
  std::string matcher = kHookMatcher;
  std::vector<Json> hooks;
};

constexpr auto JsonFields(const ManagedEntry*) {
  using R = ManagedEntry;
  return base::Record<R>("codex.hookEntry", base::Field("type", &R::type), base::Field("command", &R::command),
                         base::Field("timeout", &R::timeout), base::Field("statusMessage", &R::status_message));
}
constexpr auto JsonFields(const ManagedGroup*) {
  using R = ManagedGroup;
  return base::Record<R>("codex.hookGroup", base::Field("matcher", &R::matcher), base::Field("hooks", &R::hooks));
}

// A copy with the members of every object in byte order, as the file is written.
Json SortedKeys(const Json& value) {
  if (value.is_object()) {
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(value.size());
    for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    Json out = Json::object();
    for (const auto* member : members) out[member->first] = SortedKeys(member->second);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(SortedKeys(item));
    return out;
  }
  return value;
}

std::string EncodeHooks(const Json& root) {
  base::JsonEncodeOptions options;
  options.indent = 2;
  options.escape_html = true;
  options.trailing_newline = true;
  return base::EncodeJson(SortedKeys(root), options);
}

// Reads hooks.json as an object; blank content and null count as {}. A
// missing file gives an error for which Is(err, ErrNotExist) holds.
base::Result<Json> ReadHooksRoot(const std::string& path) {
  // Temporary files of our writes killed in an earlier run go first.
  (void)base::RemoveStaleTempFiles(base::DirName(path), {base::BaseName(path)});
  auto data = base::ReadRegularFile(path, kMaxHooksFileBytes);
  if (!data.ok()) return data.err;
  if (base::IsBlank(data.value)) return Json(Json::object());
  auto parsed = base::ParseJson(data.value);
  if (!parsed.ok()) return parsed.err;
  if (parsed.value.is_null()) return Json(Json::object());
  if (!parsed.value.is_object()) {
    return Error::New("json: cannot unmarshal " + base::JsonKindName(parsed.value) +
                      " into Go value of type map[string]interface {}");
  }
  return std::move(parsed.value);
}

bool HasLarkSpindleHook(const Json& root, std::string_view event, std::string_view program_name) {
  auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return false;
  auto groups = hooks->find(std::string(event));
  if (groups == hooks->end() || !groups->is_array()) return false;
  for (const auto& group : *groups) {
    if (!group.is_object()) continue;
    auto entries = group.find("hooks");
    if (entries == group.end() || !entries->is_array()) continue;
    for (const auto& entry : *entries) {
      if (IsManagedEntry(entry, program_name)) return true;
    }
  }
  return false;
}

// Drops every managed entry from the event's groups and puts the given one
// into the last "manual|auto" group, creating that group when there is none.
void EnsureLarkSpindleEvent(Json& root, std::string_view event, const Json& entry, std::string_view program_name) {
  Json& hooks = root["hooks"];
  if (!hooks.is_object()) hooks = Json::object();
  Json& slot = hooks[std::string(event)];
  Json groups = slot.is_array() ? slot : Json::array();

  std::ptrdiff_t target = -1;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    Json& group = groups[i];
    if (!group.is_object()) continue;
    Json kept = Json::array();
    auto entries = group.find("hooks");
    if (entries != group.end() && entries->is_array()) {
      for (const auto& existing : *entries) {
        if (!IsManagedEntry(existing, program_name)) kept.push_back(existing);
      }
    }
    group["hooks"] = std::move(kept);
    auto matcher = group.find("matcher");
    if (matcher != group.end() && base::TrimSpace(TextOf(*matcher)) == kHookMatcher) {
      target = static_cast<std::ptrdiff_t>(i);
    }
  }

  if (target >= 0) {
    groups[static_cast<std::size_t>(target)]["hooks"].push_back(entry);
  } else {
    groups.push_back(base::ToJson(ManagedGroup{.hooks = {entry}}));
  }
  slot = std::move(groups);
}

// Copies the current hooks.json next to itself as
// hooks.json.larkspindle-backup-YYYYMMDD-HHMMSS (UTC). An existing backup is
// never overwritten: a second backup within the same second gets a "-N" suffix.
base::Result<std::string> BackupHooksFile(const std::string& path, const base::Clock& clock) {
  return base::CopyToNewFile(path, path + kBackupInfix + base::FileStampUTC(clock.Now()), kMaxHooksFileBytes);
}

Error WriteHooksRoot(const std::string& path, const Json& root) {
  base::AtomicWriteOptions options;
  options.mode = 0600;
  options.create_dir = true;
  options.dir_mode = 0700;
  return base::WriteFileAtomic(path, EncodeHooks(root), options);
}

std::string HooksPathLabel(const std::string& hooks_path) {
  auto home = config::ResolveCodexHome("");
  if (home.ok() && base::BaseName(hooks_path) == "hooks.json" &&
      base::CleanPath(base::DirName(hooks_path)) == base::CleanPath(home.value)) {
    return HomeLabel() == "CODEX_HOME" ? "CODEX_HOME/hooks.json" : "~/.codex/hooks.json";
  }
  return hooks_path;
}

// The part of the status shared by inspection and installation.
Error BaseHookStatus(const std::string& executable_path, HookStatus& status) {
  status.review_location = kReviewLocation;
  auto path = HooksPath();
  if (!path.ok()) {
    status.hooks_path_label = "~/.codex/hooks.json";
    status.message = "无法解析 Codex Home。";
    return path.err;
  }
  status.codex_home = base::DirName(path.value);
  status.hooks_path = path.value;
  status.hooks_path_label = HooksPathLabel(path.value);
  status.command = HookCommand(executable_path);
  return {};
}

}  // namespace

std::string HookCommand(const std::string& executable_path) {
  const std::string path = base::TrimSpace(executable_path);
  if (path.empty()) return "";
  return "'" + base::ReplaceAll(path, "'", "'\\''") + "' " + kHookArgument;
}

base::Result<std::string> HooksPath() {
  auto home = config::ResolveCodexHome("");
  if (!home.ok()) return home.err;
  return base::JoinPath({home.value, "hooks.json"});
}

base::Result<HookStatus> InspectLarkSpindleHooks(const std::string& executable_path) {
  HookStatus status;
  if (Error err = BaseHookStatus(executable_path, status)) return {status, err};
  auto root = ReadHooksRoot(status.hooks_path);
  if (!root.ok()) {
    if (base::Is(root.err, base::ErrNotExist)) {
      status.message = "尚未安装 LarkSpindle Codex hooks。";
      return status;
    }
    status.message = "读取 Codex hooks.json 失败。";
    return {status, root.err};
  }
  status.installed = true;
  const std::string program = ProgramName(executable_path);
  for (auto event : kEvents) status.installed = status.installed && HasLarkSpindleHook(root.value, event, program);
  status.message = status.installed ? "LarkSpindle hooks 已写入；信任状态请在 Codex App 中确认。"
                                    : "尚未安装完整的 LarkSpindle Codex hooks。";
  return status;
}

base::Result<HookStatus> InstallLarkSpindleHooks(const std::string& executable_path) {
  return InstallLarkSpindleHooks(executable_path, *base::DefaultClock());
}

base::Result<HookStatus> InstallLarkSpindleHooks(const std::string& executable_path, const base::Clock& clock) {
  HookStatus status;
  if (Error err = BaseHookStatus(executable_path, status)) return {status, err};
  if (base::IsBlank(executable_path)) {
    status.message = "未找到 LarkSpindle 本机服务二进制，暂不能安装 hooks。";
    return {status, Error::New(status.message)};
  }

  Json root = Json::object();
  auto read = ReadHooksRoot(status.hooks_path);
  if (read.ok()) {
    root = std::move(read.value);
  } else if (!base::Is(read.err, base::ErrNotExist)) {
    status.message = "读取 Codex hooks.json 失败，未改动配置。";
    return {status, read.err};
  }

  const std::string before = EncodeHooks(root);
  const Json entry = base::ToJson(ManagedEntry{.command = status.command});
  const std::string program = ProgramName(executable_path);
  for (auto event : kEvents) EnsureLarkSpindleEvent(root, event, entry, program);
  if (EncodeHooks(root) == before) {
    status.installed = true;
    status.changed = false;
    status.message = "LarkSpindle hooks 已存在；信任状态请在 Codex App 中确认。";
    return status;
  }

  struct stat st {};
  if (::stat(status.hooks_path.c_str(), &st) == 0) {
    auto backup = BackupHooksFile(status.hooks_path, clock);
    if (!backup.ok()) {
      status.message = "备份 Codex hooks.json 失败，未改动配置。";
      return {status, backup.err};
    }
    status.backup_path = backup.value;
  } else if (errno != ENOENT) {
    status.message = "检查 Codex hooks.json 失败，未改动配置。";
    return {status, Error::FromErrno(errno, "stat", status.hooks_path)};
  }

  if (Error err = WriteHooksRoot(status.hooks_path, root)) {
    status.message = "写入 Codex hooks.json 失败。";
    return {status, err};
  }
  status.installed = true;
  status.changed = true;
  status.message = "已写入 LarkSpindle hooks；信任状态请在 Codex App 中确认。";
  return status;
}

}  // namespace larkspindle::codex
