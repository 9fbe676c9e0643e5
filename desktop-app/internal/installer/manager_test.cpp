/*
 * Tests the installer Manager against a fake adb placed at the runtime location inside a temporary
 * HOME, with no runtime manager attached. Each test builds a Fixture, scripts the fake's replies
 * with On, then calls an action such as Pair, Connect, InstallSelected, VerifySelected,
 * LaunchSelected or StartBootstrap, or just GetStatus, and checks the returned Status: phase,
 * message, chosen device, APK details and log lines. ActionRuns and LogText strip the calls and
 * notes that status reads add, so table cases compare only what the action itself caused. Other
 * tests cover status reads during an action, timeouts, the log ring's size, token redaction and
 * the exact JSON the page reads.
 */
#include "desktop-app/internal/installer/manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "desktop-app/internal/logging/redactor.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/hostport.h"
#include "internal/base/text.h"
#include "testing/fake_adb.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::installer {
namespace {

using testing::FakeAdb;
using Reply = FakeAdb::Reply;

// The adb path as log lines show it: the temporary HOME as "~".
constexpr const char* kAdb = "~/.local/share/larkspindle/runtime/platform-tools/" LS_PLATFORM_TAG "/adb";
// The serial carries a port, and the model's underscores turn into spaces in labels, as
// selected_label shows.
constexpr const char* kWatchLine =
    "192.168.1.9:40221 device product:rubyfish model:Pixel_Watch_2 device:rubyfish transport_id:4\n";
// A serial with no port, so choosing this device leaves selected_port at 0.
constexpr const char* kPhoneLine = "R58N device product:a52 model:SM_A525F device:a52q transport_id:2\n";
// The emulator entry, on which a debug APK may install.
constexpr const char* kEmulatorLine =
    "emulator-5554 device product:sdk_gwear_x86_64 model:sdk_gwear device:emu transport_id:1\n";

// Returns the fake's header, then each line, then a closing blank line. For example, Listing({})
// is the header followed by "\n".
std::string Listing(std::initializer_list<const char*> lines) {
  std::string out = testing::kDevicesHeader;
  for (const char* l : lines) out += l;
  return out + "\n";
}

// A temporary HOME with the fake adb at the runtime candidate, no SDK in the
// environment, a checkout as application root and no runtime manager.
struct Fixture {
  // Members are built in declaration order: home must exist before adb uses home.path(), and
  // checkout before the manager is rooted in it.
  testing::TempHome home;
  testing::TempDir checkout;
  testing::ScopedEnv no_android_home = testing::ScopedEnv::Unset("ANDROID_HOME");
  testing::ScopedEnv no_sdk_root = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
  // The fake sits at the runtime candidate path under the temporary HOME, so the locator finds it
  // without an SDK or PATH entry.
  FakeAdb adb{FakeAdb::RuntimePath(home.path())};
  // The runtime manager is nullptr, so the status's runtime part serialises as an empty platform
  // and no resources.
  std::shared_ptr<Manager> manager =
      NewManager(adb::NewService(adb::NewBinaryLocator(checkout.Join("desktop-app")), logging::NewRedactor()),
                 NewAPKLocator(checkout.Join("desktop-app")), nullptr, logging::NewRedactor());
  base::ContextPtr ctx = base::Context::Background();

  // Writes a one-byte release APK ("R") where the bundled locator looks and returns its full path.
  // The package name then resolves to app.larkspindle.watchapp.
  std::string ReleaseApk() {
    return checkout.WriteFile("desktop-app/bundled/watch-apk/larkspindle-watch-release.apk", "R");
  }
  // The debug counterpart, with body "D".
  std::string DebugApk() { return checkout.WriteFile("desktop-app/bundled/watch-apk/app-debug.apk", "D"); }
};

// The runs an action made (status reads' listing and queries left out).
std::vector<std::vector<std::string>> ActionRuns(const FakeAdb& adb) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : adb.Calls()) {
    const std::string joined = base::Join(c.args, " ");
    // Version and listing are matched exactly, while the package queries carry "-s serial" and are
    // therefore matched by substring.
    if (c.args == std::vector<std::string>{"version"} || c.args == std::vector<std::string>{"devices", "-l"} ||
        base::Contains(joined, "shell pm path") || base::Contains(joined, "shell dumpsys package")) {
      continue;
    }
    out.push_back(c.args);
  }
  return out;
}

// "source|message" of each log line but the listing notes.
std::vector<std::string> LogText(const Status& st) {
  std::vector<std::string> out;
  for (const auto& l : st.logs) {
    if (l.message != "已刷新设备列表") out.push_back(l.source + "|" + l.message);
  }
  return out;
}

