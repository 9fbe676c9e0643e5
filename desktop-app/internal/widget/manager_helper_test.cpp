// The supervisor with the real larkspindle-widget against the real service.

#include <gtest/gtest.h>

#include <thread>

#include "desktop-app/internal/widget/manager.h"
#include "desktop-app/internal/widget/starter.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/widget_service.h"

namespace larkspindle::widget {
namespace {

using namespace std::chrono_literals;

const std::string kToken = std::string(42, 'A') + "Q";
// What the status says once the helper has ended too often.
const std::string kGaveUpText = "悬浮球已连续退出，已停止自动重试";

TEST(WidgetManagerWithRealHelper, RunsWhileTheServiceAnswersAndGivesUpWhenItIsGone) {
  // The helper asks every 100 ms, so that a gone service shows at once; with
  // no display it runs headless, and the status says so.
  testing::ScopedEnv poll("LARKSPINDLE_WIDGET_POLL_MS", "100");
  testing::ScopedEnv no_x("DISPLAY", "");
  testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", "");
  testing::WidgetService service(kToken);
  const std::string endpoint = service.Endpoint();
  ASSERT_FALSE(endpoint.empty());

  auto manager = NewManagerWithDependencies(
      [] { return base::Result<Program>(Program(testing::BuildDir() + "/bin/larkspindle-widget")); }, StartProcess,
      [] { return base::Result<std::string>(kToken); },
      // Retry delays of 10, 50 and 150 ms.
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 100); },
      [] { return std::chrono::system_clock::now(); });
  ASSERT_FALSE(manager->Enable(endpoint));
  // Well past several polls it still runs without a failure.
  EXPECT_FALSE(testing::WaitUntil([&] { return !manager->GetStatus().running; }, 800ms));
  EXPECT_EQ(manager->GetStatus().restart_attempts, 0);
  EXPECT_EQ(manager->GetStatus().message, kHeadlessMessage);

  service.Kill();
  ASSERT_TRUE(testing::WaitUntil([&] { return manager->GetStatus().message == kGaveUpText; }, 20s))
      << manager->GetStatus().message;
  Status st = manager->GetStatus();
  EXPECT_TRUE(st.enabled);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.restart_attempts, 3);
}

TEST(WidgetManagerWithRealHelper, WrongCredentialIsAnExitAtTheFirstAnswer) {
  // Polls ten minutes apart: only the refusal itself can end the helper
  // while the test waits, never a second failed poll.
  testing::ScopedEnv poll("LARKSPINDLE_WIDGET_POLL_MS", "600000");
  testing::WidgetService service(kToken);
  const std::string endpoint = service.Endpoint();
  ASSERT_FALSE(endpoint.empty());
  auto manager = NewManagerWithDependencies(
      [] { return base::Result<Program>(Program(testing::BuildDir() + "/bin/larkspindle-widget")); }, StartProcess,
      [] { return base::Result<std::string>(std::string(42, 'B') + "A"); },
      [](std::chrono::milliseconds) { std::this_thread::sleep_for(60s); },
      [] { return std::chrono::system_clock::now(); });
  ASSERT_FALSE(manager->Enable(endpoint));
  ASSERT_TRUE(testing::WaitUntil([&] { return manager->GetStatus().restart_attempts == 1; }));
  EXPECT_EQ(manager->GetStatus().message, "悬浮球意外退出，正在重试");
  EXPECT_FALSE(manager->Stop());
}

}  // namespace
}  // namespace larkspindle::widget
