/*
 * Exercises Update under contention and failure. Many writer threads race while one reader checks
 * that the file always parses. Load, change and save errors must leave files as they were. The
 * tests also cover default path resolution and how the lock registry shares mutexes by cleaned
 * path.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/config/config.h"
#include "testing/temp_dir.h"

namespace larkspindle::config {
namespace {

using testing::TempDir;

// Pads the decimal form of i with leading zeros to 64 characters; for example, 7 gives 63 zeros
// then 7, so each thread gets a distinct hash-shaped value.
std::string HashFor(int i) {
  std::string h(64, '0');
  const std::string digits = std::to_string(i);
  h.replace(64 - digits.size(), digits.size(), digits);
  return h;
}

TEST(ConfigUpdate, ConcurrentUpdatesLoseNothingAndFileAlwaysParses) {
  TempDir dir;
  const std::string path = dir.Join("conf/config.json");
  constexpr int kThreads = 32;
  constexpr int kRoundsPerThread = 4;

  std::atomic<bool> writers_done{false};
  std::atomic<int> parse_failures{0};
  std::atomic<int> reads{0};
  // Reads run while writers save. A failed read (file not there yet) is retried, and content that
  // does not parse counts as a failure, as would happen if a reader ever saw a half-written file.
  std::thread reader([&] {
    while (!writers_done.load()) {
      auto data = base::ReadFile(path);
      if (!data.ok()) continue;  // not written yet
      if (!ParseConfig(data.value).ok()) parse_failures++;
      reads++;
    }
  });

  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < kRoundsPerThread; ++round) {
        // Every thread bumps the shared counter once a round, and sets a
        // field or slot of its own once.
        auto r = Update(path, [t, round](Config& cfg) {
          // Each of the 32 * 4 = 128 calls adds one, so a lost update would leave the final limit
          // below 5 + 128 = 133.
          cfg.active_session_limit += 1;
          if (round != 0) return base::Error();
          switch (t) {
            case 0: cfg.SetPairingForSlot("beta", PairingBinding{HashFor(t), "beta-watch", ""}); break;
            case 1: cfg.SetPairingForSlot("dev", PairingBinding{HashFor(t), "dev-watch", ""}); break;
            case 2: cfg.widget_token_hash = HashFor(t); break;
            case 3: cfg.codex_home = "/codex"; break;
            case 4: cfg.public_base_url = "https://w.example"; break;
            case 5: cfg.listen = "0.0.0.0:9000"; break;
            default: cfg.quota_refresh_seconds += 1; break;
          }
          return base::Error();
        });
        // Every Update must succeed and report the exact path it was given, since an explicit path
        // skips any environment lookup.
        if (r.err || r.value != path) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  // This is set only after every writer has joined, so the reader's last reads see the final file.
  writers_done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(parse_failures.load(), 0);
  LoadResult final = Load(path);
  ASSERT_FALSE(final.err) << final.err.message();
  const Config& cfg = final.config;
  // The file started as the defaults (5 sessions, 60 s) when missing.
  EXPECT_EQ(cfg.active_session_limit, 5 + kThreads * kRoundsPerThread);
  // Threads 6 to 31, 26 of them, take the default branch once each in round 0: 60 + 26 = 86.
  EXPECT_EQ(cfg.quota_refresh_seconds, 60 + (kThreads - 6));
  EXPECT_EQ(cfg.PairingForSlot("beta"), (PairingBinding{HashFor(0), "beta-watch", ""}));
  EXPECT_EQ(cfg.PairingForSlot("dev"), (PairingBinding{HashFor(1), "dev-watch", ""}));
  EXPECT_EQ(cfg.widget_token_hash, HashFor(2));
  EXPECT_EQ(cfg.codex_home, "/codex");
  EXPECT_EQ(cfg.public_base_url, "https://w.example");
  EXPECT_EQ(cfg.listen, "0.0.0.0:9000");
}

TEST(ConfigUpdate, FailedLoadOrChangeSavesNothing) {
  TempDir dir;
  // An undecodable file: the load error is returned and the file stays.
  const std::string broken = dir.WriteFile("broken/config.json", "{not json");
  bool called = false;
  // The load fails before the change callback would run, so called must stay false and the broken
  // bytes stay on disk.
  auto r = Update(broken, [&](Config&) {
    called = true;
    return base::Error();
  });
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(called);
  EXPECT_EQ(base::ReadFile(broken).value, "{not json");

  // A change that fails: its error comes back and nothing is written.
  const std::string missing = dir.Join("fresh/config.json");
  const base::Error refused = base::Error::New("refused");
  r = Update(missing, [&](Config& cfg) {
    cfg.listen = "0.0.0.0:1";
    return refused;
  });
  EXPECT_TRUE(base::Is(r.err, refused));
  // A refused change still returns the resolved path, and the missing file is not created.
  EXPECT_EQ(r.value, missing);
  EXPECT_FALSE(base::PathExists(missing));

  const std::string existing = dir.WriteFile("kept/config.json", "{\"listen\": \"1.1.1.1:1\"}\n");
  r = Update(existing, [&](Config& cfg) {
    cfg.listen = "0.0.0.0:1";
    return refused;
  });
  EXPECT_TRUE(base::Is(r.err, refused));
  EXPECT_EQ(base::ReadFile(existing).value, "{\"listen\": \"1.1.1.1:1\"}\n");
}

TEST(ConfigUpdate, SaveFailureIsReturned) {
  TempDir dir;
  const std::string blocker = dir.WriteFile("blocker", "x");
  // The parent of the config path is a regular file, so the update cannot complete; an error comes
  // back and the blocker keeps its content.
  auto r = Update(blocker + "/config.json", [](Config&) { return base::Error(); });
  EXPECT_TRUE(r.err);
  EXPECT_EQ(base::ReadFile(blocker).value, "x");
}

TEST(ConfigUpdate, ResolvesThePathAndSharesOneLockPerCleanedPath) {
  testing::TempHome home;
  // With LARKSPINDLE_CONFIG cleared and an empty explicit path, Update falls back to the config
  // under the temporary HOME.
  auto env = testing::ScopedEnv::Unset("LARKSPINDLE_CONFIG");
  auto r = Update("", [](Config& cfg) {
    cfg.codex_home = "/c";
    return base::Error();
  });
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, home.path() + "/.larkspindle/config.json");
  EXPECT_EQ(Load(r.value).config.codex_home, "/c");

  // Spellings of one file share its lock; another file has its own.
  TempDir dir;
  std::mutex* first = nullptr;
  {
    auto lock = LockFile(dir.Join("a/config.json"));
    ASSERT_TRUE(lock.owns_lock());
    first = lock.mutex();
  }
  // Each temporary unique_lock is released at the end of its statement, so these lookups lock and
  // unlock in turn.
  EXPECT_EQ(LockFile(dir.Join("a/./b/../config.json")).mutex(), first);
  EXPECT_EQ(LockFile(dir.Join("a//config.json")).mutex(), first);
  EXPECT_NE(LockFile(dir.Join("b/config.json")).mutex(), first);
}

}  // namespace
}  // namespace larkspindle::config