// Table-driven: each case starts from a fresh Fixture, runs its scenario and action, and compares
// the phase, the message, the action's adb runs and, where given, its log lines.
TEST(InstallerManager, FlowsEndInTheirPhaseAndMessage) {
  using Args = std::vector<std::vector<std::string>>;
  using Lines = std::vector<std::string>;
  const std::string adb = kAdb;
  // runs and logs may hold "@release", which is replaced with the release APK path. An empty logs
  // list means the logs go unchecked.
  struct Case {
    std::string name;
    std::function<void(Fixture&)> scenario;
    std::function<Status(Fixture&)> act;
    std::string phase, message;
    Args runs;
    Lines logs;
  };
  // Fields in order: pairing IP, pairing port, pairing code, connect IP, connect port. "482913" is
  // the code that the loop checks never reaches a log.
  const PairRequest form{"192.168.1.9", "37153", "482913", "192.168.1.9", "40221"};
  // Each helper captures the request by value and returns the action closure for a case.
  auto pair = [](PairRequest r) { return [r](Fixture& f) { return f.manager->Pair(f.ctx, r); }; };
  auto connect = [](PairRequest r) { return [r](Fixture& f) { return f.manager->Connect(f.ctx, r); }; };
  auto both = [](PairRequest r) { return [r](Fixture& f) { return f.manager->PairAndConnect(f.ctx, r); }; };
  auto none = [](Fixture&) {};
  // The validation cases fail before adb runs, so both runs and logs stay empty.
  // ParsePortAndRuntimeMessages shows that a pairing port must parse to 1..65535.
  const std::vector<Case> cases = {
      {"empty pairing form", none, pair({}), "troubleshooting", "配对端口非法", {}, {}},
      {"pairing port 0", none, pair({"1.2.3.4", "0", "1"}), "troubleshooting", "配对端口非法", {}, {}},
      {"pairing port 65536", none, pair({"1.2.3.4", "65536", "1"}), "troubleshooting", "配对端口非法", {}, {}},
      {"pairing port 12a", none, pair({"1.2.3.4", "12a", "1"}), "troubleshooting", "配对端口非法", {}, {}},
      {"blank code",
       none,
       pair({"1.2.3.4", "37153", "  "}),
       "troubleshooting",
       "请填写配对 IP、配对端口和配对码",
       {},
       {}},
      {"pairing succeeds, port with blanks",
       [](Fixture& f) { f.adb.On("pair", {.out = "Successfully paired to 192.168.1.9:37153 [guid=adb-X]\n"}); },
       pair({" 192.168.1.9 ", " 37153 ", " 482913 "}), "done", "ADB 配对已完成", Args{{"pair", "192.168.1.9:37153"}},
       Lines{"adb|" + adb + " pair 192.168.1.9:37153", "adb|Successfully paired to 192.168.1.9:37153 [guid=adb-X]"}},
      {"pairing refused", [](Fixture& f) { f.adb.On("pair", {.err = "error: Failed to authenticate\n", .code = 1}); },
       pair(form), "troubleshooting", "无线调试认证失败，请重新确认配对码", Args{{"pair", "192.168.1.9:37153"}},
       Lines{"adb|" + adb + " pair 192.168.1.9:37153", "adb|error: Failed to authenticate"}},
      {"connect port", none, connect({"", "", "", "192.168.1.9", "x"}), "troubleshooting", "连接端口非法", {}, {}},
      {"connect address",
       none,
       connect({"", "", "", " ", "40221"}),
       "troubleshooting",
       "请填写连接 IP 和连接端口",
       {},
       {}},
      {"connect printed its failure but exited 0, another device listed",
       [](Fixture& f) {
         // The exit code is 0, but the printed failure becomes the message and the phase is
         // troubleshooting.
         f.adb.On("connect", {.out = "failed to connect to '192.168.1.9:40221': Connection refused\n"});
         f.adb.On("devices", {.out = Listing({kPhoneLine})});
       },
       connect(form), "troubleshooting", "failed to connect to '192.168.1.9:40221': Connection refused",
       Args{{"connect", "192.168.1.9:40221"}},
       Lines{"adb|" + adb + " connect 192.168.1.9:40221",
             "adb|failed to connect to '192.168.1.9:40221': Connection refused"}},
      {"connect accepted but the device is not listed",
       [](Fixture& f) {
         // connect reports success, yet the serial is missing from the listing, so the manager
         // reports that no device was detected after connecting.
         f.adb.On("connect", {.out = "connected to 192.168.1.9:40221\n"});
         f.adb.On("devices", {.out = Listing({kPhoneLine})});
       },
       connect(form), "troubleshooting", "连接成功后仍未检测到设备", Args{{"connect", "192.168.1.9:40221"}},
       Lines{"adb|" + adb + " connect 192.168.1.9:40221", "adb|connected to 192.168.1.9:40221"}},
      {"connect with a non-zero exit",
       [](Fixture& f) { f.adb.On("connect", {.err = "unable to connect to 192.168.1.9:40221\n", .code = 1}); },
       connect(form),
       "troubleshooting",
       "连接设备失败，请检查 IP、端口和同一 Wi\u2011Fi",
       Args{{"connect", "192.168.1.9:40221"}},
       {}},
      {"connect and the watch is listed",
       [](Fixture& f) {
         // A successful connect whose serial does appear in the listing ends in done.
         f.adb.On("connect", {.out = "connected to 192.168.1.9:40221\n"});
         f.adb.On("devices", {.out = Listing({kWatchLine})}, "connect");
       },
       connect(form),
       "done",
       "ADB 连接已完成",
       Args{{"connect", "192.168.1.9:40221"}},
       {}},
      {"pair and connect with blank connection fields uses the pairing address and port",
       [](Fixture& f) { f.adb.On("devices", {.out = Listing({"192.168.1.9:37153 device model:W\n"})}, "connect"); },
       both({"192.168.1.9", "37153", "1", " ", ""}),
       "done",
       "ADB 连接已完成",
       Args{{"pair", "192.168.1.9:37153"}, {"connect", "192.168.1.9:37153"}},
       {}},
      {"pair and connect skips pairing with one device listed, whatever its state",
       [](Fixture& f) { f.adb.On("devices", {.out = Listing({"R58N offline\n"})}); },
       both(form),
       "done",
       "检测到已连接设备，跳过无线配对。",
       {},
       {}},
      {"pair and connect stops at a failed pairing",
       [](Fixture& f) { f.adb.On("pair", {.code = 1}); },
       both(form),
       "troubleshooting",
       "ADB 命令执行失败",
       Args{{"pair", "192.168.1.9:37153"}},
       {}},
      {"verify without a device",
       none,
       [](Fixture& f) { return f.manager->VerifySelected(f.ctx); },
       "troubleshooting",
       "未检测到目标设备",
       {},
       {}},
      {"verify without a package",
       [](Fixture& f) { f.adb.On("devices", {.out = Listing({kWatchLine})}); },
       [](Fixture& f) { return f.manager->VerifySelected(f.ctx); },
       "troubleshooting",
       "未找到可校验的手表包名",
       {},
       {}},
      {"verify, not installed",
       [](Fixture& f) {
         // The release APK gives the package name to query. The fake's pm failure means the app
         // counts as not installed, and both the command and adb's error are logged.
         f.ReleaseApk();
         f.adb.On("devices", {.out = Listing({kWatchLine})});
         f.adb.On("shell-pm", {.err = "Error: package app.larkspindle.watchapp was not found\n", .code = 1});
       },
       [](Fixture& f) { return f.manager->VerifySelected(f.ctx); },
       "troubleshooting",
       "手表 App 尚未安装到当前设备",
       {},
       Lines{"adb|" + adb + " -s 192.168.1.9:40221 shell pm path app.larkspindle.watchapp",
             "adb|Error: package app.larkspindle.watchapp was not found"}},
      {"verify, installed: the dump line by line, then the confirmation",
       [](Fixture& f) {
         // The dump's indented lines are logged trimmed, one per line, followed by a "watch" line
         // confirming the package and serial.
         f.ReleaseApk();
         f.adb.On("devices", {.out = Listing({kWatchLine})});
         f.adb.On("shell-pm", {.out = "package:/data/app/base.apk\n"});
         f.adb.On("shell-dumpsys", {.out = "Packages:\n  versionCode=140 minSdk=30\n  versionName=1.4.0\n"});
       },
       [](Fixture& f) { return f.manager->VerifySelected(f.ctx); },
       "done",
       "已校验手表状态，请在手表确认 bootstrap 确认页",
       {},
       Lines{"adb|" + adb + " -s 192.168.1.9:40221 shell dumpsys package app.larkspindle.watchapp",
             "adb|Packages:", "adb|versionCode=140 minSdk=30", "adb|versionName=1.4.0",
             "watch|已确认 app.larkspindle.watchapp 安装在 192.168.1.9:40221"}},
      {"install without a device",
       [](Fixture& f) { f.ReleaseApk(); },
       [](Fixture& f) { return f.manager->InstallSelected(f.ctx); },
       "troubleshooting",
       "未检测到可安装的设备，请先配对或选择设备",
       {},
       {}},
      {"install without a package",
       [](Fixture& f) { f.adb.On("devices", {.out = Listing({kWatchLine})}); },
       [](Fixture& f) { return f.manager->InstallSelected(f.ctx); },
       "troubleshooting",
       kAPKNotFoundHint,
       {},
       {}},
      {"a debug package is refused on a real watch",
       [](Fixture& f) {
         // Only a debug APK exists and the listed device is the networked watch, not an emulator,
         // so the install is refused before adb runs.
         f.DebugApk();
         f.adb.On("devices", {.out = Listing({kWatchLine})});
       },
       [](Fixture& f) { return f.manager->InstallSelected(f.ctx); },
       "troubleshooting",
       "当前仅检测到 debug 手表 APK。公开发布和真实设备安装只允许 release 包；如需继续，请先提供 "
       "larkspindle-watch-release.apk。",
       {},
       {}},
      {"a release package installs",
       [](Fixture& f) {
         f.ReleaseApk();
         f.adb.On("devices", {.out = Listing({kWatchLine})});
         // Installs run as "-s serial install -r path", so an existing copy is replaced.
         f.adb.On("install", {.out = "Performing Streamed Install\nSuccess\n"});
       },
       [](Fixture& f) { return f.manager->InstallSelected(f.ctx); }, "done", "手表 APK 安装完成",
       Args{{"-s", "192.168.1.9:40221", "install", "-r", "@release"}},
       Lines{"adb|" + adb + " -s 192.168.1.9:40221 install -r @release", "adb|Performing Streamed Install",
             "adb|Success"}},
      {"an install failure",
       [](Fixture& f) {
         f.ReleaseApk();
         f.adb.On("devices", {.out = Listing({kWatchLine})});
         // This adb failure maps to the manager's own signature-mismatch message rather than to
         // adb's text.
         f.adb.On("install",
                  {.err = "adb: failed to install: Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: x]\n", .code = 1});
       },
       [](Fixture& f) { return f.manager->InstallSelected(f.ctx); },
       "troubleshooting",
       "安装失败：设备上已存在签名不一致的包",
       Args{{"-s", "192.168.1.9:40221", "install", "-r", "@release"}},
       {}},
      {"launch",
       [](Fixture& f) {
         // Launching sends one monkey event restricted to the package's launcher category on the
         // chosen serial.
         f.ReleaseApk();
         f.adb.On("devices", {.out = Listing({kWatchLine})});
       },
       [](Fixture& f) { return f.manager->LaunchSelected(f.ctx); },
       "done",
       "手表 App 已启动",
       Args{{"-s", "192.168.1.9:40221", "shell", "monkey", "-p", "app.larkspindle.watchapp", "-c",
             "android.intent.category.LAUNCHER", "1"}},
       {}},
      {"launch without a package",
       [](Fixture& f) { f.adb.On("devices", {.out = Listing({kWatchLine})}); },
       [](Fixture& f) { return f.manager->LaunchSelected(f.ctx); },
       "troubleshooting",
       "未找到可启动的手表包名",
       {},
       {}},
      {"bootstrap without a device",
       none,
       [](Fixture& f) { return f.manager->StartBootstrap(f.ctx, "larkspindle://bootstrap?x=1"); },
       "troubleshooting",
       "未检测到目标设备",
       {},
       {}},
      {"bootstrap",
       [](Fixture& f) { f.adb.On("devices", {.out = Listing({kWatchLine})}); },
       [](Fixture& f) { return f.manager->StartBootstrap(f.ctx, "larkspindle://bootstrap?name=it's"); },
       "done",
       "已发送配置链接，请在手表上确认",
       // The device's shell reads the command on standard input; the log shows both.
       Args{{"-s", "192.168.1.9:40221", "shell", "sh"}},
       Lines{"adb|" + adb + " -s 192.168.1.9:40221 shell sh <<< "
             "am start -W -a android.intent.action.VIEW -d 'larkspindle://bootstrap?name=it'\\''s'"}},
  };
  // A fresh Fixture per case keeps scripted replies, files and the manager's state from carrying
  // over.
  for (const Case& c : cases) {
    Fixture f;
    c.scenario(f);
    const Status st = c.act(f);
    EXPECT_EQ(st.phase, c.phase) << c.name;
    EXPECT_EQ(st.message, c.message) << c.name;
    // The release path lives in a random temporary checkout, so "@release" is filled in here. Log
    // lines show it with the HOME prefix as "~".
    const std::string release = f.checkout.Join("desktop-app/bundled/watch-apk/larkspindle-watch-release.apk");
    Args runs = c.runs;
    for (auto& argv : runs) {
      for (auto& a : argv) a = base::ReplaceAll(a, "@release", release);
    }
    EXPECT_EQ(ActionRuns(f.adb), runs) << c.name;
    if (!c.logs.empty()) {
      Lines want;
      for (const auto& l : c.logs)
        want.push_back(base::ReplaceAll(l, "@release", base::ReplaceAll(release, f.home.path(), "~")));
      EXPECT_EQ(LogText(st), want) << c.name;
    }
    // What is pasted in never reaches a log line or a command line.
    for (const auto& l : st.logs) EXPECT_EQ(l.message.find("482913"), std::string::npos) << c.name;
  }
}

