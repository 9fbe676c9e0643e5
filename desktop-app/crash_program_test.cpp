// The real larkspindle-desktop killed with SIGKILL at random moments while
// state-changing calls run, then started again: every state file parses,
// the tunnel binding and its token belong together (or the tunnel reads as
// not configured), no temporary file is left and the next start works.
// LS_CRASH_KILLS sets the number of kills (20 by default).

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop-app/desktop_child_test.h"
#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using testing::WaitUntil;

constexpr const char* kTornMessage = "托管隧道绑定与令牌不一致（上次保存被中断），请重新兑换配置码。";

int KillsWanted() {
  const char* text = std::getenv("LS_CRASH_KILLS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 20;
}

class Desktop : public childtest::DesktopChild {
 public:
  Desktop(const testing::TempDir& home, const testing::Checkout& checkout, const std::string& tunnel_api)
      : DesktopChild(home, {.args = {"--no-browser", "--ui-port", "0"},
                            .env = {{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", tunnel_api}},
                            .dir = checkout.path()}) {}
};

// One page of the program; calls can be sent without waiting for answers.
class Session {
 public:
  bool Open(const std::string& url) {
    const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
    const auto session = shell::testclient::Launch(port, url);
    if (session.empty()) return false;
    if (page_.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)) != 101) return false;
    page_.PageLoaded();
    return true;
  }
  void Send(const std::string& method, base::Json args = base::Json::array()) { page_.Call(++next_, method, args); }
  base::Json Call(const std::string& method, base::Json args = base::Json::array()) {
    const int id = ++next_;
    page_.Call(id, method, std::move(args));
    while (true) {
      base::Json msg = page_.Receive();
      if (msg.is_discarded()) return msg;
      if (msg.contains("id") && msg["id"] == id) return msg;
    }
  }

 private:
  int next_ = 0;
  shell::testclient::Page page_;
};

std::string ConfigDir(const testing::TempDir& home) { return home.Join(".config/larkspindle"); }

// Every file below HOME: JSON files must parse, and no temporary file of a
// replacement may be there.
void ExpectCleanFiles(const testing::TempDir& home, int round) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home.path(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file()) continue;
    const std::string path = it->path().string();
    const std::string name = it->path().filename().string();
    EXPECT_FALSE(base::Contains(name, ".tmp")) << "round " << round << ": temporary file left: " << path;
    if (base::HasSuffix(name, ".json")) {
      auto text = base::ReadFile(path);
      ASSERT_TRUE(text.ok()) << path;
      EXPECT_TRUE(base::ParseJson(text.value).ok()) << "round " << round << ": " << path << " does not parse";
    }
  }
}

// What the program reports for its tunnel agrees with the files: a
// configured tunnel has the token of its own save; otherwise the tunnel
// reads as not configured.
// Returns whether the tunnel was configured.
bool ExpectMatchingPair(const testing::TempDir& home, const base::Json& tunnel, int round) {
  const std::string root = ConfigDir(home) + "/managed-tunnel";
  EXPECT_EQ(tunnel.value("running", true), false) << "round " << round;
  if (!tunnel.value("configured", false)) {
    EXPECT_EQ(tunnel.value("state", ""), "unconfigured") << "round " << round;
    if (base::PathExists(root + "/binding.json") && base::PathExists(root + "/tunnel-token.txt")) {
      EXPECT_EQ(tunnel.value("message", ""), kTornMessage) << "round " << round;
    }
    return false;
  }
  const int64_t version = tunnel.value("tokenVersion", int64_t{0});
  const std::string token = "tok-road-" + std::to_string(version);
  EXPECT_EQ(tunnel.value("tokenFingerprint", ""), base::Sha256Hex(token).substr(0, 8))
      << "round " << round << ": binding " << version << " is used with another token";
  auto saved = base::ReadFile(root + "/tunnel-token.txt");
  EXPECT_EQ(saved.ok() ? saved.value : "", token + "\n") << "round " << round;
  return true;
}

// The newest modification time of the files below HOME. File times may be
// finer than the coarse clock a program takes its start time from, so a file
// the killed program wrote in its last moments can look as new as the next
// program's start, and that program would rightly leave it alone.
std::chrono::system_clock::time_point NewestFileTime(const testing::TempDir& home) {
  namespace fs = std::filesystem;
  std::chrono::system_clock::time_point newest{};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home.path(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    newest = std::max(newest, base::TimePointOf(st.st_mtim));
  }
  return newest;
}

