/*
 * Reports whether the Codex home directory looks usable. Detector::Inspect resolves the home
 * through the config package, checks for an auth.json file and a sessions directory, and fills a
 * Status with a label, both findings and a message. ToJson turns that Status into the object the
 * page reads.
 */
#include "desktop-app/internal/codex/detector.h"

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

base::Json ToJson(const Status& status) {
  base::Json j = base::Json::object();
  j["homeLabel"] = status.homeLabel;
  j["homeDetected"] = status.homeDetected;
  j["authDetected"] = status.authDetected;
  j["sessionsDetected"] = status.sessionsDetected;
  j["readable"] = status.readable;
  j["message"] = status.message;
  return j;
}

Status Detector::Inspect() const {
  Status status;
  // An empty override is passed, so the resolver picks the home itself. On failure only the label
  // and message are set; the flags stay as Status constructs them.
  auto home = config::ResolveCodexHome("");
  if (!home.ok()) {
    status.homeLabel = "~/.codex";
    status.message = "无法解析 Codex 目录";
    return status;
  }
  status.authDetected = base::FileExistsNotDir(base::JoinPath({home.value, "auth.json"}));
  status.sessionsDetected = base::IsDir(base::JoinPath({home.value, "sessions"}));
  // homeDetected is true whenever resolving succeeded, even if the directory holds neither entry.
  status.homeDetected = true;
  // Readable needs both: auth.json as a file (a directory of that name does not count) and
  // sessions as a directory.
  status.readable = status.authDetected && status.sessionsDetected;
  status.homeLabel = HomeLabel();
  if (!status.authDetected && !status.sessionsDetected) {
    status.message = "未发现 auth.json 和 sessions，可能尚未登录 Codex。";
  } else if (!status.authDetected) {
    status.message = "找到了 sessions，但没有找到 auth.json。";
  } else if (!status.sessionsDetected) {
    status.message = "找到了 auth.json，但没有找到 sessions。";
  } else {
    status.message = "Codex 目录状态正常，可继续接入后端检测。";
  }
  return status;
}

}  // namespace larkspindle::codex