// With two devices listed, nothing is chosen automatically and an install is refused without
// running adb install. An explicit choice then settles it.
TEST(InstallerManager, TwoDevicesLeaveTheChoiceOpenAndTheInstallIsRefused) {
  Fixture f;
  f.ReleaseApk();
  f.adb.On("connect", {.out = "connected to 192.168.1.9:40221\n"});
  f.adb.On("devices", {.out = Listing({kPhoneLine, kWatchLine})});
  Status st = f.manager->Connect(f.ctx, {"", "", "", "192.168.1.9", "40221"});
  EXPECT_EQ(st.phase, "done");
  EXPECT_EQ(st.message, "检测到多个 ADB 设备，请先选择目标手表");
  EXPECT_EQ(st.selected_serial, "");
  st = f.manager->InstallSelected(f.ctx);
  EXPECT_EQ(st.phase, "troubleshooting");
  EXPECT_EQ(st.message, "未检测到可安装的设备，请先配对或选择设备");
  EXPECT_TRUE(f.adb.CallsOf("install").empty());
  // Choosing one settles it.
  f.manager->SelectDevice(" 192.168.1.9:40221 ");
  st = f.manager->GetStatus(f.ctx);
  EXPECT_EQ(st.selected_serial, "192.168.1.9:40221");
  EXPECT_EQ(st.selected_label, "Pixel Watch 2");
  EXPECT_EQ(st.selected_port, 40221);
  EXPECT_EQ(st.message, "未检测到可安装的设备，请先配对或选择设备");  // status leaves the last action's
}

