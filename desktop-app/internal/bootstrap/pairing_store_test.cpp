/*
 * Runs PairingStore against real files under a temporary HOME whose config.json is named through
 * LARKSPINDLE_CONFIG. The tests cover beta and dev pairings, the apkDistDir rule and one failure
 * table that traces the step order through the files left behind. Further tests cover a missing
 * config path, Clear, and concurrent pairings racing config::Update on the same file.
 */
#include "desktop-app/internal/bootstrap/pairing_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"
#include "testing/file_checks.h"
#include "testing/temp_dir.h"

namespace larkspindle::bootstrap {
namespace {

const std::string kToken = "tok_" + std::string(40, 'A');  // usable: 44 characters
// A second token with a different hash, so tests can tell which pairing owns a slot.
const std::string kOtherToken = "tok_" + std::string(40, 'B');

// A temporary HOME with config.json named by LARKSPINDLE_CONFIG under it,
// and an application root of its own.
class PairingStoreTest : public ::testing::Test {
 protected:
  // home_ is declared before config_env_, so it is already built when its Join is used here.
  PairingStoreTest() : config_env_("LARKSPINDLE_CONFIG", home_.Join("svc/config.json")) {}

  std::string ConfigFile() const { return home_.Join("svc/config.json"); }
  std::string HistoryFile() const { return home_.Join("svc/pairing-history.json"); }
  std::string AppRoot() const { return home_.Join("checkout/desktop-app"); }
  PairingStore::Options Opts() const {
    PairingStore::Options o;
    o.app_root = AppRoot();
    return o;
  }
  // The write result is ignored; a failed write shows up later as a failed expectation.
  void WriteConfig(const std::string& text) const { (void)base::WriteFile(ConfigFile(), text, 0600); }
  bool Exists(const std::string& path) const { return base::ReadFile(path).ok(); }

  testing::TempHome home_;
  testing::ScopedEnv config_env_;
};

// Starts from a file with other fields set, to show a pairing keeps them and only replaces the
// relative apkDistDir "dist".
TEST_F(PairingStoreTest, BetaPairingWritesSlotLegacyFieldsHistoryAndManagedDistDir) {
  (void)base::MkdirAll(home_.Join("svc"), 0700);
  (void)base::WriteFile(ConfigFile(), R"({"listen":"0.0.0.0:9000","widgetTokenHash":")" + std::string(64, 'c') +
                                          R"(","apkDistDir":"dist"})",
                        0600);
  PairingStore store(Opts());
  // The padded name "  My Watch " must come back trimmed as "My Watch".
  auto written = store.Persist("", "beta", kToken, "  My Watch ");
  ASSERT_TRUE(written.ok()) << written.err.message();
  // Persist returns the resolved path, which here is the file named by LARKSPINDLE_CONFIG.
  EXPECT_EQ(written.value, ConfigFile());

  auto cfg = config::Load(ConfigFile());
  ASSERT_FALSE(cfg.err);
  ASSERT_TRUE(cfg.config.beta_pairing.has_value());
  EXPECT_EQ(cfg.config.beta_pairing->token_hash, pairing::HashToken(kToken));
  EXPECT_EQ(cfg.config.beta_pairing->device_name, "My Watch");
  EXPECT_TRUE(base::ParseRFC3339(cfg.config.beta_pairing->paired_at).ok());
  // A beta pairing is mirrored into the top-level token_hash, device_name and paired_at fields.
  EXPECT_EQ(cfg.config.token_hash, pairing::HashToken(kToken));
  EXPECT_EQ(cfg.config.device_name, "My Watch");
  EXPECT_EQ(cfg.config.paired_at, cfg.config.beta_pairing->paired_at);
  EXPECT_FALSE(cfg.config.dev_pairing.has_value());
  EXPECT_EQ(cfg.config.listen, "0.0.0.0:9000");
  EXPECT_EQ(cfg.config.widget_token_hash, std::string(64, 'c'));
  // AppRoot is home/checkout/desktop-app, so the managed directory is home/checkout/dist.
  EXPECT_EQ(cfg.config.apk_dist_dir, home_.Join("checkout/dist"));

  auto history = pairing::LoadHistory(HistoryFile());
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history.value.size(), 1u);
  EXPECT_EQ(history.value[0].token_hash, pairing::HashToken(kToken));
  EXPECT_EQ(history.value[0].device_name, "My Watch");
  EXPECT_EQ(history.value[0].source, "desktop-bootstrap");
  // Only hashes are written: the token appears in no file.
  for (const std::string& f : {ConfigFile(), HistoryFile()}) {
    EXPECT_FALSE(base::Contains(testing::ReadAll(f), kToken)) << f;
  }
  // A beta pairing must leave the dev allowlist file uncreated.
  EXPECT_FALSE(Exists(home_.Join("svc/.tmp/larkspindle-dev-update-allowlist.txt")));
}

