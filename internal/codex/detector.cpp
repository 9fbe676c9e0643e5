/*
 * Reports what the resolved Codex home holds. Inspect resolves the home, then checks for an
 * auth.json file and a sessions directory. It turns the two results into flags and one of four
 * messages. When resolution fails, it returns early with only a label and a message, leaving every
 * flag false.
 */
#include "internal/codex/detector.h"

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/config/config.h"

namespace larkspindle::codex {

std::string HomeLabel() {
  // An empty CODEX_HOME does not choose the home (the default ~/.codex is
  // used), so it does not earn the CODEX_HOME label either.
  const char* env = std::getenv("CODEX_HOME");
  return (env != nullptr && *env != '\0') ? "CODEX_HOME" : "~/.codex";
}

Status Detector::Inspect() const {
  Status status;
  auto home = config::ResolveCodexHome("");
  if (!home.ok()) {
    status.home_label = "~/.codex";
    status.message = "无法解析 Codex 目录";
    return status;
  }
  status.auth_detected = base::FileExistsNotDir(base::JoinPath({home.value, "auth.json"}));
  status.sessions_detected = base::IsDir(base::JoinPath({home.value, "sessions"}));
  // home_detected means only that the path resolved; the directory itself need not exist. readable
  // then needs both checks, so a directory named auth.json leaves it false.
  status.home_detected = true;
  status.readable = status.auth_detected && status.sessions_detected;
  status.home_label = HomeLabel();
  if (!status.auth_detected && !status.sessions_detected) {
    status.message = "未发现 auth.json 和 sessions，可能尚未登录 Codex。";
  } else if (!status.auth_detected) {
    status.message = "找到了 sessions，但没有找到 auth.json。";
  } else if (!status.sessions_detected) {
    status.message = "找到了 auth.json，但没有找到 sessions。";
  } else {
    status.message = "Codex 目录状态正常，可继续接入后端检测。";
  }
  return status;
}

}  // namespace larkspindle::codex
