// The diagnostics of the whole program: every child that prints a secret,
// every code the user redeemed or typed and the widget credential, then the
// copied and the exported text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop-app/app.h"
#include "desktop-app/internal/platform/memory_keychain.h"
#include "desktop-app/internal/widgetauth/system_store.h"
#include "desktop-app/internal/widgetauth/token.h"
#include "desktop-app/lifecycle_test.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/fake_adb.h"
#include "testing/fake_exec.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::desktop {
namespace {

// One secret and where it comes from. A printed one is a line of a child's
// output, which must reach the text redacted as want; the others are only
// held by the program and must not reach it at all.
struct Planted {
  std::string source;   // "service", "cloudflared", "adb", or what holds it
  std::string printed;  // the child's line; empty when nothing prints it
  std::string secret;
  std::string want;  // the line as the text shows it; empty when not printed
};

// The lines of a child that prints source's planted lines, then a last line.
std::string PrintLines(const std::vector<Planted>& planted, const std::string& source) {
  // The script prints the planted lines in the order of the vector, then the closing line.
  std::string script;
  for (const auto& p : planted) {
    // printf '%s\n' prints the single-quoted line as it stands, so a "%" in it is not read as a
    // format; a planted line must hold no single quote, which would end the shell quoting.
    if (p.source == source) script += "printf '%s\\n' '" + p.printed + "'\n";
  }
  // The closing line comes after every planted line of that child, so seeing it in the text means
  // all of them were captured.
  return script + "echo '" + source + " planted all'\n";
}

// The canned output of the fake adb: the "adb" entries' printed lines, each ending with a line
// feed. It has no closing line because the pairing call has finished before the diagnostics are
// read.
std::string AdbOutput(const std::vector<Planted>& planted) {
  std::string out;
  for (const auto& p : planted) {
    if (p.source == "adb") out += p.printed + "\n";
  }
  return out;
}

// How a line appears inside the JSON text.
std::string Encoded(const std::string& line) {
  const std::string quoted = base::Json(line).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// Members are built in declaration order, and that order is needed: home_ comes before tunnel_ and
// adb_, which take its path, tunnel_ before api_, which takes its APIBase, and checkout_ before
// cwd_, which changes into it.
class DiagnosticsApp : public ::testing::Test {
 protected:
  // Each child program the app looks up goes through bin_: pgrep exits 1 and go exits 0. The
  // settings are written before App::New runs, with the automatic start and the floating widget
  // off.
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    bin_.Add("pgrep", "exit 1\n");
    bin_.Add("go", "exit 0\n");
    const std::string dir = home_.Join(".config/larkspindle");
    // The file helpers return an error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(base::MkdirAll(dir, 0755));
    ASSERT_FALSE(base::WriteFileAtomic(dir + "/desktop-settings.json",
                                       R"({"autoStartBackend":false,"floatingWidgetEnabled":false})"));
    repo_.WriteFile("scripts/start-local.sh", "#!/bin/sh\nexec sleep 1000\n", 0755);
  }
  // The fixture's temporary directories are destroyed after TearDown, so this waits until the
  // runtime manager no longer reports the service running before they go. Nothing is done when the
  // test never created the app.
  void TearDown() override {
    if (!app_) return;
    app_->Shutdown();
    EXPECT_TRUE(testing::WaitUntil([&] { return !app_->runtime_manager()->EnsureRunning(); }));
  }

  // The name must be one that App::Bind registered; Find's result is dereferenced as it is.
  base::Result<base::Json> Call(const std::string& name, base::Json args) {
    return (*registry_.Find(name))(args);
  }

  testing::TempHome home_;
  testing::ScopedEnv no_config_{"LARKSPINDLE_CONFIG", ""};
  testing::ScopedEnv manifest_{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", "http://127.0.0.1:9/channel.json"};
  testing::FakeTunnel tunnel_{home_.path()};
  testing::ScopedEnv api_{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", tunnel_.APIBase()};
  testing::FakeAdb adb_{testing::FakeAdb::RuntimePath(home_.path())};
  testing::FakeBinDir bin_;
  testing::TempDir checkout_;
  testing::ScopedChdir cwd_{checkout_.path()};
  testing::TempDir repo_;
  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  shell::MethodRegistry registry_;
  std::shared_ptr<App> app_;
};

// Plants every secret, brings up the service, both tunnels and an adb pairing, then reads the
// copied and the exported diagnostics and checks each text for every secret. Steps run in order:
// children print only once started, and the widget credential exists only after Startup.
TEST_F(DiagnosticsApp, NoSecretOfAnyChildOrCodeOrCredentialReachesTheCopiedOrExportedText) {
  const std::string home = home_.path();
  // Each of the three children prints the same six shapes: a key=value pair, a JSON field, a
  // bearer header, a deviceToken, a pairing code in prose and the home path. The home path is
  // expected as "~", so the whole home directory counts as a secret.
  const std::vector<Planted> planted = {
      {"service", "svc kv: token=svc-kv-1111, mode=lan", "svc-kv-1111", "svc kv: token=[REDACTED], mode=lan"},
      {"service", R"(svc json: {"deviceToken":"svc-json-2222","note":"x"})", "svc-json-2222",
       R"(svc json: {"deviceToken":"[REDACTED]","note":"x"})"},
      {"service", "svc bearer: Authorization: Bearer svc-bearer-3333", "svc-bearer-3333",
       "svc bearer: Authorization: Bearer [REDACTED]"},
      {"service", "svc device: paired deviceToken=svc-dt-4444", "svc-dt-4444",
       "svc device: paired deviceToken=[REDACTED]"},
      {"service", "svc prose: pairing code: 918273", "918273", "svc prose: pairing code: [REDACTED]"},
      {"service", "svc home: config at " + home + "/.larkspindle/config.json", home,
       "svc home: config at ~/.larkspindle/config.json"},
      {"cloudflared", "cf kv: tunnelToken=cf-kv-1111 origin=ok", "cf-kv-1111",
       "cf kv: tunnelToken=[REDACTED] origin=ok"},
      {"cloudflared", R"(cf json: {"token":"cf-json-2222"})", "cf-json-2222", R"(cf json: {"token":"[REDACTED]"})"},
      {"cloudflared", "cf bearer: authorization=Bearer cf-bearer-3333", "cf-bearer-3333",
       "cf bearer: authorization=Bearer [REDACTED]"},
      {"cloudflared", "cf device: deviceToken=cf-dt-4444", "cf-dt-4444", "cf device: deviceToken=[REDACTED]"},
      {"cloudflared", "cf prose: Pairing code: 527361", "527361", "cf prose: Pairing code: [REDACTED]"},
      {"cloudflared", "cf home: credentials in " + home + "/.cloudflared", home, "cf home: credentials in ~/.cloudflared"},
      {"adb", "adb kv: access_token=adb-kv-1111", "adb-kv-1111", "adb kv: access_token=[REDACTED]"},
      {"adb", R"(adb json: {"pairingCode":"adb-json-2222"})", "adb-json-2222",
       R"(adb json: {"pairingCode":"[REDACTED]"})"},
      {"adb", "adb bearer: Authorization: Bearer adb-bearer-3333", "adb-bearer-3333",
       "adb bearer: Authorization: Bearer [REDACTED]"},
      {"adb", "adb device: deviceToken=adb-dt-4444", "adb-dt-4444", "adb device: deviceToken=[REDACTED]"},
      {"adb", "adb prose: Successfully paired, pairing code: 640215", "640215",
       "adb prose: Successfully paired, pairing code: [REDACTED]"},
      {"adb", "adb home: keys in " + home + "/.android/adbkey", home, "adb home: keys in ~/.android/adbkey"},
      // Held by the program, printed by nobody.
      {"the regular configuration code", "", "CFG-REGULAR-7777", ""},
      {"the developer configuration code", "", "CFG-DEV-8888", ""},
      {"the redeemed tunnel token", "", "tok-road-1", ""},
      {"the typed adb pairing code", "", "PAIR-TYPED-6666", ""},
  };

  // The service is the real one behind a wrapper that prints first.
  checkout_.WriteFile("desktop-app/larkspindle-desktop.json", R"({"name":"larkspindle-desktop"})");
  // The wrapper prints the planted lines and then execs the built service with the same arguments,
  // so the service runs as usual after them. LS_PLATFORM_TAG is joined to the path as a string
  // literal.
  checkout_.WriteFile("desktop-app/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle",
                      "#!/bin/sh\n" + PrintLines(planted, "service") + "exec '" + testing::BuildDir() +
                          "/bin/larkspindle' \"$@\"\n",
                      0755);
  // cloudflared prints before it runs on.
  testing::WriteScript(
      home_.Join(".local/share/larkspindle/runtime/cloudflared/" LS_PLATFORM_TAG), "cloudflared",
      PrintLines(planted, "cloudflared") + "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv.txt\"\nexec sleep 1000\n");
  // The fake adb answers a "pair" call with the adb entries' lines.
  adb_.On("pair", {.out = AdbOutput(planted)});

  // The store writes into the in-memory keychain, which is checked directly below.
  auto store = std::make_shared<widgetauth::SystemStore>(keychain_);
  app_ = App::New({.widget_store = store});
  (void)app_->Bind(registry_);
  app_->Startup(std::make_shared<testsupport::NoShell>());
  // The credential is made and stored only after Startup, and the held-secret list gets it only at
  // the end.
  auto credential = widgetauth::GenerateToken();
  ASSERT_FALSE(credential.err);
  ASSERT_FALSE(store->Write(credential.value));

  // The regular service, on a port of its own.
  ASSERT_FALSE(Call("StartBackendWithRequest",
                    base::Json::array({{{"mode", "lan"}, {"port", std::to_string(testing::FreePort())}}}))
                   .err);
  // Both configuration codes redeemed against the loopback tunnel service;
  // the developer tunnel's cloudflared follows the developer environment.
  ASSERT_FALSE(Call("RedeemManagedTunnelCode", base::Json::array({"CFG-REGULAR-7777"})).err);
  // The developer code goes into the registry here; EnsureDeveloperEnvironment then starts the
  // developer tunnel's cloudflared, the one that prints.
  auto redeemed = Call("RedeemDeveloperTunnelCode", base::Json::array({"CFG-DEV-8888"}));
  ASSERT_FALSE(redeemed.err) << redeemed.err.message();
  const base::Json developer = {{"enabled", true},
                                {"mode", "workspace"},
                                {"repoPath", repo_.path()},
                                {"baseURL", "http://10.0.2.2:" + std::to_string(testing::FreePort())},
                                {"deviceName", "watch"},
                                {"hostAlias", ""},
                                {"managedTunnelEnabled", true}};
  auto ensured = Call("EnsureDeveloperEnvironment", base::Json::array({developer}));
  ASSERT_FALSE(ensured.err);
  // Without a running tunnel, cloudflared's planted lines would never appear.
  ASSERT_EQ(ensured.value["tunnel"]["running"], true) << ensured.value.dump();
  // A typed pairing code; adb answers with its own lines.
  auto paired = Call("RunADBPair", base::Json::array({{{"pairIP", "127.0.0.1"},
                                                       {"pairPort", "37000"},
                                                       {"pairingCode", "PAIR-TYPED-6666"},
                                                       {"connectIP", ""},
                                                       {"connectPort", ""},
                                                       {"selectedSerial", ""}}}));
  ASSERT_FALSE(paired.err);
  // The adb lines reach the text only through a pairing that got as far as "done".
  ASSERT_EQ(paired.value["phase"], "done") << paired.value.dump();

  // The value is read without checking err; a failed call would show up as a missing marker below.
  auto copy = [&] { return Call("CopyDiagnostics", base::Json::array()).value.get<std::string>(); };
  std::string copied;
  // This polls until both closing lines are in the copied text, which means each child's planted
  // lines have been read.
  ASSERT_TRUE(testing::WaitUntil([&] {
    copied = copy();
    return base::Contains(copied, "service planted all") && base::Contains(copied, "cloudflared planted all");
  })) << copied;
  // The copy that gets checked is taken once more, after both children's lines are known to be
  // present.
  copied = copy();
  auto exported_path = Call("ExportDiagnosticsBundle", base::Json::array());
  ASSERT_FALSE(exported_path.err) << exported_path.err.message();
  const std::string exported = base::ReadFile(exported_path.value.get<std::string>()).value;

  std::vector<Planted> held = planted;
  held.push_back({"the widget credential", "", credential.value, ""});
  // This proves the credential really was stored, so its absence from the texts below means
  // something.
  ASSERT_EQ(keychain_->Item(widgetauth::kKeychainService, widgetauth::kKeychainAccount), credential.value);
  // Pointers let the same checks run over both texts without copying them.
  const std::pair<const char*, const std::string*> outputs[] = {{"copied", &copied}, {"exported", &exported}};
  for (const auto& [name, text] : outputs) {
    SCOPED_TRACE(name);
    for (const auto& p : held) {
      SCOPED_TRACE(p.source + ": " + p.secret);
      // A held secret must never appear. A printed one must also appear in its redacted,
      // JSON-escaped form, which shows its line was kept, not dropped.
      EXPECT_FALSE(base::Contains(*text, p.secret));
      if (!p.want.empty()) {
        EXPECT_TRUE(base::Contains(*text, Encoded(p.want)));
      }
    }
  }
  // On any failure the whole copied text is printed once, after the per-secret messages.
  if (HasFailure()) ADD_FAILURE() << "the copied text:\n" << copied;
}

}  // namespace
}  // namespace larkspindle::desktop
