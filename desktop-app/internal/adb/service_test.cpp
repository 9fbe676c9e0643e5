#include "desktop-app/internal/adb/service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "desktop-app/internal/adb/output.h"
#include "desktop-app/internal/logging/redactor.h"
#include "internal/base/text.h"
#include "testing/fake_adb.h"
#include "testing/temp_dir.h"
#include "testing/tool_dir.h"
#include "testing/wait.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::adb {
namespace {

using testing::FakeAdb;

// A temporary HOME with the fake at the runtime candidate; no SDK in the
// environment, so nothing else can answer.
class AdbServiceTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  testing::TempDir app_root_;
  testing::ScopedEnv no_android_home = testing::ScopedEnv::Unset("ANDROID_HOME");
  testing::ScopedEnv no_sdk_root = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
  FakeAdb fake{FakeAdb::RuntimePath(home_.path())};
  std::shared_ptr<Service> service = NewService(NewBinaryLocator(app_root_.path()), logging::NewRedactor());
  base::ContextPtr ctx = base::Context::Background();

  std::vector<std::string> Args(const std::string& key) {
    auto calls = fake.CallsOf(key);
    return calls.empty() ? std::vector<std::string>{} : calls.back().args;
  }
};

TEST_F(AdbServiceTest, ArgumentsOfEachOperation) {
  using V = std::vector<std::string>;
  EXPECT_FALSE(service->Connect(ctx, " 192.168.1.9 ", 40221).err);
  EXPECT_EQ(Args("connect"), (V{"connect", "192.168.1.9:40221"}));
  EXPECT_FALSE(service->Install(ctx, " R58 ", "/tmp/dir with space/app.apk").err);
  EXPECT_EQ(Args("install"), (V{"-s", "R58", "install", "-r", "/tmp/dir with space/app.apk"}));
  EXPECT_FALSE(service->Install(ctx, "   ", "a.apk").err);  // blank serial: adb picks the device
  EXPECT_EQ(Args("install"), (V{"install", "-r", "a.apk"}));
  EXPECT_FALSE(service->StartApp(ctx, "emulator-5554", "app.larkspindle.watchapp").err);
  EXPECT_EQ(Args("shell-monkey"), (V{"-s", "emulator-5554", "shell", "monkey", "-p", "app.larkspindle.watchapp", "-c",
                                     "android.intent.category.LAUNCHER", "1"}));
  fake.On("shell-pm", {.out = "package:/data/app/base.apk\n"});
  EXPECT_FALSE(service->InspectPackage(ctx, "", "app.x").err);
  EXPECT_EQ(Args("shell-pm"), (V{"shell", "pm", "path", "app.x"}));
  EXPECT_EQ(Args("shell-dumpsys"), (V{"shell", "dumpsys", "package", "app.x"}));
  EXPECT_FALSE(service->Shell(ctx, "R58", {"getprop", "ro.product.model"}).err);
  EXPECT_EQ(Args("shell-getprop"), (V{"-s", "R58", "shell", "getprop", "ro.product.model"}));
  EXPECT_FALSE(service->Devices(ctx).err);
  EXPECT_EQ(Args("devices"), (V{"devices", "-l"}));
  EXPECT_TRUE(service->Version(ctx).ok());
  EXPECT_EQ(Args("version"), (V{"version"}));
}

TEST_F(AdbServiceTest, PairingCodeGoesOnlyToStandardInput) {
  RunOutcome out = service->Pair(ctx, " 192.168.1.5 ", 37153, " 123456 ");
  ASSERT_FALSE(out.err) << out.err.message();
  auto calls = fake.CallsOf("pair");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"pair", "192.168.1.5:37153"}));
  EXPECT_EQ(calls[0].stdin_text, "123456\n");
  // The home directory shows as "~".
  EXPECT_EQ(out.result.command,
            "~/.local/share/larkspindle/runtime/platform-tools/" LS_PLATFORM_TAG "/adb pair 192.168.1.5:37153");
  EXPECT_EQ(out.result.command.find("123456"), std::string::npos);
  // Only pairing feeds standard input.
  service->Connect(ctx, "192.168.1.5", 5555);
  EXPECT_EQ(fake.CallsOf("connect").at(0).stdin_text, "");
}