// A debug APK installs on the emulator with a local-only note and the ".debug" package name. A
// localBeta build from the checkout's watch-app output installs on the watch with the same note.
TEST(InstallerManager, DebugPackageOnAnEmulatorAndLocalBetaOnAWatchInstall) {
  {
    Fixture f;
    f.DebugApk();
    f.adb.On("devices", {.out = Listing({kEmulatorLine})});
    Status st = f.manager->InstallSelected(f.ctx);
    EXPECT_EQ(st.message, "已安装 debug APK，仅用于本地验证");
    EXPECT_EQ(st.apk.package_name, "app.larkspindle.watchapp.debug");
    EXPECT_EQ(f.adb.CallsOf("install").size(), 1u);
  }
  {
    Fixture f;
    // This path sits under the checkout root, beside desktop-app rather than inside it.
    f.checkout.WriteFile("watch-app/app/build/outputs/apk/localBeta/app-localBeta.apk", "L");
    f.adb.On("devices", {.out = Listing({kWatchLine})});
    Status st = f.manager->InstallSelected(f.ctx);
    EXPECT_EQ(st.phase, "done");
    EXPECT_EQ(st.message, "已安装 debug APK，仅用于本地验证");
  }
}

// The chosen serial is kept while it is listed and also when it disappears and two others remain.
// It is replaced when exactly one other device remains, and chosen again after a blank selection.
TEST(InstallerManager, TheChoiceFollowsTheListing) {
  Fixture f;
  f.ReleaseApk();
  f.adb.On("devices", {.out = Listing({kWatchLine, kPhoneLine})});
  // Choosing before the first read, since the listing holds two devices and none would be picked
  // on its own.
  f.manager->SelectDevice("192.168.1.9:40221");
  f.adb.On("shell-pm", {.out = "package:/data/app/base.apk\n"});
  f.adb.On("shell-dumpsys", {.out = "versionName=1.3.0\nversionCode=130\n"});
  Status st = f.manager->GetStatus(f.ctx);
  EXPECT_EQ(st.selected_serial, "192.168.1.9:40221");
  EXPECT_TRUE(st.apk.installed);
  EXPECT_EQ(st.apk.installed_version_name, "1.3.0");
  EXPECT_EQ(st.apk.installed_version_code, 130);
  // Gone, two others remain: the old choice stays, shown by its serial, and
  // its failing package query is silent.
  f.adb.On("devices", {.out = Listing({kPhoneLine, kEmulatorLine})});
  // Once the device is gone, the package query fails. The status just reports the package as not
  // installed, with the phase still idle because no action ran.
  f.adb.On("shell-pm", {.err = "error: device '192.168.1.9:40221' not found\n", .code = 1});
  st = f.manager->GetStatus(f.ctx);
  EXPECT_EQ(st.selected_serial, "192.168.1.9:40221");
  EXPECT_EQ(st.selected_label, "192.168.1.9:40221");
  EXPECT_FALSE(st.apk.installed);
  EXPECT_EQ(st.apk.installed_version_name, "");
  EXPECT_EQ(st.phase, "idle");
  // Gone, one other remains: that one is chosen.
  f.adb.On("devices", {.out = Listing({kPhoneLine})});
  st = f.manager->GetStatus(f.ctx);
  EXPECT_EQ(st.selected_serial, "R58N");
  EXPECT_EQ(st.selected_label, "SM A525F");
  EXPECT_EQ(st.selected_port, 0);
  // A blank selection clears it, and the listing chooses again.
  f.manager->SelectDevice("  ");
  EXPECT_EQ(f.manager->GetStatus(f.ctx).selected_serial, "R58N");
}

