/*
 * Turns the program's own events into desktop notifications, each under a key that is recorded the
 * first time it is seen, so a repeat returns false. The event methods build the text and urgency
 * and go through Post, which also withholds the notice while the window has the focus;
 * ClosedToTray uses Send without that check. The send runs on options_.run_task or on a detached
 * thread, so the caller never waits on the notifier, and the posted_ set is guarded by mu_.
 */
#include "desktop-app/internal/notices/notices.h"

#include <thread>
#include <utility>

#include "internal/base/text.h"

namespace larkspindle::notices {

namespace {

// A sentence ends with its full stop, once.
std::string Sentence(std::string text) {
  // Blank text stays empty, so no lone full stop is added; anything else gets "。" unless it
  // already ends in one of the six marks, e.g. "adb: device offline" becomes "adb: device
  // offline。".
  text = base::TrimSpace(text);
  if (text.empty()) return text;
  for (std::string_view end : {"。", "！", "？", ".", "!", "?"}) {
    if (base::HasSuffix(text, end)) return text;
  }
  return text + "。";
}

}  // namespace

Notices::Notices(std::shared_ptr<platform::Notifier> notifier, std::function<bool()> window_focused, Options options)
    : notifier_(std::move(notifier)), window_focused_(std::move(window_focused)), options_(std::move(options)) {}

bool Notices::Post(const std::string& key, const platform::Notification& n) { return Send(key, n, true); }

bool Notices::Send(const std::string& key, const platform::Notification& n, bool unless_focused) {
  {
    std::lock_guard lock(mu_);
    // The key is recorded before the notifier and focus checks, so an event refused below (no
    // notifier, focused window) still counts as posted and is never shown on a later try.
    if (!posted_.insert(key).second) return false;
  }
  if (!notifier_) return false;
  if (unless_focused && window_focused_ && window_focused_()) return false;
  // The task holds its own copy of the shared notifier and the notification, so it stays valid
  // after the caller returns; Notify's result is dropped, and true only means the task was handed
  // off.
  auto send = [notifier = notifier_, n] { (void)notifier->Notify(n); };
  if (options_.run_task) {
    options_.run_task(std::move(send));
  } else {
    std::thread(std::move(send)).detach();
  }
  return true;
}

bool Notices::ServiceStoppedUnexpectedly(uint64_t run, const std::string& reason) {
  platform::Notification n;
  n.summary = "本机服务意外停止";
  n.body = Sentence(base::IsBlank(reason) ? "本机服务已退出" : reason) + "可在 LarkSpindle 中重新启动本机服务。";
  n.urgency = 2;
  return Post("service-exit:" + std::to_string(run), n);
}

bool Notices::UpdateReady(const std::string& component, const std::string& version) {
  platform::Notification n;
  n.summary = "LarkSpindle 有可用更新";
  n.body = component + " " + version + " 已可安装，可在 LarkSpindle 的“设置 → 更新”中查看。";
  return Post("update:" + component + ":" + version, n);
}

bool Notices::WatchInstallEnded(uint64_t attempt, bool ok, const std::string& message) {
  platform::Notification n;
  n.summary = ok ? "手表 App 安装完成" : "手表 App 安装失败";
  n.body = Sentence(message);
  if (!ok) n.urgency = 2;
  return Post("watch-install:" + std::to_string(attempt), n);
}

bool Notices::TunnelDropped(const std::string& run, const std::string& reason) {
  platform::Notification n;
  n.summary = "托管隧道已断开";
  n.body = Sentence(base::IsBlank(reason) ? "cloudflared 已退出" : reason) + "手表暂时无法从外网访问本机服务。";
  n.urgency = 2;
  return Post("tunnel-exit:" + run, n);
}

bool Notices::ClosedToTray() {
  platform::Notification n;
  n.summary = "LarkSpindle 仍在运行";
  n.body =
      "窗口已关闭，LarkSpindle 在托盘中继续运行。点托盘图标可重新打开窗口或退出；"
      "在“设置 → 常规”中关闭“关闭窗口后最小化到托盘”后，关闭窗口即退出。";
  return Send("closed-to-tray", n, false);
}

void Notices::UpdateChecked(const runtime::UpdateCheckResult& result) {
  if (result.desktop_update_available) (void)UpdateReady("Desktop", result.latest_desktop_version);
  if (result.watch_update_available) (void)UpdateReady("手表 App", result.latest_watch_version);
}

// installs_ is atomic, so concurrent observers get distinct, increasing attempt numbers and thus
// distinct keys; phase "done" counts as success, any other phase as failure.
void Notices::InstallEnded(const installer::Status& status) {
  (void)WatchInstallEnded(++installs_, status.phase == "done", status.message);
}

}  // namespace larkspindle::notices
