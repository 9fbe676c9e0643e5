/*
 * Checks that DesktopNotifier delivers every field to a fake notification server on a private bus.
 * Also checks the two failure prefixes: one when there is no bus, and one when a bus has no
 * server. The parts that need a bus run only where InOwnSession returns true.
 */
#include "desktop-app/internal/platform/notifier.h"

#include <gtest/gtest.h>

#include "testing/fake_notification_server.h"
#include "testing/own_session.h"
#include "testing/wait.h"

namespace larkspindle::platform {
namespace {

TEST(DesktopNotifier, HandsTheNotificationToTheSessionsServer) {
  if (!testing::InOwnSession({"dbus-run-session", "--"})) return;
  testing::FakeNotificationServer server;
  ASSERT_TRUE(server.serving());
  DesktopNotifier notifier;
  // A false error means success. Urgency 2 must reach the server unchanged, along with the
  // constructor's default names.
  ASSERT_FALSE(notifier.Notify({.summary = "本机服务意外停止", .body = "端口已被占用。", .urgency = 2}));
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "LarkSpindle");
  EXPECT_EQ(got[0].summary, "本机服务意外停止");
  EXPECT_EQ(got[0].body, "端口已被占用。");
  EXPECT_EQ(got[0].icon, "larkspindle-desktop");
  EXPECT_EQ(got[0].desktop_entry, "larkspindle-desktop");
  EXPECT_EQ(got[0].urgency, 2);
}

TEST(DesktopNotifier, NoServerOrNoBusIsAnError) {
  // The no-bus case runs only when the own-session variable is unset.
  if (!std::getenv(testing::kInOwnSessionEnv)) {
    // The tests' own bus address leads nowhere.
    base::Error no_bus = DesktopNotifier().Notify({.summary = "s"});
    ASSERT_TRUE(no_bus);
    EXPECT_EQ(no_bus.message().rfind("没有会话总线: ", 0), 0u) << no_bus.message();
  }
  if (!testing::InOwnSession({"dbus-run-session", "--"})) return;
  base::Error no_server = DesktopNotifier().Notify({.summary = "s"});
  ASSERT_TRUE(no_server);
  // The bus exists but nothing owns the Notifications name, so the failure comes from the call and
  // not from the connection.
  EXPECT_EQ(no_server.message().rfind("桌面通知未送达: ", 0), 0u) << no_server.message();
}

}  // namespace
}  // namespace larkspindle::platform