// Failed status-time queries, and even a missing adb, leave the last action's phase and message,
// the chosen serial and the log count untouched.
TEST(InstallerManager, FailuresWhileReadingTheStatusKeepThePhaseAndTheChoice) {
  Fixture f;
  f.ReleaseApk();
  f.adb.On("devices", {.out = Listing({kWatchLine})});
  Status st = f.manager->InstallSelected(f.ctx);
  ASSERT_EQ(st.message, "手表 APK 安装完成");
  // The baseline log count. Status reads that fail must not add lines.
  const size_t logged = st.logs.size();

  // The listing (whatever it printed) and the package query fail: no
  // devices, not installed, nothing logged.
  f.adb.On("devices", {.out = Listing({kWatchLine}),
                       .err = "error: protocol fault (couldn't read status): Connection reset by peer\n",
                       .code = 1});
  // The listing exits 1 despite printing a valid line, so it counts as no devices. The offline
  // package query leaves installed false.
  f.adb.On("shell-pm", {.err = "error: device offline\n", .code = 1});
  st = f.manager->GetStatus(f.ctx);
  EXPECT_EQ(st.phase, "done");
  EXPECT_EQ(st.message, "手表 APK 安装完成");
  EXPECT_TRUE(st.devices.empty());
  EXPECT_EQ(st.selected_serial, "192.168.1.9:40221");
  EXPECT_TRUE(st.apk.available);
  EXPECT_FALSE(st.apk.installed);
  EXPECT_EQ(st.logs.size(), logged);

  // adb gone: the hint, an empty listing written as [], the choice kept.
  ASSERT_FALSE(base::RemoveIfExists(f.adb.path()));
  testing::TempDir empty_bin;
  testing::ScopedEnv path("PATH", empty_bin.path());
  st = f.manager->GetStatus(f.ctx);
  EXPECT_FALSE(st.adb.available);
  EXPECT_EQ(st.adb.message,
            "未找到 ADB。请检查网络后稍等片刻让 Desktop 自动下载，或在 bundled 中提供 platform-tools，或安装 Android SDK。");
  // An empty device list is serialised as [] rather than null.
  EXPECT_EQ(base::ToJson(st)["devices"], base::Json::array());
  EXPECT_EQ(st.selected_serial, "192.168.1.9:40221");
  EXPECT_EQ(st.phase, "done");
  EXPECT_EQ(st.message, "手表 APK 安装完成");
  EXPECT_EQ(st.logs.size(), logged);
}