// The device's shell reads the command on standard input, so the token in
// the link is on no command line of this machine; the shell still hands the
// URI to "am" as one word, byte for byte.
TEST_F(AdbServiceTest, DeepLinkReachesTheWatchShellWholeAndNeverOnOurCommandLine) {
  const std::string token = "Zk3v9QeM1rT8yW2pL5nB7xC4dF6gH0jK1mN3oP5qR7s";
  const std::vector<std::string> uris = {
      "larkspindle://bootstrap?deviceToken=" + token + "&name=Bob's watch",
      "larkspindle://bootstrap?deviceToken=" + token + "&x='';rm -rf /;'&y=$(id)`id` \"q\" \\ end'",
      "larkspindle://bootstrap?deviceToken=" + token + "&q='\\''&e='",
      "'larkspindle://bootstrap?deviceToken=" + token + "'",
      "larkspindle://bootstrap?deviceToken=" + token + "&nl=a\nexit 3\n&tab=\t&glob=*&home=~&hash=#c&bang=!&semi=;|&",
      "larkspindle://bootstrap?deviceToken=" + token + "&name=%E8%A1%A8&raw=表\\",
      "larkspindle://bootstrap?plain=1&deviceToken=" + token,
  };
  for (const auto& uri : uris) {
    SCOPED_TRACE(uri);
    RunOutcome out = service->StartDeepLink(ctx, "R58", uri);
    ASSERT_FALSE(out.err) << out.err.message();
    auto calls = fake.CallsOf("shell-am");
    ASSERT_FALSE(calls.empty());
    const auto& last = calls.back();
    EXPECT_EQ(last.args, (std::vector<std::string>{"-s", "R58", "shell", "sh"}));
    EXPECT_EQ(last.stdin_text, DeepLinkShellCommand(uri) + "\n");
    EXPECT_EQ(last.am_args,
              (std::vector<std::string>{"start", "-W", "-a", "android.intent.action.VIEW", "-d", uri}));
    EXPECT_EQ(out.result.command.find(token), std::string::npos) << out.result.command;
  }
  for (const auto& call : fake.Calls()) {
    for (const auto& arg : call.args) EXPECT_EQ(arg.find(token), std::string::npos) << arg;
  }
  EXPECT_EQ(DeepLinkShellCommand("a'b"), "am start -W -a android.intent.action.VIEW -d 'a'\\''b'");
  // The command text names what ran and what the device's shell was given.
  RunOutcome out = service->StartDeepLink(ctx, " ", "larkspindle://bootstrap?name=it's&deviceToken=" + token);
  EXPECT_EQ(out.result.command,
            "~/.local/share/larkspindle/runtime/platform-tools/" LS_PLATFORM_TAG "/adb shell sh <<< "
            "am start -W -a android.intent.action.VIEW -d 'larkspindle://bootstrap?name=it'\\''s&deviceToken=[REDACTED]");
}