TEST_F(PairingStoreTest, DevPairingWritesDevSlotAndAllowlistOnly) {
  PairingStore store(Opts());
  ASSERT_TRUE(store.Persist("", "beta", kOtherToken, "beta watch").ok());
  // The slot " DEV " is spaced and upper-case yet still lands in the dev slot, and an empty device
  // name is accepted.
  auto written = store.Persist(ConfigFile(), " DEV ", kToken, "");
  ASSERT_TRUE(written.ok()) << written.err.message();
  auto cfg = config::Load(ConfigFile());
  ASSERT_TRUE(cfg.config.dev_pairing.has_value());
  EXPECT_EQ(cfg.config.dev_pairing->token_hash, pairing::HashToken(kToken));
  // The regular slot and its legacy copies stay the beta watch's.
  EXPECT_EQ(cfg.config.beta_pairing->token_hash, pairing::HashToken(kOtherToken));
  EXPECT_EQ(cfg.config.token_hash, pairing::HashToken(kOtherToken));
  auto allowlist = pairing::LoadAllowlist(home_.Join("svc/.tmp/larkspindle-dev-update-allowlist.txt"));
  ASSERT_TRUE(allowlist.ok());
  EXPECT_EQ(allowlist.value, std::vector<std::string>{pairing::HashToken(kToken)});
  // Each pairing adds a history record, whichever slot it targets: two pairings give two records.
  EXPECT_EQ(pairing::LoadHistory(HistoryFile()).value.size(), 2u);
}

TEST_F(PairingStoreTest, ApkDistDirTable) {
  struct Case {
    std::string in, want;
  };
  const std::string managed = ManagedAPKDistDir("/Apps/LarkSpindle/desktop-app");
  EXPECT_EQ(managed, "/Apps/LarkSpindle/dist");
  // Relative paths are replaced however they are written; only absolute ones survive, untrimmed.
  const Case cases[] = {
      {"", managed}, {"  ", managed}, {"dist", managed}, {" dist ", managed}, {"apk", managed},
      {"./x/../apk", managed}, {"/opt/apk", "/opt/apk"}, {" /opt/apk ", " /opt/apk "},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.apk_dist_dir = c.in;
    EnsureManagedAPKDistDir(cfg, managed);
    EXPECT_EQ(cfg.apk_dist_dir, c.want) << "[" << c.in << "]";
  }
}