TEST(CrashProgram, KillsDuringStateChangesLeaveParseableFilesMatchingPairsAndNoTemporaryFiles) {
  const int kills = KillsWanted();
  const unsigned seed = std::random_device{}();
  std::cout << "kills: " << kills << ", seed: " << seed << "\n";
  std::mt19937 rng(seed);

  testing::TempDir home;
  // No automatic start: the test is about the files, and parallel tests
  // would fight over the default port.
  home.WriteFile(".config/larkspindle/desktop-settings.json",
                 R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  testing::Checkout checkout;
  testing::FakeTunnel tunnel(home.path());
  tunnel.NumberRedemptions();

  int configured = 0;
  int torn = 0;
  int temporaries = 0;  // left behind by the kills, before the next start
  std::string identity;
  for (int round = 0; round <= kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Desktop p(home, checkout, tunnel.APIBase());
    ASSERT_FALSE(p.start_err_) << p.start_err_.message();
    const std::string url = p.WaitLaunchURL();
    ASSERT_FALSE(url.empty()) << "the start after kill " << round << " failed: " << p.ErrText();
    Session s;
    ASSERT_TRUE(s.Open(url)) << p.ErrText();

    // The state the last kill left, as the program sees it and on disk.
    base::Json snap = s.Call("GetSnapshot");
    ASSERT_TRUE(snap.contains("result")) << snap.dump();
    if (ExpectMatchingPair(home, snap["result"]["tunnel"], round)) ++configured;
    if (snap["result"]["tunnel"].value("message", "") == kTornMessage) ++torn;
    // config.json is opened by the first call that needs it, which sweeps
    // what a killed save left there; the settings file is opened at start-up.
    ASSERT_TRUE(s.Call("ClearBackendPairing").contains("result"));
    ExpectCleanFiles(home, round);
    auto settings = base::ReadFile(home.Join(".config/larkspindle/desktop-settings.json"));
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(base::ParseJson(settings.value).value.value("autoStartBackend", true), false) << settings.value;
    auto id = base::ReadFile(ConfigDir(home) + "/managed-tunnel/identity.json");
    if (id.ok()) {
      if (identity.empty()) identity = id.value;
      EXPECT_EQ(id.value, identity) << "the tunnel identity changed";
    }
    if (round == kills) {
      // The last start ends normally.
      ASSERT_FALSE(p.proc_->Signal(SIGTERM));
      EXPECT_FALSE(p.proc_->Wait());
      EXPECT_EQ(p.proc_->exit_code(), 0) << p.ErrText();
      break;
    }

    // Redemptions in flight, some of them at the same time, then a kill at
    // a random moment once the tunnel service has answered at least one.
    const size_t before = tunnel.Requests().size();
    // Settings and pairing saves go on beside them: the automatic start
    // written again (off: the test must not fight over the default port)
    // and the watch pairing cleared while no service runs.
    for (int i = 0; i < 6; ++i) {
      s.Send("RedeemManagedTunnelCode", base::Json::array({"CODE"}));
      s.Send("SetAutoStartBackend", base::Json::array({false}));
      if (i % 2 == 0) s.Send("ClearBackendPairing");
    }
    ASSERT_TRUE(WaitUntil([&] { return tunnel.Requests().size() > before; })) << p.ErrText();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    ASSERT_FALSE(p.proc_->Signal(SIGKILL));
    p.proc_->Wait();
    for (const auto& e : std::filesystem::directory_iterator(ConfigDir(home) + "/managed-tunnel")) {
      if (base::Contains(e.path().filename().string(), ".tmp")) ++temporaries;
    }
    // The next program starts once what this one left is older than its start.
    const auto newest = NewestFileTime(home);
    ASSERT_TRUE(WaitUntil([&] { return base::CoarseNow() > newest; }));
  }
  std::cout << "starts with a usable binding: " << configured << ", with a torn one: " << torn
            << ", temporary files left by kills: " << temporaries << "\n";
  // The loop did save bindings that later starts used.
  EXPECT_GT(configured, 0);
}

}  // namespace
}  // namespace larkspindle::desktop
