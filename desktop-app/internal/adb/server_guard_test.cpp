/*
 * Checks how ServerPort reads ANDROID_ADB_SERVER_PORT, and ServerGuard's decisions against a
 * scripted probe. It also uses Service with a fake adb that opens a real loopback listener, to
 * check that StopOwnServer ends only a server our own run started.
 */
#include "desktop-app/internal/adb/server_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop-app/internal/adb/service.h"
#include "desktop-app/internal/logging/redactor.h"
#include "testing/adb_server_fake.h"
#include "testing/fake_adb.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::adb {
namespace {

TEST(ServerPort, TakesTheEnvironmentsPortWhenItIsOne) {
  struct Case {
    const char* value;
    int port;
  };
  // Unset, empty, zero, 65536 and a prefixed value all fall back to 5037; spaces around a number
  // are trimmed.
  for (const Case& c : {Case{nullptr, 5037}, Case{"15037", 15037}, Case{" 6000 ", 6000}, Case{"0", 5037},
                        Case{"65536", 5037}, Case{"tcp:5038", 5037}, Case{"", 5037}}) {
    auto env = c.value ? testing::ScopedEnv("ANDROID_ADB_SERVER_PORT", c.value)
                       : testing::ScopedEnv::Unset("ANDROID_ADB_SERVER_PORT");
    EXPECT_EQ(ServerPort(), c.port) << (c.value ? c.value : "(unset)");
  }
}

// Which runs find the port silent decides whose server answers at quit.
TEST(ServerGuard, OnlyAServerThatNoneOfOurRunsFoundAnsweringIsOurs) {
  auto port = testing::ScopedEnv("ANDROID_ADB_SERVER_PORT", "15555");
  using Runs = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    bool answering_before;  // before our first run
    Runs runs;
    bool answering_at_quit;
    bool ours;
  };
  const Case cases[] = {
      {"our devices run started it", false, {{"version"}, {"devices", "-l"}}, true, true},
      {"it answered before we needed it", true, {{"devices", "-l"}, {"connect", "10.0.0.2:5555"}}, true, false},
      {"version alone starts no server", false, {{"version"}}, true, false},
      {"ours, but already gone at quit", false, {{"devices", "-l"}}, false, false},
      {"no run at all", false, {}, true, false},
  };
  for (const Case& c : cases) {
    bool answering = c.answering_before;
    std::vector<int> probed;
    // The probe records each port it is asked about and returns the scripted state, which the loop
    // below changes as adb would.
    ServerGuard guard([&](int p) {
      probed.push_back(p);
      return answering;
    });
    for (const auto& args : c.runs) {
      guard.BeforeRun("/opt/adb", args);
      // Traced for the first case: "version" is skipped without a probe, and "devices" finds the
      // port silent, so /opt/adb is recorded. The port then answers, and the quit probe makes it
      // ours.
      if (args.front() != "version") answering = true;  // adb starts it when it must
    }
    // The quit probe sees answering_at_quit, so a server that was ours but has already gone yields
    // no owner.
    answering = c.answering_at_quit;
    auto own = guard.OwnServer();
    EXPECT_EQ(own.has_value(), c.ours) << c.name;
    if (own) EXPECT_EQ(*own, "/opt/adb") << c.name;
    for (int p : probed) EXPECT_EQ(p, 15555) << c.name;
  }
}

// The scripted adb at the runtime candidate starts a real listener as its
// server, on a port of the test's own.
class AdbServerTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  testing::TempDir app_root_;
  testing::ScopedEnv no_android_home = testing::ScopedEnv::Unset("ANDROID_HOME");
  testing::ScopedEnv no_sdk_root = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
  // Declared before server_port, which is built from it; members are initialized in declaration
  // order.
  const int port_ = testing::UnusedLoopbackPort();
  testing::ScopedEnv server_port{"ANDROID_ADB_SERVER_PORT", std::to_string(port_)};
  testing::ServerStartingAdb fake{testing::FakeAdb::RuntimePath(home_.path())};
  std::shared_ptr<Service> service = NewService(NewBinaryLocator(app_root_.path()), logging::NewRedactor());
  base::ContextPtr ctx = base::Context::Background();
};

TEST_F(AdbServerTest, TheServerOurRunStartedEndsWithUs) {
  ASSERT_FALSE(testing::LoopbackPortAnswers(port_));
  // A version run probes nothing and, as the next check shows, leaves no server behind.
  EXPECT_TRUE(service->Version(ctx).ok());
  EXPECT_FALSE(testing::LoopbackPortAnswers(port_));
  EXPECT_FALSE(service->Devices(ctx).err);
  // Devices found the port silent, so the guard now holds the fake adb as the owner.
  ASSERT_TRUE(testing::LoopbackPortAnswers(port_)) << "the fake left no server";

  EXPECT_FALSE(service->StopOwnServer(ctx));
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::LoopbackPortAnswers(port_); }));
  EXPECT_EQ(fake.Runs().back(), "kill-server");
}

TEST_F(AdbServerTest, AServerThatWasAlreadyRunningIsLeftAlone) {
  // The server answers before any run, so the probe in Devices records nothing and StopOwnServer
  // runs no kill-server; the fake sees only one run.
  ASSERT_TRUE(fake.StartServer(port_));
  EXPECT_FALSE(service->Devices(ctx).err);
  EXPECT_FALSE(service->StopOwnServer(ctx));
  EXPECT_TRUE(testing::LoopbackPortAnswers(port_));
  EXPECT_EQ(fake.Runs(), (std::vector<std::string>{"devices -l"}));
}

}  // namespace
}  // namespace larkspindle::adb