// The install reply is delayed 1.5 s, giving a concurrent status read time to see the "installing"
// phase and its message.
TEST(InstallerManager, AStatusReadDuringAnActionSeesItsPhase) {
  Fixture f;
  f.ReleaseApk();
  f.adb.On("devices", {.out = Listing({kWatchLine})});
  f.adb.On("install", {.out = "Success\n", .delay = 1.5});
  Status installed;
  // installed is written on the action thread and read only after join.
  std::thread action([&] { installed = f.manager->InstallSelected(f.ctx); });
  Status seen;
  const bool saw = testing::WaitUntil([&] {
    seen = f.manager->GetStatus(f.ctx);
    return seen.phase == "installing";
  });
  action.join();
  EXPECT_TRUE(saw);
  EXPECT_EQ(seen.message, "正在安装手表 APK");
  EXPECT_EQ(installed.phase, "done");
  EXPECT_EQ(installed.message, "手表 APK 安装完成");
  EXPECT_EQ(f.manager->GetStatus(f.ctx).phase, "done");
}

// The driver's own default is an hour here, so only the installer's limits
// (shortened for the test) can end a run of a context without a deadline; a
// context with a deadline of its own keeps it, even one past those limits.
TEST(InstallerManager, ActionsWithoutADeadlineRunUnderTheirOwnLimit) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string key;  // the fake's reply that waits
    std::function<Status(Manager&, const base::ContextPtr&)> act;
    std::string done;
  };
  const std::vector<Case> cases = {
      {"install", "install", [](Manager& m, const base::ContextPtr& c) { return m.InstallSelected(c); },
       "手表 APK 安装完成"},
      {"launch", "shell-monkey", [](Manager& m, const base::ContextPtr& c) { return m.LaunchSelected(c); },
       "手表 App 已启动"},
      {"bootstrap", "shell-am",
       [](Manager& m, const base::ContextPtr& c) { return m.StartBootstrap(c, "larkspindle://bootstrap?x=1"); },
       "已发送配置链接，请在手表上确认"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ReleaseApk();
    f.adb.On("devices", {.out = Listing({kWatchLine})});
    // A separate manager whose adb driver defaults to one hour, so only the installer's 200 ms
    // limits can cut off a run under the background context.
    auto manager = NewManager(adb::NewService(adb::NewBinaryLocator(f.checkout.Join("desktop-app")),
                                              logging::NewRedactor(), adb::ServiceOptions{.default_timeout = 1h}),
                              NewAPKLocator(f.checkout.Join("desktop-app")), nullptr, logging::NewRedactor(),
                              ManagerOptions{.install_timeout = 200ms, .launch_timeout = 200ms});

    // A 30 s delay outlasts the 200 ms limit. One recorded call shows the action ran once and
    // failed with the generic adb failure.
    f.adb.On(c.key, {.out = "Success\n", .delay = 30});
    Status st = c.act(*manager, f.ctx);
    EXPECT_EQ(st.phase, "troubleshooting");
    EXPECT_EQ(st.message, "ADB 命令执行失败");
    EXPECT_EQ(f.adb.CallsOf(c.key).size(), 1u);

    // A 1 s delay still exceeds 200 ms, but the context's own 5-minute deadline applies instead,
    // so the action completes.
    f.adb.On(c.key, {.out = "Success\n", .delay = 1});
    auto [own, cancel] = base::Context::WithTimeout(f.ctx, std::chrono::minutes(5));
    st = c.act(*manager, own);
    // Releases the timeout context once the action has returned.
    cancel();
    EXPECT_EQ(st.phase, "done");
    EXPECT_EQ(st.message, c.done);
  }
}

// Each status read logs a listing note only when the device list differs from the previous read.
TEST(InstallerManager, AListingThatChangedNothingIsNoEvent) {
  Fixture f;
  // Performs one status read and counts the listing notes in its log.
  auto notes = [&] {
    int n = 0;
    for (const auto& l : f.manager->GetStatus(f.ctx).logs) n += l.message == "已刷新设备列表";
    return n;
  };
  // The first listing is logged, its repeats are not.
  EXPECT_EQ(notes(), 1);
  EXPECT_EQ(notes(), 1);
  EXPECT_EQ(notes(), 1);
  // A device comes: logged once more; it stays: nothing more.
  f.adb.On("devices", {.out = "List of devices attached\n10.0.0.5:5555 device product:w model:Watch device:d\n"});
  // A changed listing, even without a trailing blank line, adds exactly one note.
  EXPECT_EQ(notes(), 2);
  EXPECT_EQ(notes(), 2);
  // It goes: logged again.
  f.adb.On("devices", {.out = "List of devices attached\n\n"});
  EXPECT_EQ(notes(), 3);
}

