/*
 * Checks Notices against a fake notifier, using a run_task that runs each send inline so the
 * notifier already has the notification when the call returns, and a focus flag the test flips.
 */
#include "desktop-app/internal/notices/notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace larkspindle::notices {
namespace {

struct Fixture {
  std::shared_ptr<platform::FakeNotifier> notifier = std::make_shared<platform::FakeNotifier>();
  std::atomic<bool> focused{false};
  // The focus lambda reads focused on every Send, so assigning it between calls changes the
  // outcome at once.
  Notices notices{notifier, [this] { return focused.load(); },
                  Notices::Options{.run_task = [](std::function<void()> task) { task(); }}};

  std::vector<std::string> Summaries() const {
    std::vector<std::string> out;
    for (const auto& n : notifier->Shown()) out.push_back(n.summary + " | " + n.body);
    return out;
  }
};

TEST(Notices, EachEventIsShownOnceWithItsOwnText) {
  Fixture f;
  EXPECT_TRUE(f.notices.ServiceStoppedUnexpectedly(3, "本机服务端口已被占用"));
  EXPECT_FALSE(f.notices.ServiceStoppedUnexpectedly(3, "本机服务端口已被占用")) << "the same exit twice";
  // A blank reason falls back to the default sentence, which Sentence ends with "。" before the
  // fixed advice is appended.
  EXPECT_TRUE(f.notices.ServiceStoppedUnexpectedly(4, "")) << "a later exit is a new event";
  EXPECT_TRUE(f.notices.UpdateReady("Desktop", "0.3.0"));
  EXPECT_FALSE(f.notices.UpdateReady("Desktop", "0.3.0"));
  EXPECT_TRUE(f.notices.UpdateReady("手表 App", "0.3.0"));
  EXPECT_TRUE(f.notices.WatchInstallEnded(1, true, "手表 APK 安装完成"));
  EXPECT_TRUE(f.notices.WatchInstallEnded(2, false, "adb: device offline"));
  EXPECT_FALSE(f.notices.WatchInstallEnded(2, false, "adb: device offline"));
  // This reason already ends with "。", so Sentence adds none and the advice follows directly.
  EXPECT_TRUE(f.notices.TunnelDropped("2026-01-01T10:00:00Z", "cloudflared 意外退出。"));
  EXPECT_EQ(f.Summaries(), (std::vector<std::string>{
                               "本机服务意外停止 | 本机服务端口已被占用。可在 LarkSpindle 中重新启动本机服务。",
                               "本机服务意外停止 | 本机服务已退出。可在 LarkSpindle 中重新启动本机服务。",
                               "LarkSpindle 有可用更新 | Desktop 0.3.0 已可安装，可在 LarkSpindle 的“设置 → 更新”中查看。",
                               "LarkSpindle 有可用更新 | 手表 App 0.3.0 已可安装，可在 LarkSpindle 的“设置 → 更新”中查看。",
                               "手表 App 安装完成 | 手表 APK 安装完成。",
                               "手表 App 安装失败 | adb: device offline。",
                               "托管隧道已断开 | cloudflared 意外退出。手表暂时无法从外网访问本机服务。",
                           }));
  // The first notice is the service stop, which is sent with urgency 2.
  EXPECT_EQ(f.notifier->Shown()[0].urgency, 2);
  EXPECT_EQ(f.notifier->Shown()[0].icon, "larkspindle-desktop");
}

TEST(Notices, NothingWhileTheWindowHasTheFocusNorLaterForThatEvent) {
  Fixture f;
  f.focused = true;
  EXPECT_FALSE(f.notices.ServiceStoppedUnexpectedly(1, "x"));
  EXPECT_FALSE(f.notices.Post("close-to-tray", {.summary = "s"}));
  f.focused = false;
  // The key was spent while focused, so the same event stays suppressed after the focus goes; only
  // a new key gets through.
  EXPECT_FALSE(f.notices.ServiceStoppedUnexpectedly(1, "x")) << "the page showed it already";
  EXPECT_TRUE(f.notices.Post("close-to-tray-2", {.summary = "s"}));
  ASSERT_EQ(f.notifier->Shown().size(), 1u);
  EXPECT_EQ(f.notifier->Shown()[0].summary, "s");
}

TEST(Notices, AFailingServerIsNoProblemOfTheCaller) {
  Fixture f;
  // The send task ignores Notify's failure, so TunnelDropped still reports true; with no notifier
  // at all, Post returns false.
  f.notifier->Fail(base::Error::New("no server"));
  EXPECT_TRUE(f.notices.TunnelDropped("a", "b"));
  Notices none(nullptr, nullptr);
  EXPECT_FALSE(none.Post("k", {.summary = "s"}));
}

}  // namespace
}  // namespace larkspindle::notices
