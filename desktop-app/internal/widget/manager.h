#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop-app/internal/widget/process.h"
#include "desktop-app/internal/widget/status.h"
#include "internal/base/error.h"

namespace larkspindle::widget {

inline constexpr const char* kCredentialUnavailableMessage = "悬浮球凭据不可用";
inline constexpr const char* kStartFailedMessage = "悬浮球启动失败";
inline constexpr const char* kExitedMessage = "悬浮球意外退出";
inline constexpr const char* kRetrySuffix = "，正在重试";
inline constexpr const char* kGaveUpMessage = "悬浮球已连续退出，已停止自动重试";
// A helper that runs without a window (the program has no display).
inline constexpr const char* kHeadlessMessage = "没有桌面显示：悬浮球在后台运行，不显示窗口";

// Failures older than this no longer count towards giving up.
inline constexpr std::chrono::seconds kFailureWindow{300};
// The wait before the restart after the first, second and third failure in
// the window; the fourth gives up.
inline constexpr std::chrono::milliseconds kRetryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(5),
                                                             std::chrono::seconds(15)};
inline constexpr size_t kFailuresBeforeGivingUp = 3;

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Supervises the floating widget helper: starts it for the service's widget
// endpoint with the credential on its standard input, watches it, restarts it
// 1 s, 5 s and 15 s after failures and gives up at the fourth failure within
// five minutes. Every helper, watcher and retry belongs to a generation; one
// whose generation has moved on changes nothing. The mutex is never held
// while a helper is found, started, killed or waited for.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Use NewManager or NewManagerWithDependencies.
  Manager(Locator locate, Starter start, TokenSource tokens, Sleep sleep, Clock now);

  // Wants the widget on endpoint with a fresh retry budget.
  base::Error Enable(const std::string& endpoint);
  // Wants the widget on endpoint, keeping the failure history.
  base::Error Resume(const std::string& endpoint);
  // Moves a wanted widget to endpoint; nothing while it is not wanted.
  base::Error UpdateEndpoint(const std::string& endpoint);
  // No longer wanted: ends the helper; its kill error, if any.
  base::Error Stop();
  Status GetStatus();

 private:
  base::Error Activate(const std::string& endpoint, bool clear_history);
  // Kills old (when any) and starts a helper for the new generation.
  base::Error Restart(std::shared_ptr<Process> old, const std::string& endpoint, uint64_t generation);
  base::Error StartHelper(const std::string& endpoint, uint64_t generation);
  void Watch(std::shared_ptr<Process> process, std::string endpoint, uint64_t generation);
  void RecordFailure(const std::string& endpoint, uint64_t generation, const std::string& message);
  void PruneLocked(std::chrono::system_clock::time_point now);

  std::mutex mu_;
  const Locator locate_;
  const Starter start_;
  const TokenSource tokens_;
  const Sleep sleep_;
  const Clock now_;
  std::shared_ptr<Process> process_;
  std::string endpoint_;
  bool enabled_ = false;
  std::vector<std::chrono::system_clock::time_point> attempts_;
  std::string message_;
  uint64_t generation_ = 0;
};

// The program's manager: the helper found for app_root, started as a
// supervised child, the real clock, and sleep between retries (empty: the
// real one).
// show_window: what the helper's button asks for (the desktop's main
// window); called on a reader's thread, it must not block.
std::shared_ptr<Manager> NewManager(const std::string& app_root, TokenSource tokens, Sleep sleep = {},
                                    std::function<void()> show_window = {});
std::shared_ptr<Manager> NewManagerWithDependencies(Locator locate, Starter start, TokenSource tokens, Sleep sleep,
                                                    Clock now);

}  // namespace larkspindle::widget