TEST_F(AdbServiceTest, ARunPastItsDeadlineIsKilled) {
  fake.On("devices", {.out = "List of devices attached\n", .delay = 30});
  {
    auto [limited, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    DevicesOutcome out = service->Devices(limited);
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(out.result.exit_code, -1);
    EXPECT_EQ(out.err.message(), "ADB 命令执行失败");
  }
  // Without a deadline of its own, the driver's default applies.
  auto quick = NewService(NewBinaryLocator(app_root_.path()), logging::NewRedactor(),
                          ServiceOptions{.default_timeout = std::chrono::milliseconds(200)});
  DevicesOutcome out = quick->Devices(ctx);
  EXPECT_EQ(out.result.exit_code, -1);
  EXPECT_EQ(out.err.message(), "ADB 命令执行失败");
  // A deadline of the caller's own is kept even when it lies past the default.
  fake.On("devices", {.out = "List of devices attached\n", .delay = 1});
  {
    auto [own, cancel] = base::Context::WithTimeout(ctx, std::chrono::minutes(5));
    out = quick->Devices(own);
    cancel();
    EXPECT_EQ(out.result.exit_code, 0);
    EXPECT_FALSE(out.err);
  }
  // Cancelling the context ends the run too, once it has begun.
  fake.On("connect", {.out = "connected to 1.2.3.4:5\n", .delay = 30});
  auto [cancellable, cancel] = base::Context::WithCancel(ctx);
  std::thread t([c = cancel, this] {
    EXPECT_TRUE(testing::WaitUntil([&] { return !fake.CallsOf("connect").empty(); }));
    c();
  });
  RunOutcome killed = service->Connect(cancellable, "1.2.3.4", 5);
  t.join();
  EXPECT_EQ(killed.result.exit_code, -1);
  EXPECT_EQ(killed.err.message(), "ADB 命令执行失败");
}

TEST_F(AdbServiceTest, ExitStatusDecidesAndOutputIsRedacted) {
  // Exit 0 is success whatever the output says.
  fake.On("connect", {.out = "failed to connect to '192.168.1.9:40221': Connection refused\n"});
  EXPECT_FALSE(service->Connect(ctx, "192.168.1.9", 40221).err);
  // Non-zero: the classified message, the status kept.
  fake.On("install", {.out = "Performing Streamed Install\n",
                      .err = "adb: failed to install: Failure "
                             "[INSTALL_FAILED_VERSION_DOWNGRADE]\n",
                      .code = 1});
  RunOutcome out = service->Install(ctx, "R58", "/x.apk");
  EXPECT_EQ(out.err.message(), "安装失败：设备上已有更高版本");
  EXPECT_EQ(out.result.exit_code, 1);
  EXPECT_EQ(out.result.stdout_text, "Performing Streamed Install\n");
  EXPECT_EQ(out.result.combined,
            "Performing Streamed Install\n\nadb: failed to install: Failure [INSTALL_FAILED_VERSION_DOWNGRADE]");
  // A silent failure.
  fake.On("shell-monkey", {.code = 3});
  out = service->StartApp(ctx, "R58", "p");
  EXPECT_EQ(out.result.exit_code, 3);
  EXPECT_EQ(out.err.message(), "ADB 命令执行失败");
  // Secrets and the home directory never come back in the clear.
  const std::string uri = "larkspindle://bootstrap?deviceToken=SECRETSECRET123&x=1";
  fake.On("shell-am", {.out = "echo deviceToken=SECRETSECRET123 " + home_.path() + "/x\n",
                       .err = "Error: deviceToken=SECRETSECRET123\n",
                       .code = 255});
  out = service->StartDeepLink(ctx, "R58", uri);
  for (const std::string* text :
       std::vector<const std::string*>{&out.result.command, &out.result.stdout_text, &out.result.stderr_text,
                                       &out.result.combined, &out.err.message()}) {
    EXPECT_EQ(text->find("SECRETSECRET123"), std::string::npos) << *text;
    EXPECT_EQ(text->find(home_.path()), std::string::npos) << *text;
  }
  EXPECT_NE(out.result.command.find("deviceToken=[REDACTED]"), std::string::npos) << out.result.command;
}

TEST_F(AdbServiceTest, AnAdbThatCannotStartGivesTheFixedMessageNotTheSystemsText) {
  // Found (a candidate only has to exist), but without an execute bit.
  ASSERT_EQ(::chmod(fake.path().c_str(), 0644), 0);
  RunOutcome out = service->Connect(ctx, "192.168.1.9", 40221);
  EXPECT_EQ(out.result.exit_code, -1);
  EXPECT_EQ(out.err.message(), "ADB 命令执行失败");
  EXPECT_TRUE(base::HasSuffix(out.result.command, "/adb connect 192.168.1.9:40221")) << out.result.command;
  EXPECT_EQ(out.result.combined, "");
  EXPECT_TRUE(fake.Calls().empty());
  Status s = service->GetStatus(ctx);
  EXPECT_EQ(s, (Status{true, fake.path(), "", "ADB 已找到，但读取版本失败"}));
}

TEST_F(AdbServiceTest, StatusAndVersion) {
  Status s = service->GetStatus(ctx);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.path, fake.path());
  EXPECT_EQ(s.version, "1.0.41");
  EXPECT_EQ(s.message, "ADB 可用");
  EXPECT_EQ(base::ToJson(s).dump(), R"({"available":true,"path":")" + fake.path() +
                                        R"(","version":"1.0.41","message":"ADB 可用","toolsVersion":"35.0.2-12147458",)"
                                        R"("wirelessPairing":true})");

  fake.On("version", {.err = "boom", .code = 1});
  s = service->GetStatus(ctx);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.version, "");
  EXPECT_EQ(s.message, "ADB 已找到，但读取版本失败");
}