// Each row of the failure table: the error text and what the files hold afterwards.
TEST_F(PairingStoreTest, FailureTable) {
  // The relative devUpdateAllowlist resolves beside config.json, at svc/blocker/allow.txt, which
  // the "regular file" row blocks by making svc/blocker a file.
  const std::string original = R"({"listen":"127.0.0.1:8787","devUpdateAllowlist":"blocker/allow.txt"})";
  struct Case {
    std::string name;
    std::string slot;
    std::string token;
    std::function<void()> arrange;
    std::function<void(PairingStore::Options&)> adjust;
    std::string err;
    bool history_written;
    bool config_unchanged;
    bool allowlist_written;
  };
  // The rows follow Persist's step order: token, load, history, allowlist, save. history_written
  // turns true only from the allowlist row on, and allowlist_written only in the save row. This
  // shows each step runs after the ones before it succeeded.
  const Case cases[] = {
      {"token too short", "beta", " " + std::string(31, 'x') + " ", [] {}, {}, "生成的设备 token 无效", false,
       true, false},
      {"configuration unreadable", "beta", kToken, [&] { WriteConfig("{not json"); }, {}, kConfigUnreadableMessage,
       false, true, false},
      {"history unreadable", "beta", kToken, [&] { (void)base::WriteFile(HistoryFile(), "[{", 0600); }, {},
       "记录配对历史失败", false, true, false},
      {"allowlist under a regular file", "dev", kToken, [&] { (void)base::WriteFile(home_.Join("svc/blocker"), "x", 0600); },
       {}, kAllowlistFailedMessage, true, true, false},
      {"save fails", "dev", kToken, [] {},
       [](PairingStore::Options& o) {
         o.save = [](const std::string&, const config::Config&) { return base::Error::New("disk full"); };
       },
       kSavePairingFailedMessage, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(home_.Join("svc"));
    (void)base::MkdirAll(home_.Join("svc"), 0700);
    WriteConfig(original);
    c.arrange();
    const std::string before = testing::ReadAll(ConfigFile());
    PairingStore::Options o = Opts();
    if (c.adjust) c.adjust(o);
    auto got = PairingStore(o).Persist("", c.slot, c.token, "w");
    EXPECT_EQ(got.err.message(), c.err);
    // Every row expects config.json unchanged, since no failure reaches a real save.
    if (c.config_unchanged) {
      EXPECT_EQ(testing::ReadAll(ConfigFile()), before);
    }
    auto history = pairing::LoadHistory(HistoryFile());
    // A successful record leaves exactly one entry, because each row starts with no history file.
    EXPECT_EQ(history.ok() && history.value.size() == 1, c.history_written);
    // The allowlist, like the history, is written before the configuration.
    auto allowlist = pairing::LoadAllowlist(home_.Join("svc/blocker/allow.txt"));
    EXPECT_EQ(allowlist.ok() && allowlist.value == std::vector<std::string>{pairing::HashToken(c.token)},
              c.allowlist_written);
  }
}

TEST_F(PairingStoreTest, WithoutAnyConfigPathNothingIsWritten) {
  // Both variables are unset, so the test expects the default path to come back blank.
  auto no_config = testing::ScopedEnv::Unset("LARKSPINDLE_CONFIG");
  auto no_home = testing::ScopedEnv::Unset("HOME");
  PairingStore store(Opts());
  // A preferred path of only spaces trims to empty and falls through to the blank default.
  EXPECT_EQ(store.Persist("  ", "beta", kToken, "w").err.message(), kNoConfigPathMessage);
  EXPECT_EQ(store.Clear("beta").err.message(), kNoConfigPathMessage);
  EXPECT_EQ(store.Load("").err.message(), kNoConfigPathMessage);
}

// Pairs both slots, then clears beta, to show Clear touches only its own slot and beta's top-level
// copies.
TEST_F(PairingStoreTest, ClearEmptiesTheSlotAndItsLegacyFields) {
  PairingStore store(Opts());
  ASSERT_TRUE(store.Persist("", "beta", kToken, "w").ok());
  ASSERT_TRUE(store.Persist("", "dev", kOtherToken, "d").ok());
  auto cleared = store.Clear("beta");
  ASSERT_TRUE(cleared.ok()) << cleared.err.message();
  EXPECT_EQ(cleared.value.path, ConfigFile());
  const std::string text = testing::ReadAll(ConfigFile());
  auto cfg = config::Load(ConfigFile());
  EXPECT_FALSE(cfg.config.beta_pairing.has_value());
  EXPECT_TRUE(cfg.config.token_hash.empty());
  EXPECT_TRUE(cfg.config.device_name.empty());
  EXPECT_TRUE(cfg.config.paired_at.empty());
  ASSERT_TRUE(cfg.config.dev_pairing.has_value());
  // Clearing removes the betaPairing key from the text rather than writing it as empty.
  EXPECT_FALSE(base::Contains(text, "betaPairing"));

  // A failed save leaves the file as it was.
  ASSERT_TRUE(store.Persist("", "beta", kToken, "w").ok());
  const std::string before = testing::ReadAll(ConfigFile());
  PairingStore::Options o = Opts();
  o.save = [](const std::string&, const config::Config&) { return base::Error::New("disk full"); };
  // Clear reports its own save message, not the one Persist uses.
  EXPECT_EQ(PairingStore(o).Clear("beta").err.message(), "保存本机服务配置失败");
  EXPECT_EQ(testing::ReadAll(ConfigFile()), before);
}

// Pairings racing the widget credential's hash through config::Update: every
// pairing reaches the history, and the last widget hash written is the one
// the file keeps.
TEST_F(PairingStoreTest, ConcurrentPairingsAndWidgetHashUpdatesLoseNothing) {
  // 4 pairers times 6 pairings give 24 tokens; the odd pairers 1 and 3 use dev, so the allowlist
  // should end with 2 × 6 = 12 hashes.
  constexpr int kPairers = 4;
  constexpr int kPerPairer = 6;
  constexpr int kWidgetWrites = 24;
  PairingStore store(Opts());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::set<std::string> hashes;
  for (int p = 0; p < kPairers; ++p) {
    // p * 100 + i keeps every suffix distinct; for example, p = 2 and i = 3 give "203".
    for (int i = 0; i < kPerPairer; ++i) hashes.insert(pairing::HashToken(kToken + std::to_string(p * 100 + i)));
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerPairer; ++i) {
        if (!store.Persist("", p % 2 ? "dev" : "beta", kToken + std::to_string(p * 100 + i), "w").ok()) ++failures;
      }
    });
  }
  // Written only by the widget thread and read after join, so it needs no atomic.
  std::string last_widget_hash;
  threads.emplace_back([&] {
    for (int i = 0; i < kWidgetWrites; ++i) {
      const std::string hash = pairing::HashToken("widget-" + std::to_string(i));
      auto r = config::Update("", [&](config::Config& cfg) {
        cfg.widget_token_hash = hash;
        return base::Error();
      });
      if (r.err) ++failures;
      last_widget_hash = hash;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  auto cfg = config::Load(ConfigFile());
  // The final widget hash must survive all the concurrent pairing saves; a pairing that loaded and
  // saved outside the lock could write back an older hash.
  EXPECT_EQ(cfg.config.widget_token_hash, last_widget_hash);
  auto history = pairing::LoadHistory(HistoryFile());
  ASSERT_TRUE(history.ok());
  std::set<std::string> recorded;
  for (const auto& r : history.value) recorded.insert(r.token_hash);
  EXPECT_EQ(recorded, hashes);
  auto allowlist = pairing::LoadAllowlist(home_.Join("svc/.tmp/larkspindle-dev-update-allowlist.txt"));
  // Each of the 12 dev pairings adds its own hash.
  EXPECT_EQ(allowlist.value.size(), static_cast<size_t>(kPairers / 2 * kPerPairer));
  // Which pairing ends in each slot depends on thread timing, so only membership in the set is
  // checked.
  EXPECT_TRUE(hashes.count(cfg.config.beta_pairing->token_hash));
  EXPECT_TRUE(hashes.count(cfg.config.dev_pairing->token_hash));
}

}  // namespace
}  // namespace larkspindle::bootstrap
