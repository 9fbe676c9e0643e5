// Desktop notifications of the real larkspindle-desktop, on a session bus of
// its own with a notification server of the test's: what ends by itself is
// told once; what the user asked for is not told.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop-app/desktop_child_test.h"
#include "internal/base/text.h"
#include "testing/fake_notification_server.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using childtest::DesktopChild;
using childtest::Session;

TEST(NotificationsProgram, AServiceThatEndsByItselfIsToldOnceAndAStopIsNot) {
  testing::TempDir home;
  home.WriteFile(".config/larkspindle/desktop-settings.json", R"({"autoStartBackend":false})");
  testing::Checkout checkout;
  childtest::BusWrappedChild wrapped(home, {.args = {"--ui=none", "--ui-port=0"}, .dir = checkout.path()});
  DesktopChild& p = wrapped.child();
  ASSERT_FALSE(p.start_err_);
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  ASSERT_FALSE(wrapped.bus().empty());
  testing::FakeNotificationServer server(wrapped.bus());
  ASSERT_TRUE(server.serving());
  Session s;
  ASSERT_TRUE(s.Open(url));

  const base::Json lan = {{"mode", "lan"}, {"selectedIP", "127.0.0.1"}, {"port", std::to_string(testing::FreePort())}};
  auto start = [&] { return s.Call("StartBackendWithRequest", base::Json::array({lan}))["result"]; };
  // Started and stopped by the user: nothing to tell.
  ASSERT_EQ(start()["running"], true);
  ASSERT_EQ(s.Call("StopBackend")["result"]["running"], false);

  // Started again, then it ends by itself.
  ASSERT_EQ(start()["running"], true);
  std::vector<testing::ChildProcess> services;
  ASSERT_TRUE(testing::WaitUntil([&] { return (services = testing::ServiceChildren(wrapped.pid())).size() == 1; }));
  ASSERT_EQ(::kill(services[0].pid, SIGKILL), 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return !server.received().empty(); })) << p.ErrText();
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "LarkSpindle");
  EXPECT_EQ(got[0].summary, "本机服务意外停止");
  EXPECT_EQ(got[0].body, "signal: killed。可在 LarkSpindle 中重新启动本机服务。");
  EXPECT_EQ(got[0].urgency, 2);

  // The page's pass reads the state again and again: still told once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Call("GetSnapshot").contains("result"), true);
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_TRUE(wrapped.End());
}

}  // namespace
}  // namespace larkspindle::desktop