TEST(InstallerManager, TheRingKeepsTheNewest200Lines) {
  Fixture f;
  std::string out;
  for (int i = 1; i <= 200; ++i) out += "line " + std::to_string(i) + "\n";
  // Every output line of the pairing becomes its own "adb" log line.
  f.adb.On("pair", {.out = out});  // the command line plus 200 output lines: 201
  Status st = f.manager->Pair(f.ctx, {"1.2.3.4", "5", "6"});
  ASSERT_EQ(st.logs.size(), kLogCapacity);
  // The status read after the pairing added one listing note: the command
  // line and "line 1" are gone.
  EXPECT_EQ(st.logs.front().message, "line 2");
  EXPECT_EQ(st.logs[198].message, "line 200");
  EXPECT_EQ(st.logs.back().message, "已刷新设备列表");
  for (const auto& l : st.logs) {
    EXPECT_EQ(l.source, "adb");
    // Every entry carries an RFC 3339 timestamp in its at field.
    EXPECT_TRUE(base::ParseRFC3339(l.at).ok()) << l.at;
  }
}

// The fake echoes the token on stdout and stderr and fails, so the message and all three log lines
// must show it redacted while the device still receives the full URI.
TEST(InstallerManager, ATokenInTheDeepLinkNeverShows) {
  Fixture f;
  const std::string token = "Zk3v9QeM1rT8yW2pL5nB7xC4dF6gH0jK1mN3oP5qR7s";
  f.adb.On("devices", {.out = Listing({kWatchLine})});
  f.adb.On("shell-am", {.out = "Starting: Intent { dat=larkspindle://bootstrap?deviceToken=" + token + " }\n",
                        .err = "Error: Activity not started, unable to resolve deviceToken=" + token + "\n",
                        .code = 1});
  Status st =
      f.manager->StartBootstrap(f.ctx, "larkspindle://bootstrap?api=http://192.168.1.2:8787&deviceToken=" + token);
  EXPECT_EQ(st.phase, "troubleshooting");
  const std::string json = base::ToJson(st).dump();
  // The whole serialised status, not just the logs, must be free of the token.
  EXPECT_EQ(json.find(token), std::string::npos) << json;
  EXPECT_NE(st.message.find("deviceToken=[REDACTED]"), std::string::npos) << st.message;
  int redacted = 0;
  for (const auto& l : st.logs) redacted += base::Contains(l.message, "deviceToken=[REDACTED]") ? 1 : 0;
  // One redacted line each for the command, stdout and stderr.
  EXPECT_EQ(redacted, 3);  // command, stdout, stderr
  // The URI itself reached the device whole.
  EXPECT_EQ(f.adb.CallsOf("shell-am").at(0).uri,
            "larkspindle://bootstrap?api=http://192.168.1.2:8787&deviceToken=" + token);
}

// The record the install page reads after a check, with every key present:
// the device, the choice, the package and what the watch has installed.
TEST(InstallerManager, AFullStatusAsThePageReadsIt) {
  // A verify that succeeds yields a status with every key. The comparison covers key order and the
  // exact JSON text, apart from the timestamped logs.
  Fixture f;
  const std::string apk = f.ReleaseApk();
  // This metadata supplies versionName 2.0.1 and versionCode 201 for the bundled APK, as the
  // expected JSON shows.
  f.checkout.WriteFile("desktop-app/bundled/watch-apk/output-metadata.json",
                       R"({"elements":[{"outputFile":"","versionName":"2.0.1","versionCode":201}]})");
  f.adb.On("devices", {.out = Listing({kWatchLine})});
  f.adb.On("shell-pm", {.out = "package:/data/app/w/base.apk\n"});
  f.adb.On("shell-dumpsys", {.out = "    versionName=1.9.0\n    versionCode=190 minSdk=30\n"});
  base::Json j = base::ToJson(f.manager->VerifySelected(f.ctx));
  ASSERT_FALSE(j["logs"].empty()) << j.dump();
  bool printed = false;
  for (const auto& line : j["logs"]) {
    std::vector<std::string> keys;
    for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
    // What adb printed is marked as its output; the command and our own lines are not.
    if (base::HasPrefix(line["message"].get<std::string>(), f.adb.path())) EXPECT_FALSE(line.contains("output"));
    // Lines that start with the adb path are commands. Only lines adb printed carry "output":
    // true, and that key comes last.
    if (line.contains("output")) {
      printed = true;
      EXPECT_EQ(line["output"], true) << line.dump();
      EXPECT_EQ(keys, (std::vector<std::string>{"at", "source", "message", "output"})) << line.dump();
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"at", "source", "message"})) << line.dump();
    }
  }
  EXPECT_TRUE(printed) << j["logs"].dump();
  // The check's own line comes last: the final read listed the same devices
  // as before and logged nothing.
  EXPECT_EQ(j["logs"].back()["source"], "watch") << j["logs"].dump();
  // Logs are removed before the exact comparison because their timestamps vary.
  j.erase("logs");
  // The sha256 is that of the one-byte "R" body. The runtime part is empty because the fixture has
  // no runtime manager.
  EXPECT_EQ(j.dump(),
            R"({"adb":{"available":true,"path":")" + f.adb.path() +
                R"(","version":"1.0.41","message":"ADB 可用","toolsVersion":"35.0.2-12147458","wirelessPairing":true},)"
            R"("devices":[{"serial":"192.168.1.9:40221","state":"device","product":"rubyfish",)"
            R"("model":"Pixel Watch 2","device":"rubyfish","transportId":"4","isEmulator":false,"isWatch":true,)"
            R"("displayName":"Pixel Watch 2"}],"selectedSerial":"192.168.1.9:40221",)"
            R"("selectedLabel":"Pixel Watch 2","selectedPort":40221,)"
            R"("apk":{"path":")" + apk + R"(","label":"bundled watch release APK","versionName":"2.0.1",)"
            R"("versionCode":201,"packageName":"app.larkspindle.watchapp","sha256":")" + base::Sha256Hex("R") +
                R"(","debug":false,"available":true,"devFallback":false,"installed":true,)"
                R"("installedVersionName":"1.9.0","installedVersionCode":190},)"
                R"("runtime":{"platform":"","resources":{}},"phase":"done",)"
                R"("message":"已校验手表状态，请在手表确认 bootstrap 确认页"})");
}