// Which adb answers, and whether it can pair: the downloaded platform tools
// (the runtime directory) come first; an adb from PATH older than platform
// tools 30 is found but reported unable to pair, in plain words, and its
// "pair" failure reads the same.
TEST(AdbPairing, AnOldAdbIsReportedAndADownloadedOneIsUsedInstead) {
  const std::string debian = "Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\n";
  const std::string current = "Android Debug Bridge version 1.0.41\nVersion 35.0.2-12147458\n";
  const struct {
    const char* name;
    const char* on_path;    // "adb version" of the adb on PATH; null: none there
    const char* runtime;    // of the downloaded one; null: not downloaded
    bool from_runtime;
    bool pairing;
  } cases[] = {
      {"only Debian's adb on PATH", debian.c_str(), nullptr, false, false},
      {"Debian's adb and the download", debian.c_str(), current.c_str(), true, true},
      {"only a current adb on PATH", current.c_str(), nullptr, false, true},
      {"an old download", nullptr, debian.c_str(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    testing::TempDir app_root;
    testing::ToolDir bin;  // the search path: shell tools, and adb when the case has one there
    testing::ScopedEnv no_android_home = testing::ScopedEnv::Unset("ANDROID_HOME");
    testing::ScopedEnv no_sdk_root = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
    testing::ScopedEnv path("PATH", bin.path());
    std::optional<FakeAdb> system, downloaded;
    if (c.on_path) {
      system.emplace(bin.path() + "/adb");
      system->On("version", {.out = c.on_path});
      system->On("pair", {.err = "adb: unknown command pair\n", .code = 1});
    }
    if (c.runtime) {
      downloaded.emplace(FakeAdb::RuntimePath(home.path()));
      downloaded->On("version", {.out = c.runtime});
      downloaded->On("pair", {.err = "adb: unknown command pair\n", .code = 1});
    }
    auto service = NewService(NewBinaryLocator(app_root.path()), nullptr);
    Status s = service->GetStatus(base::Context::Background());
    EXPECT_TRUE(s.available);
    EXPECT_EQ(s.path, c.from_runtime ? downloaded->path() : system->path());
    EXPECT_EQ(s.wireless_pairing, c.pairing);
    if (c.pairing) {
      EXPECT_EQ(s.message, "ADB 可用");
    } else {
      EXPECT_EQ(s.tools_version, "29.0.6-debian");
      EXPECT_EQ(s.message, NoPairingStatusMessage(c.from_runtime ? "runtime/platform-tools/" LS_PLATFORM_TAG : "system PATH",
                                                  "29.0.6-debian"));
      EXPECT_TRUE(base::Contains(s.message, "不支持无线配对")) << s.message;
      RunOutcome out = service->Pair(base::Context::Background(), "192.168.1.9", 37153, "123456");
      EXPECT_EQ(out.err.message(), kNoPairingMessage);
    }
  }
}

TEST_F(AdbServiceTest, PackageInspection) {
  // Not found: not installed, no error.
  fake.On("shell-pm", {.err = "Error: package App.X was not found\n", .code = 1});
  PackageOutcome out = service->InspectPackage(ctx, "R58", "app.x");
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.info, PackageInfo{});
  EXPECT_TRUE(fake.CallsOf("shell-dumpsys").empty());
  // Another failure is passed on.
  fake.On("shell-pm", {.err = "error: device offline\n", .code = 1});
  out = service->InspectPackage(ctx, "R58", "app.x");
  EXPECT_EQ(out.err.message(), "设备当前离线，请重新连接");
  // Installed: the last version lines win.
  fake.On("shell-pm", {.out = "package:/data/app/~~a/base.apk\n"});
  fake.On("shell-dumpsys", {.out = "Packages:\n  versionCode=14 minSdk=30\n  versionName=1.3.0\n"
                                   "  versionCode=15 minSdk=30\n  versionName=1.4.0\n"});
  out = service->InspectPackage(ctx, "R58", "app.x");
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.info, (PackageInfo{true, "1.4.0", 15, "/data/app/~~a/base.apk"}));
  EXPECT_NE(out.result.stdout_text.find("versionName=1.3.0"), std::string::npos);  // the dump's result
  // A failed dump still reports the path.
  fake.On("shell-dumpsys", {.code = 1});
  out = service->InspectPackage(ctx, "R58", "app.x");
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.info, (PackageInfo{true, "", 0, "/data/app/~~a/base.apk"}));
  // No "package:" line: not installed, versions still read.
  fake.On("shell-pm", {.out = "\n"});
  fake.On("shell-dumpsys", {.out = "versionName=2\n"});
  out = service->InspectPackage(ctx, "R58", "app.x");
  EXPECT_EQ(out.info, (PackageInfo{false, "2", 0, ""}));
}

}  // namespace
}  // namespace larkspindle::adb
