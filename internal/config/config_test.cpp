/*
 * Tests the config package's Load, Save, pairing-slot and public-base-URL functions against real
 * files in a TempDir, or a TempHome for the default path. The Load tests cover missing,
 * undecodable, unreadable and oversized files, and how defaults, trimming and the beta slot fill
 * in the record. The Save tests check exact bytes and key order, file and directory modes,
 * replacement that leaves no temporary files, and that loading a saved file gives back the same
 * record. The slot and URL tests call the helpers directly on Config values, without touching
 * disk.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/file_checks.h"
#include "testing/temp_dir.h"

namespace larkspindle::config {
namespace {

using testing::DirEntries;
using testing::ModeOf;
using testing::ReadAll;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;

// Filler hash values: kHashA and kHashB differ, so a test can tell which slot's hash landed in
// which key of the saved file.
constexpr char kHashA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kHashB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Save writes exactly these bytes for Config{}: keys whose value is empty (publicBaseUrl,
// codexHome, widgetTokenHash, both bindings and the legacy trio) are left out, the two numbers
// come last, and the file ends with a newline.
constexpr char kDefaultFile[] =
    "{\n"
    "  \"listen\": \"127.0.0.1:8787\",\n"
    "  \"apkDistDir\": \"dist\",\n"
    "  \"devUpdateAllowlist\": \".tmp/larkspindle-dev-update-allowlist.txt\",\n"
    "  \"screenshotUploadDir\": \"~/.larkspindle/screenshots\",\n"
    "  \"diagnosticUploadDir\": \"~/.larkspindle/diagnostics\",\n"
    "  \"quotaRefreshSeconds\": 60,\n"
    "  \"activeSessionLimit\": 5\n"
    "}\n";

// Every field Load must hold when the file supplies nothing; the missing-file and home-path tests
// share it.
void ExpectDefaults(const Config& cfg) {
  EXPECT_EQ(cfg.listen, "127.0.0.1:8787");
  EXPECT_EQ(cfg.quota_refresh_seconds, 60);
  EXPECT_EQ(cfg.active_session_limit, 5);
  EXPECT_EQ(cfg.apk_dist_dir, "dist");
  EXPECT_EQ(cfg.dev_update_allowlist, ".tmp/larkspindle-dev-update-allowlist.txt");
  EXPECT_EQ(cfg.screenshot_upload_dir, "~/.larkspindle/screenshots");
  EXPECT_EQ(cfg.diagnostic_upload_dir, "~/.larkspindle/diagnostics");
  EXPECT_EQ(cfg.public_base_url, "");
  EXPECT_FALSE(cfg.beta_pairing.has_value());
  EXPECT_FALSE(cfg.dev_pairing.has_value());
}

// ---------------------------------------------------------------------------
// Load

TEST(ConfigLoad, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.Join("sub/config.json");
  // A missing file is not an error: Load returns defaults and still reports the path it resolved.
  LoadResult r = Load(path);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.path, path);
  ExpectDefaults(r.config);
  // Load must create neither the file nor its parent directory, so reading alone never changes the
  // disk.
  EXPECT_FALSE(base::PathExists(path));
  EXPECT_FALSE(base::PathExists(dir.Join("sub")));
}

// Only the temporaries made with testing::WriteStaleFile and named after config.json should go; a
// temporary of another file and the freshly written one must survive.
TEST(ConfigLoad, TemporaryFilesOfKilledSavesAreRemovedOnLoad) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  ASSERT_FALSE(Save(path, Config{}));
  testing::WriteStaleFile(dir.Join(".config.json.tmp-9f8e"), "{\"betaPairing\":");
  testing::WriteStaleFile(dir.Join("config.json.tmp"), "{");
  testing::WriteStaleFile(dir.Join("other.json.tmp"), "{");  // not ours
  ASSERT_FALSE(base::WriteFile(dir.Join(".config.json.tmp-live"), "{", 0600));  // a save in progress now

  LoadResult r = Load(path);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(DirEntries(dir.path()),
            (std::vector<std::string>{".config.json.tmp-live", "config.json", "other.json.tmp"}));

  // Also before the first save.
  ASSERT_FALSE(base::RemoveIfExists(path));
  // Cleanup also runs when config.json itself is absent, on the missing-file path.
  testing::WriteStaleFile(dir.Join(".config.json.tmp-1"), "{");
  ASSERT_FALSE(Load(path).err);
  EXPECT_FALSE(base::PathExists(dir.Join(".config.json.tmp-1")));
}

TEST(ConfigLoad, DefaultPathUnderHome) {
  TempHome home;
  // With LARKSPINDLE_CONFIG unset and an empty path argument, Load must fall back to
  // .larkspindle/config.json under the home directory that TempHome provides.
  auto env = ScopedEnv::Unset("LARKSPINDLE_CONFIG");
  LoadResult r = Load("");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.path, home.path() + "/.larkspindle/config.json");
  ExpectDefaults(r.config);
}

TEST(ConfigLoad, UndecodableFilesFailWithTheDecodersError) {
  struct Case {
    const char* name;
    const char* content;
    const char* want_in_error;
  };
  // Each case names a fragment of the decoder's message. Bad JSON, a non-object top level,
  // trailing data, a value of the wrong type (nested too), and a fraction for an integer field
  // must each fail, not be skipped.
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"not json", "listen = 1", "invalid character"},
      {"array", "[1, 2]", "cannot unmarshal array"},
      {"string", "\"x\"", "cannot unmarshal string"},
      {"trailing garbage", "{} {}", "invalid character"},
      {"wrong type", "{\"listen\": 8787}", "cannot unmarshal number"},
      {"wrong nested type", "{\"betaPairing\": {\"tokenHash\": true}}", "cannot unmarshal bool"},
      {"binding not an object", "{\"devPairing\": \"x\"}", "cannot unmarshal string"},
      {"fraction for an integer", "{\"activeSessionLimit\": 1.5}", "cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.WriteFile("config.json", c.content);
    LoadResult r = Load(path);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find(c.want_in_error), std::string::npos) << r.err.message();
    // A failed Load gives an empty path and a record equal to Config{}, so callers cannot mistake
    // it for a loaded file.
    EXPECT_EQ(r.path, "");
    EXPECT_EQ(r.config, Config{});
    // The decoder's error reaches the caller without words of ours.
    auto direct = ParseConfig(c.content);
    ASSERT_TRUE(direct.err);
    EXPECT_EQ(r.err.message(), direct.err.message());
    // The file that failed to decode is left byte for byte as it was.
    EXPECT_EQ(ReadAll(path), c.content);
  }
}

// Unlike a missing file, these paths must give an error, an empty path and Config{}.
TEST(ConfigLoad, ReadFailureOtherThanMissingIsReturned) {
  TempDir dir;
  dir.WriteFile("file", "x");
  // A directory cannot be read as a file; a component that is a regular file
  // is not "missing" either.
  for (const std::string& path : {dir.path(), dir.Join("file/config.json")}) {
    SCOPED_TRACE(path);
    LoadResult r = Load(path);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.path, "");
    EXPECT_EQ(r.config, Config{});
  }
}

// A configuration file holds at most 1 MiB; one byte more is refused
// before it is read and the file is left as it is.
TEST(ConfigLoad, FileOfAtMostOneMebibyte) {
  // 1 MiB, which is 1048576 bytes.
  constexpr std::size_t kLimit = 1048576;
  const std::string head = R"({"listen": "0.0.0.0:9000")";
  for (const std::size_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    TempDir dir;
    // The head is 25 characters. For kLimit that is 25 + 1048550 spaces + "}" = 1048576 bytes of
    // valid JSON; kLimit + 1 adds one more space.
    const std::string content = head + std::string(size - head.size() - 1, ' ') + "}";
    ASSERT_EQ(content.size(), size);
    const std::string path = dir.WriteFile("config.json", content);
    LoadResult r = Load(path);
    if (size == kLimit) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.path, path);
      EXPECT_EQ(r.config.listen, "0.0.0.0:9000");
    } else {
      ASSERT_TRUE(r.err);
      // The refusal names the path and the limit in this exact form.
      EXPECT_EQ(r.err.message(), "read " + path + ": larger than 1048576 bytes");
      EXPECT_EQ(r.path, "");
      EXPECT_EQ(r.config, Config{});
      // An oversized file is refused without being rewritten or truncated.
      EXPECT_EQ(ReadAll(path), content);
    }
  }
}

TEST(ConfigLoad, ValuesDefaultsAndNormalisation) {
  struct Case {
    const char* name;
    const char* content;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"non-positive integers", R"({"quotaRefreshSeconds": -1, "activeSessionLimit": 0})",
       [](const Config& c) {
         // A negative or zero value falls back to the default, 60 seconds and 5 sessions.
         EXPECT_EQ(c.quota_refresh_seconds, 60);
         EXPECT_EQ(c.active_session_limit, 5);
       }},
      {"zero quota", R"({"quotaRefreshSeconds": 0, "activeSessionLimit": 7})",
       [](const Config& c) {
         EXPECT_EQ(c.quota_refresh_seconds, 60);
         EXPECT_EQ(c.active_session_limit, 7);
       }},
      {"large integers kept", R"({"quotaRefreshSeconds": 9007199254740993, "activeSessionLimit": 1})",
       [](const Config& c) {
         // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the decoder must read
         // integers exactly, not through floating point.
         EXPECT_EQ(c.quota_refresh_seconds, 9007199254740993LL);
         EXPECT_EQ(c.active_session_limit, 1);
       }},
      {"public base url trimmed", R"({"publicBaseUrl": "  https://x.example/base///  "})",
       [](const Config& c) { EXPECT_EQ(c.public_base_url, "https://x.example/base"); }},
      {"blank texts are not empty", R"({"listen": " ", "apkDistDir": "  "})",
       [](const Config& c) {
         // Only absent or null keys take defaults; a blank string is kept as given, untrimmed.
         EXPECT_EQ(c.listen, " ");
         EXPECT_EQ(c.apk_dist_dir, "  ");
       }},
      {"explicit values kept", R"({"listen": "0.0.0.0:9000", "codexHome": "/c", "widgetTokenHash": "ab"})",
       [](const Config& c) {
         EXPECT_EQ(c.listen, "0.0.0.0:9000");
         EXPECT_EQ(c.codex_home, "/c");
         EXPECT_EQ(c.widget_token_hash, "ab");
       }},
      {"keys match case-insensitively", R"({"LISTEN": "1.2.3.4:5", "unknownKey": [1, {"a": null}]})",
       [](const Config& c) { EXPECT_EQ(c.listen, "1.2.3.4:5"); }},
      {"null leaves fields as they are", R"({"listen": null, "betaPairing": null, "quotaRefreshSeconds": null})",
       [](const Config& c) {
         // An explicit null leaves the default in place, both for strings and for the numeric
         // field.
         EXPECT_EQ(c.listen, "127.0.0.1:8787");
         EXPECT_FALSE(c.beta_pairing.has_value());
         EXPECT_EQ(c.quota_refresh_seconds, 60);
       }},
      {"empty binding object dropped", R"({"devPairing": {}, "betaPairing": {"deviceName": "  "}})",
       [](const Config& c) {
         // A binding whose members are all missing or blank after trimming becomes nullopt, not an
         // empty object.
         EXPECT_FALSE(c.dev_pairing.has_value());
         EXPECT_FALSE(c.beta_pairing.has_value());
       }},
      {"dev binding trimmed", R"({"devPairing": {"tokenHash": " h ", "deviceName": "\tw\n"}})",
       [](const Config& c) {
         ASSERT_TRUE(c.dev_pairing.has_value());
         // Each member of the dev binding is trimmed of blanks, tabs and newlines.
         EXPECT_EQ(*c.dev_pairing, (PairingBinding{"h", "w", ""}));
         // The dev binding is never copied into the top-level legacy fields; only the beta slot is
         // kept in step with them.
         EXPECT_EQ(c.token_hash, "");
       }},
  };
  // Each case gets a fresh directory, so no case sees another's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LoadResult r = Load(dir.WriteFile("config.json", c.content));
    ASSERT_FALSE(r.err) << r.err.message();
    c.check(r.config);
  }
}

// Synchronising the beta slot with the legacy top-level fields.
TEST(ConfigLoad, BetaSlotAndLegacyFields) {
  struct Case {
    const char* name;
    const char* content;
    // beta is the expected beta_pairing; legacy is the expected top-level tokenHash, deviceName
    // and pairedAt, packed as a PairingBinding for comparison.
    std::optional<PairingBinding> beta;
    PairingBinding legacy;
  };
  // Legacy fields alone give a beta binding, and both are trimmed. A blank beta is replaced from
  // legacy. If both are blank, there is no binding and the raw blanks stay. A non-blank beta
  // overwrites all three legacy fields, which clears pairedAt when beta has none.
  const Case cases[] = {
      {"legacy only gains a beta binding",
       R"({"tokenHash": " h1 ", "deviceName": "w1", "pairedAt": "2024-01-02T03:04:05Z"})",
       PairingBinding{"h1", "w1", "2024-01-02T03:04:05Z"}, PairingBinding{"h1", "w1", "2024-01-02T03:04:05Z"}},
      {"blank beta replaced by legacy",
       R"({"betaPairing": {"tokenHash": " ", "deviceName": "\t"}, "tokenHash": "h1", "deviceName": " w1 "})",
       PairingBinding{"h1", "w1", ""}, PairingBinding{"h1", "w1", ""}},
      {"blank beta and blank legacy: binding gone, blank legacy stays",
       R"({"betaPairing": {"tokenHash": " "}, "tokenHash": "  ", "deviceName": " "})", std::nullopt,
       PairingBinding{"  ", " ", ""}},
      {"beta binding overwrites stale legacy",
       R"({"betaPairing": {"tokenHash": "new", "deviceName": "w2"}, "tokenHash": "old", "pairedAt": "t0"})",
       PairingBinding{"new", "w2", ""}, PairingBinding{"new", "w2", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LoadResult r = Load(dir.WriteFile("config.json", c.content));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.config.beta_pairing, c.beta);
    EXPECT_EQ((PairingBinding{r.config.token_hash, r.config.device_name, r.config.paired_at}), c.legacy);
  }
}

// ---------------------------------------------------------------------------
// Save

TEST(ConfigSave, DefaultRecordBytes) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  ASSERT_FALSE(Save(path, Config{}));
  // A default record saves to exactly kDefaultFile.
  EXPECT_EQ(ReadAll(path), kDefaultFile);
}

// Every member set: each key in its place, the bindings' members in theirs,
// the two numbers last and written as numbers.
TEST(ConfigSave, EveryKeyInItsPlace) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  Config cfg;
  cfg.listen = "0.0.0.0:9000";
  cfg.public_base_url = "https://watch.example";
  cfg.codex_home = "/c";
  cfg.apk_dist_dir = "/apk";
  cfg.dev_update_allowlist = "/allow.txt";
  cfg.screenshot_upload_dir = "/shots";
  cfg.diagnostic_upload_dir = "/diag";
  cfg.widget_token_hash = kHashB;
  // Setting the beta slot also fills the legacy tokenHash, deviceName and pairedAt, which the
  // expected file shows after devPairing; setting dev does not.
  cfg.SetPairingForSlot("beta", PairingBinding{kHashA, "w1", "2024-01-02T03:04:05Z"});
  cfg.SetPairingForSlot("dev", PairingBinding{kHashB, "w2", "2024-06-07T08:09:10Z"});
  cfg.quota_refresh_seconds = 30;
  cfg.active_session_limit = 2;
  ASSERT_FALSE(Save(path, cfg));
  // Key order is fixed: strings, widget hash, beta binding, dev binding, legacy trio, then the two
  // numbers written as JSON numbers.
  EXPECT_EQ(ReadAll(path),
            "{\n"
            "  \"listen\": \"0.0.0.0:9000\",\n"
            "  \"publicBaseUrl\": \"https://watch.example\",\n"
            "  \"codexHome\": \"/c\",\n"
            "  \"apkDistDir\": \"/apk\",\n"
            "  \"devUpdateAllowlist\": \"/allow.txt\",\n"
            "  \"screenshotUploadDir\": \"/shots\",\n"
            "  \"diagnosticUploadDir\": \"/diag\",\n"
            "  \"widgetTokenHash\": \"" + std::string(kHashB) + "\",\n"
            "  \"betaPairing\": {\n"
            "    \"tokenHash\": \"" + std::string(kHashA) + "\",\n"
            "    \"deviceName\": \"w1\",\n"
            "    \"pairedAt\": \"2024-01-02T03:04:05Z\"\n"
            "  },\n"
            "  \"devPairing\": {\n"
            "    \"tokenHash\": \"" + std::string(kHashB) + "\",\n"
            "    \"deviceName\": \"w2\",\n"
            "    \"pairedAt\": \"2024-06-07T08:09:10Z\"\n"
            "  },\n"
            "  \"tokenHash\": \"" + std::string(kHashA) + "\",\n"
            "  \"deviceName\": \"w1\",\n"
            "  \"pairedAt\": \"2024-01-02T03:04:05Z\",\n"
            "  \"quotaRefreshSeconds\": 30,\n"
            "  \"activeSessionLimit\": 2\n"
            "}\n");
  LoadResult back = Load(path);
  ASSERT_FALSE(back.err) << back.err.message();
  // Loading the saved file gives a record equal to the one saved, so encoding loses nothing for
  // this fully set record.
  EXPECT_EQ(back.config, cfg);
}

TEST(ConfigSave, CreatesPrivateFileInPrivateDirectoryWithoutLeftovers) {
  TempDir dir;
  const std::string conf_dir = dir.Join("a/b");
  const std::string path = conf_dir + "/config.json";
  ASSERT_FALSE(Save(path, Config{}));
  // The new file is 0600, and every directory Save creates, the intermediate "a" as well, is 0700.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(conf_dir), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  // No temporary file is left beside the saved one.
  EXPECT_EQ(DirEntries(conf_dir), std::vector<std::string>{"config.json"});

  // A second save replaces the file; an existing directory keeps its mode
  // and a looser file mode is tightened.
  ASSERT_EQ(::chmod(conf_dir.c_str(), 0755), 0);
  // The file is loosened to 0644 before the second save.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Config cfg;
  cfg.listen = "0.0.0.0:9000";
  ASSERT_FALSE(Save(path, cfg));
  // The replacement file is 0600 again, whatever mode the old file had.
  EXPECT_EQ(ModeOf(path), 0600u);
  // A directory that already exists keeps its 0755; Save only sets modes on directories it
  // creates.
  EXPECT_EQ(ModeOf(conf_dir), 0755u);
  EXPECT_EQ(DirEntries(conf_dir), std::vector<std::string>{"config.json"});
  EXPECT_EQ(Load(path).config.listen, "0.0.0.0:9000");
}

TEST(ConfigSave, FailuresLeaveThePreviousFileAndNoTemporaryFile) {
  TempDir dir;
  // Parent is a regular file: the directory cannot be created.
  const std::string blocker = dir.WriteFile("blocker", "keep");
  // The parent path is a regular file, so directory creation fails, and the blocking file's
  // content must survive.
  base::Error err = Save(blocker + "/config.json", Config{});
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadAll(blocker), "keep");

  // The target is a directory: the rename fails after the temporary file was
  // written; the temporary file must be gone.
  const std::string target = dir.Join("conf/config.json");
  // A non-empty directory sits where the file should go, so the final rename fails after the
  // temporary was written.
  std::filesystem::create_directories(target + "/inner");
  err = Save(target, Config{});
  ASSERT_TRUE(err);
  // After the failed rename only the directory remains; the temporary file was removed.
  EXPECT_EQ(DirEntries(dir.Join("conf")), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(base::IsDir(target));
}

TEST(ConfigSave, DoesNotChangeTheCallersRecord) {
  TempDir dir;
  Config cfg;
  // Save normalises a copy: the caller's untrimmed URL must come back unchanged.
  cfg.public_base_url = " https://a/ ";
  const Config before = cfg;
  ASSERT_FALSE(Save(dir.Join("config.json"), cfg));
  EXPECT_EQ(cfg, before);
}

TEST(ConfigSave, LegacyFileGainsBetaBinding) {
  TempDir dir;
  const std::string path = dir.WriteFile("config.json",
                                         "{\n"
                                         "  \"tokenHash\": \"" + std::string(kHashA) + "\",\n"
                                         "  \"deviceName\": \"Watch <1> & co\",\n"
                                         "  \"pairedAt\": \"2024-05-06T07:08:09+08:00\"\n"
                                         "}\n");
  // A file with only the legacy trio loads with a beta binding built from it, and the save below
  // writes both.
  LoadResult r = Load(path);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_FALSE(Save(r.path, r.config));
  const std::string want =
      "{\n"
      "  \"listen\": \"127.0.0.1:8787\",\n"
      "  \"apkDistDir\": \"dist\",\n"
      "  \"devUpdateAllowlist\": \".tmp/larkspindle-dev-update-allowlist.txt\",\n"
      "  \"screenshotUploadDir\": \"~/.larkspindle/screenshots\",\n"
      "  \"diagnosticUploadDir\": \"~/.larkspindle/diagnostics\",\n"
      "  \"betaPairing\": {\n"
      "    \"tokenHash\": \"" + std::string(kHashA) + "\",\n"
      "    \"deviceName\": \"Watch \\u003c1\\u003e \\u0026 co\",\n"
      "    \"pairedAt\": \"2024-05-06T07:08:09+08:00\"\n"
      "  },\n"
      "  \"tokenHash\": \"" + std::string(kHashA) + "\",\n"
      "  \"deviceName\": \"Watch \\u003c1\\u003e \\u0026 co\",\n"
      "  \"pairedAt\": \"2024-05-06T07:08:09+08:00\",\n"
      "  \"quotaRefreshSeconds\": 60,\n"
      "  \"activeSessionLimit\": 5\n"
      "}\n";
  EXPECT_EQ(ReadAll(path), want);
  // Loading what was saved gives the same record again.
  LoadResult again = Load(path);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.config, r.config);
}

TEST(ConfigSave, UnknownKeysAreDroppedAndKnownOnesKept) {
  TempDir dir;
  const std::string path = dir.WriteFile("config.json", R"({
  "someOldKey": {"x": 1},
  "listen": "0.0.0.0:8787",
  "codexHome": "/c",
  "widgetTokenHash": "w",
  "devPairing": {"tokenHash": "d", "other": 2},
  "quotaRefreshSeconds": 30,
  "activeSessionLimit": 2,
  "zzz": null
})");
  LoadResult r = Load(path);
  ASSERT_FALSE(r.err) << r.err.message();
  // Saving drops unknown keys, including an unknown member inside devPairing, and writes known
  // keys in Save's own order, not the file's order.
  ASSERT_FALSE(Save(path, r.config));
  EXPECT_EQ(ReadAll(path),
            "{\n"
            "  \"listen\": \"0.0.0.0:8787\",\n"
            "  \"codexHome\": \"/c\",\n"
            "  \"apkDistDir\": \"dist\",\n"
            "  \"devUpdateAllowlist\": \".tmp/larkspindle-dev-update-allowlist.txt\",\n"
            "  \"screenshotUploadDir\": \"~/.larkspindle/screenshots\",\n"
            "  \"diagnosticUploadDir\": \"~/.larkspindle/diagnostics\",\n"
            "  \"widgetTokenHash\": \"w\",\n"
            "  \"devPairing\": {\n"
            "    \"tokenHash\": \"d\"\n"
            "  },\n"
            "  \"quotaRefreshSeconds\": 30,\n"
            "  \"activeSessionLimit\": 2\n"
            "}\n");
}

TEST(ConfigSave, PublicBaseURLSavedWithoutBlanksAndSlashes) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  Config cfg;
  cfg.public_base_url = "  https://watch.example.com///  ";
  // The URL is trimmed of blanks and trailing slashes when written.
  ASSERT_FALSE(Save(path, cfg));
  EXPECT_NE(ReadAll(path).find("\n  \"publicBaseUrl\": \"https://watch.example.com\",\n"), std::string::npos)
      << ReadAll(path);
}

// ---------------------------------------------------------------------------
// Slots

TEST(ConfigSlots, NormalizePairingSlot) {
  // Only the word dev, after trimming and case-folding, selects the dev slot; everything else, an
  // empty name or an inner space included, means beta.
  const std::pair<const char*, const char*> cases[] = {
      {"dev", "dev"},  {" DEV ", "dev"},   {"Dev", "dev"},   {"\tdev\n", "dev"}, {"developer", "beta"},
      {"", "beta"},    {"beta", "beta"},   {"BETA", "beta"}, {"d ev", "beta"},   {"other", "beta"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePairingSlot(in), want) << "'" << in << "'";
}

TEST(ConfigSlots, SetDevLeavesLegacyFields) {
  Config cfg;
  cfg.SetPairingForSlot("beta", PairingBinding{kHashA, "w1", "t1"});
  // The slot name is normalised and each binding member is trimmed; writing dev leaves the legacy
  // fields holding the beta values.
  cfg.SetPairingForSlot(" Dev ", PairingBinding{std::string(" ") + kHashB + " ", " w2 ", "t2"});
  EXPECT_EQ(cfg.dev_pairing, (PairingBinding{kHashB, "w2", "t2"}));
  EXPECT_EQ(cfg.token_hash, kHashA);
  EXPECT_EQ(cfg.device_name, "w1");
  EXPECT_EQ(cfg.paired_at, "t1");
  EXPECT_EQ(cfg.TokenHashForSlot("dev"), kHashB);
  // An unknown slot name reads the beta hash, in line with NormalizePairingSlot.
  EXPECT_EQ(cfg.TokenHashForSlot("anything"), kHashA);

  // An empty binding removes the dev slot, still without touching the legacy fields.
  cfg.SetPairingForSlot("dev", PairingBinding{" ", "", "\t"});
  EXPECT_FALSE(cfg.dev_pairing.has_value());
  EXPECT_EQ(cfg.token_hash, kHashA);
}

TEST(ConfigSlots, SetBetaEmptyRemovesBindingAndLegacyKeysFromFile) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  Config cfg;
  cfg.SetPairingForSlot("beta", PairingBinding{kHashA, "w1", "t1"});
  cfg.SetPairingForSlot("dev", PairingBinding{kHashB, "w2", "t2"});
  ASSERT_FALSE(Save(path, cfg));

  LoadResult r = Load(path);
  ASSERT_FALSE(r.err);
  // An empty slot name means beta; an empty binding clears beta and the legacy trio, so none of
  // them is written, while devPairing stays.
  r.config.SetPairingForSlot("", PairingBinding{});
  ASSERT_FALSE(Save(path, r.config));
  const std::string text = ReadAll(path);
  EXPECT_EQ(text.find("betaPairing"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"tokenHash\": \"" + std::string(kHashA)), std::string::npos) << text;
  EXPECT_EQ(text.find("\"deviceName\": \"w1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"pairedAt\": \"t1\""), std::string::npos) << text;
  EXPECT_NE(text.find("devPairing"), std::string::npos) << text;
  // After reload nothing is left to fall back on, so the beta slot reads empty.
  EXPECT_EQ(Load(path).config.PairingForSlot("beta"), PairingBinding{});
}

TEST(ConfigSlots, PairingForSlotFallsBackToLegacyFieldsForBetaOnly) {
  Config cfg;
  cfg.token_hash = " legacy ";
  cfg.device_name = "w";
  // With no beta binding, the beta slot reads the legacy fields, trimmed; the dev slot has no such
  // fallback.
  EXPECT_EQ(cfg.PairingForSlot("beta"), (PairingBinding{"legacy", "w", ""}));
  EXPECT_EQ(cfg.PairingForSlot("dev"), PairingBinding{});
  cfg.beta_pairing = PairingBinding{" b ", "", ""};
  EXPECT_EQ(cfg.PairingForSlot("beta"), (PairingBinding{"b", "", ""}));
  cfg.beta_pairing = PairingBinding{" ", "", ""};
  // A beta binding whose hash is blank counts as absent, so the legacy fields are read again.
  EXPECT_EQ(cfg.PairingForSlot("beta"), (PairingBinding{"legacy", "w", ""}));
}

TEST(ConfigSlots, ClearOperations) {
  auto paired = [] {
    Config cfg;
    cfg.SetPairingForSlot("beta", PairingBinding{kHashA, "w1", "t1"});
    cfg.SetPairingForSlot("dev", PairingBinding{kHashB, "w2", "t2"});
    return cfg;
  };
  Config c1 = paired();
  // Slot names are case-insensitive here too; clearing dev leaves beta and the legacy fields
  // alone.
  c1.ClearPairingForSlot("DEV");
  EXPECT_FALSE(c1.dev_pairing.has_value());
  EXPECT_TRUE(c1.beta_pairing.has_value());
  EXPECT_EQ(c1.token_hash, kHashA);

  Config c2 = paired();
  c2.ClearPairingForSlot("beta");
  EXPECT_FALSE(c2.beta_pairing.has_value());
  EXPECT_TRUE(c2.dev_pairing.has_value());
  // The concatenation is empty only if all three legacy fields were cleared along with beta.
  EXPECT_EQ(c2.token_hash + c2.device_name + c2.paired_at, "");
  // Nothing left to fall back to after a clear.
  EXPECT_EQ(c2.PairingForSlot("beta"), PairingBinding{});

  Config c3 = paired();
  // Clears both bindings and the legacy trio.
  c3.ClearAllPairings();
  EXPECT_FALSE(c3.beta_pairing.has_value());
  EXPECT_FALSE(c3.dev_pairing.has_value());
  EXPECT_EQ(c3.token_hash + c3.device_name + c3.paired_at, "");
}

// ---------------------------------------------------------------------------
// Public base URL

TEST(ConfigPublicURL, DefaultPublicBaseURL) {
  // Wildcard hosts (empty, all-zero IPv4, the unspecified IPv6 address, empty brackets) become the
  // IPv4 loopback. Other hosts keep their brackets and zone. Input that does not split into host
  // and port, such as a bare name or an unbracketed IPv6 address, gives the default address. An
  // empty port is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:8787", "http://127.0.0.1:8787"},
      {":9000", "http://127.0.0.1:9000"},
      {"[::]:8787", "http://127.0.0.1:8787"},
      {"[::1]:8787", "http://[::1]:8787"},
      {"192.168.1.5:18787", "http://192.168.1.5:18787"},
      {"localhost", "http://127.0.0.1:8787"},
      {"  10.0.0.2:80  ", "http://10.0.0.2:80"},
      {"localhost:8080", "http://localhost:8080"},
      {"[fe80::1%en0]:9", "http://[fe80::1%en0]:9"},
      {"[]:7000", "http://127.0.0.1:7000"},
      {"", "http://127.0.0.1:8787"},
      {"::1", "http://127.0.0.1:8787"},
      {"[::1", "http://127.0.0.1:8787"},
      {"1.2.3.4:", "http://1.2.3.4:"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DefaultPublicBaseURL(in), want) << "'" << in << "'";
}

TEST(ConfigPublicURL, NormalizeAndEffective) {
  // Surrounding blanks and every trailing slash are removed, so a lone slash normalises to empty.
  EXPECT_EQ(NormalizePublicBaseURL("  https://a.example/x///  "), "https://a.example/x");
  EXPECT_EQ(NormalizePublicBaseURL(" / "), "");
  EXPECT_EQ(NormalizePublicBaseURL(""), "");

  Config cfg;
  cfg.listen = "0.0.0.0:18787";
  // With no public URL set, the effective URL is derived from listen through DefaultPublicBaseURL.
  EXPECT_EQ(cfg.EffectivePublicBaseURL(), "http://127.0.0.1:18787");
  cfg.public_base_url = " https://t.example/ ";
  EXPECT_EQ(cfg.EffectivePublicBaseURL(), "https://t.example");
  cfg.public_base_url = " // ";
  // A URL that normalises to empty counts as unset and falls back to the derived one.
  EXPECT_EQ(cfg.EffectivePublicBaseURL(), "http://127.0.0.1:18787");
}

}  // namespace
}  // namespace larkspindle::config