// Without adb, an SDK or an APK, the idle status omits fields that have no value and writes logs
// as null because nothing was logged.
TEST(InstallerManager, IdleStatusWithoutAdb) {
  testing::TempHome home;
  testing::TempDir checkout, empty_bin;
  testing::ScopedEnv no_android_home = testing::ScopedEnv::Unset("ANDROID_HOME");
  testing::ScopedEnv no_sdk_root = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
  // An empty PATH keeps any adb installed on the machine from being found.
  testing::ScopedEnv path("PATH", empty_bin.path());
  auto manager = NewManager(adb::NewService(adb::NewBinaryLocator(checkout.path()), logging::NewRedactor()),
                            NewAPKLocator(checkout.path()), nullptr, logging::NewRedactor());
  const Status st = manager->GetStatus(base::Context::Background());
  EXPECT_EQ(
      base::ToJson(st).dump(),
      R"({"adb":{"available":false,"message":"未找到 ADB。请检查网络后稍等片刻让 Desktop 自动下载，或在 bundled 中提供 )"
      R"(platform-tools，或安装 Android SDK。","wirelessPairing":false},"devices":[],"apk":{"debug":false,"available":false,)"
      R"("message":"未找到可安装的手表 APK。请检查网络后稍等片刻让 Desktop 自动下载，或先在本地构建 watch-app，)"
      R"(或在 bundled/watch-apk 中提供 release APK。","devFallback":false,"installed":false},)"
      R"("runtime":{"platform":"","resources":{}},"phase":"idle","logs":null})");
  // An action without adb fails with the driver's text and logs nothing.
  const Status paired = manager->Pair(base::Context::Background(), {"1.2.3.4", "5", "6"});
  // An action without adb fails with the driver's own text and adds no log lines.
  EXPECT_EQ(paired.phase, "troubleshooting");
  EXPECT_EQ(paired.message, "adb not found");
  EXPECT_TRUE(paired.logs.empty());
}

TEST(InstallerManager, ParsePortAndRuntimeMessages) {
  struct Case {
    std::string text;
    int port;
    std::string err;
  };
  // Surrounding blanks are trimmed, signs are rejected, 0 is out of range, 65535 is accepted, and
  // an over-long number is reported as out of range.
  for (const Case& c : std::vector<Case>{{" 443 ", 443, ""},
                                         {"", 0, "empty port"},
                                         {"-1", 0, "invalid port"},
                                         {"+80", 0, "invalid port"},
                                         {"0", 0, "port out of range"},
                                         {"65535", 65535, ""},
                                         {"99999999999999999999", 0, "port out of range"}}) {
    auto r = base::ParsePort(c.text);
    EXPECT_EQ(r.err.message(), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(r.value, c.port) << c.text;
    }
  }
  // A resource's own message is returned first, as watchApk shows. Without one, platformTools gets
  // a text for its phase.
  runtime::Status rt;
  rt.resources["platformTools"] = {.kind = "platformTools", .phase = "downloading"};
  rt.resources["watchApk"] = {.kind = "watchApk", .phase = "downloading", .message = "正在下载手表安装包"};
  rt.resources["cloudflared"] = {.kind = "cloudflared", .phase = "checking"};
  EXPECT_EQ(RuntimeResourceMessage(rt, "platformTools"), "正在下载运行时资源");
  EXPECT_EQ(RuntimeResourceMessage(rt, "watchApk"), "正在下载手表安装包");
  // cloudflared in "checking" and an absent key both give an empty message.
  EXPECT_EQ(RuntimeResourceMessage(rt, "cloudflared"), "");
  EXPECT_EQ(RuntimeResourceMessage(rt, "missing"), "");
  // Each phase maps to its own text, and "ready" gives an empty one.
  for (auto [phase, text] : std::vector<std::pair<std::string, std::string>>{{"extracting", "正在解压运行时资源"},
                                                                             {"verifying", "正在校验运行时资源"},
                                                                             {"error", "运行时资源准备失败"},
                                                                             {"ready", ""}}) {
    rt.resources["platformTools"].phase = phase;
    EXPECT_EQ(RuntimeResourceMessage(rt, "platformTools"), text) << phase;
  }
}

}  // namespace
}  // namespace larkspindle::installer
