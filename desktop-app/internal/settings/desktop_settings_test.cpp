/*
 * Tests the settings file end to end in a temporary home. It covers the defaults, how loading lays
 * file values over them and when the widget turns off, and failures that still yield the defaults.
 * It also checks the exact bytes and modes a save writes, cleanup of stale temporaries,
 * UpdateDesktopSettings' load-change-save, and concurrent updates alongside a reader.
 */
#include "desktop-app/internal/settings/desktop_settings.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/file_checks.h"
#include "testing/hostile_files.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::settings {
namespace {

namespace fs = std::filesystem;

// The exact bytes Save writes for the defaults: two-space indent, a trailing newline, and repoPath
// and managedTunnelEnabled omitted because they are empty and false.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"autoStartBackend\": true,\n"
    "  \"floatingWidgetEnabled\": true,\n"
    "  \"developerEnvironment\": {\n"
    "    \"enabled\": false,\n"
    "    \"mode\": \"workspace\",\n"
    "    \"baseUrl\": \"http://10.0.2.2:18787\",\n"
    "    \"deviceName\": \"watch\",\n"
    "    \"hostAlias\": \"10.0.2.2\"\n"
    "  },\n"
    "  \"minimizeToTray\": true,\n"
    "  \"allowUpdateChecks\": true,\n"
    "  \"useSystemAdb\": true\n"
    "}\n";

class DesktopSettingsTest : public ::testing::Test {
 protected:
  // These paths assume ConfigDir resolves to .config/larkspindle below the temporary home, so each
  // test works on its own file.
  std::string Dir() const { return home_.path() + "/.config/larkspindle"; }
  std::string File() const { return Dir() + "/desktop-settings.json"; }
  // Plants raw content without going through Save, so tests can write any bytes, broken JSON
  // included; the ASSERTs only return from this helper.
  void WriteSettings(const std::string& content) const {
    ASSERT_FALSE(base::MkdirAll(Dir(), 0755));
    ASSERT_FALSE(base::WriteFile(File(), content, 0600));
  }
  std::string ReadSettings() const {
    auto r = base::ReadFile(File());
    EXPECT_FALSE(r.err) << r.err.message();
    return r.value;
  }
  // Names in the settings directory, used to prove that no temporary file is left beside the
  // settings.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempHome home_;
};

TEST_F(DesktopSettingsTest, Defaults) {
  const DesktopSettings d = DefaultDesktopSettings();
  EXPECT_TRUE(d.auto_start_backend);
  EXPECT_TRUE(d.floating_widget_enabled);
  EXPECT_FALSE(d.developer_environment.enabled);
  EXPECT_EQ(d.developer_environment.mode, "workspace");
  EXPECT_EQ(d.developer_environment.repo_path, "");
  EXPECT_EQ(d.developer_environment.base_url, "http://10.0.2.2:18787");
  EXPECT_EQ(d.developer_environment.device_name, "watch");
  EXPECT_EQ(d.developer_environment.host_alias, "10.0.2.2");
  EXPECT_FALSE(d.developer_environment.managed_tunnel_enabled);
}

// Neither the load nor its temp-file cleanup creates any directory when the file is missing.
TEST_F(DesktopSettingsTest, LoadWithoutFileGivesDefaultsAndCreatesNothing) {
  auto r = LoadDesktopSettings();
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, DefaultDesktopSettings());
  EXPECT_FALSE(fs::exists(home_.path() + "/.config"));
}

// Stale temporaries named after desktop-settings.json are removed, with or without a suffix.
// Another file's stale temporary stays, and so does a fresh one written just now with WriteFile.
TEST_F(DesktopSettingsTest, TemporaryFilesOfKilledSavesAreRemovedOnLoad) {
  WriteSettings(kDefaultFile);
  testing::WriteStaleFile(Dir() + "/.desktop-settings.json.tmp-5d", "{");
  testing::WriteStaleFile(Dir() + "/.desktop-settings.json.tmp", "{");
  testing::WriteStaleFile(Dir() + "/.config.json.tmp-5d", "{");  // another file's
  ASSERT_FALSE(base::WriteFile(Dir() + "/.desktop-settings.json.tmp-live", "{", 0600));

  auto r = LoadDesktopSettings();
  ASSERT_FALSE(r.err) << r.err.message();
  const auto names = DirEntries();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{".config.json.tmp-5d", ".desktop-settings.json.tmp-live", "desktop-settings.json"}));
}

// Each case writes a file and compares the load with the defaults edited by with. Load does not
// normalise, so an empty mode read from the file stays empty until the next save.
TEST_F(DesktopSettingsTest, LoadFiles) {
  auto with = [](auto edit) {
    DesktopSettings s = DefaultDesktopSettings();
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    std::string content;
    DesktopSettings want;
  } cases[] = {
      {"empty_object_widget_off", "{}", with([](DesktopSettings& s) { s.floating_widget_enabled = false; })},
      {"only_autostart", R"({"autoStartBackend": false})", with([](DesktopSettings& s) {
         // The file lacks floatingWidgetEnabled, so the widget goes off along with the one key the
         // file sets.
         s.auto_start_backend = false;
         s.floating_widget_enabled = false;
       })},
      {"widget_present_true", R"({"floatingWidgetEnabled": true})", DefaultDesktopSettings()},
      {"widget_present_false", R"({"floatingWidgetEnabled": false})",
       with([](DesktopSettings& s) { s.floating_widget_enabled = false; })},
      // The value is decoded case-insensitively, but only the exact key
      // counts as present.
      {"widget_key_other_case", R"({"FloatingWidgetEnabled": true})",
       with([](DesktopSettings& s) { s.floating_widget_enabled = false; })},
      {"null_file", "null", with([](DesktopSettings& s) { s.floating_widget_enabled = false; })},
      // A key with null is present and leaves its default; the key counts
      // only at the top level.
      {"null_values_keep_defaults", R"({"floatingWidgetEnabled": null, "autoStartBackend": null, "developerEnvironment": null})",
       DefaultDesktopSettings()},
      {"widget_key_only_nested", R"({"developerEnvironment": {"floatingWidgetEnabled": true}})",
       with([](DesktopSettings& s) { s.floating_widget_enabled = false; })},
      {"developer_partial", R"({"floatingWidgetEnabled": true, "developerEnvironment": {"enabled": true, "repoPath": "/src/ls"}})",
       with([](DesktopSettings& s) {
         // The other developer fields keep their defaults, since the nested object is also decoded
         // over them.
         s.developer_environment.enabled = true;
         s.developer_environment.repo_path = "/src/ls";
       })},
      // A file from before the three switches keeps them on; each is read when present.
      {"switches_read", R"({"floatingWidgetEnabled": true, "minimizeToTray": false, "useSystemAdb": false})",
       with([](DesktopSettings& s) {
         // allowUpdateChecks is absent and stays on.
         s.minimize_to_tray = false;
         s.use_system_adb = false;
       })},
      {"developer_empty_mode_kept", R"({"floatingWidgetEnabled": true, "developerEnvironment": {"mode": ""}})",
       with([](DesktopSettings& s) { s.developer_environment.mode = ""; })},
      {"developer_full", R"({
  "autoStartBackend": false,
  "floatingWidgetEnabled": true,
  "developerEnvironment": {
    "enabled": true,
    "mode": "custom",
    "repoPath": "/r",
    "baseUrl": "http://h:1",
    "deviceName": "w2",
    "hostAlias": "h",
    "managedTunnelEnabled": true,
    "unknown": [1, 2]
  },
  "extra": {"x": 1}
}
)",
       with([](DesktopSettings& s) {
         s.auto_start_backend = false;
         // Aggregate order follows the declaration: enabled, mode, repo path, base URL, device
         // name, host alias, managed tunnel. The unknown keys are ignored.
         s.developer_environment = {true, "custom", "/r", "http://h:1", "w2", "h", true};
       })},
  };
  // All cases reuse one file; WriteSettings overwrites it each time.
  for (const auto& c : cases) {
    WriteSettings(c.content);
    auto r = LoadDesktopSettings();
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

// Whatever the failure, the value is exactly the defaults, never a record decoded up to the bad
// key.
TEST_F(DesktopSettingsTest, LoadFailuresGiveDefaultsWithError) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not_json", "{not json"},
      {"truncated", R"({"autoStartBackend": false, )"},
      {"top_level_list", "[]"},
      // Defaults, not the partly decoded record (the widget stays on).
      {"wrong_type_after_good_keys", R"({"floatingWidgetEnabled": false, "autoStartBackend": "yes"})"},
      {"wrong_nested_type", R"({"autoStartBackend": false, "developerEnvironment": {"mode": 5}})"},
      {"developer_not_object", R"({"developerEnvironment": "x"})"},
  };
  for (const auto& c : cases) {
    WriteSettings(c.content);
    auto r = LoadDesktopSettings();
    EXPECT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.value, DefaultDesktopSettings()) << c.name;
  }
}

TEST_F(DesktopSettingsTest, LoadReadErrorAndMissingHome) {
  // A directory where the file should be is a read error, not a missing file, so the error is
  // kept.
  fs::create_directories(File());  // a directory where the file should be
  auto r = LoadDesktopSettings();
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value, DefaultDesktopSettings());

  // Without HOME the path itself cannot be built, so load and save both fail before touching the
  // disk, with the same message.
  auto unset = testing::ScopedEnv::Unset("HOME");
  auto no_home = LoadDesktopSettings();
  ASSERT_TRUE(no_home.err);
  EXPECT_EQ(no_home.err.message(), "$HOME is not defined");
  EXPECT_EQ(no_home.value, DefaultDesktopSettings());
  auto save_err = SaveDesktopSettings(DefaultDesktopSettings());
  ASSERT_TRUE(save_err);
  EXPECT_EQ(save_err.message(), "$HOME is not defined");
}

TEST_F(DesktopSettingsTest, LoadRefusesWhatIsNoSmallRegularFileAtOnce) {
  // Read whole, the oversize file would turn autostart off.
  const std::string content = R"({"autoStartBackend": false, "note": ")" + std::string(testing::kHostileSentinel) + "\"}";
  // Each hostile kind is planted with kMaxDesktopSettingsBytes as its limit. The load must fail
  // promptly with the path in the message, never the sentinel content, and must leave the file's
  // type as it was.
  for (const auto& c : testing::kHostileFiles) {
    testing::PlantHostileFile(File(), c.kind, kMaxDesktopSettingsBytes, content);
    const mode_t type = testing::FileTypeOf(File());
    auto r = testing::ReturnsPromptly(c.name, [] { return LoadDesktopSettings(); });
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.message().find(File()), std::string::npos) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.err.message().find(testing::kHostileSentinel), std::string::npos) << c.name;
    EXPECT_EQ(r.value, DefaultDesktopSettings()) << c.name;
    EXPECT_EQ(testing::FileTypeOf(File()), type) << c.name;
  }
}

TEST_F(DesktopSettingsTest, SaveDefaultsExactBytesModesAndNoTempFile) {
  // Fixing the umask makes the 0755 check on the new directory independent of the mask of the
  // process running the tests.
  const mode_t old_mask = ::umask(022);
  const base::Error err = SaveDesktopSettings(DefaultDesktopSettings());
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadSettings(), kDefaultFile);

  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Masking with 07777 drops the file-type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"desktop-settings.json"});

  // Saving again over an existing file with a wider mode narrows it.
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  // The atomic replace writes a new file with mode 0600, so the earlier 0644 is gone.
  ASSERT_FALSE(SaveDesktopSettings(DefaultDesktopSettings()));
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"desktop-settings.json"});
}

// Save normalises before writing: the zero record gets the developer text defaults but keeps its
// false switches. A blank mode stays, and <, > and & are escaped.
TEST_F(DesktopSettingsTest, SaveWritesNormalisedRecord) {
  struct Case {
    const char* name;
    DesktopSettings in;
    std::string want;
  } cases[] = {
      {"zero_record", DesktopSettings{},
       "{\n"
       "  \"autoStartBackend\": false,\n"
       "  \"floatingWidgetEnabled\": false,\n"
       "  \"developerEnvironment\": {\n"
       "    \"enabled\": false,\n"
       "    \"mode\": \"workspace\",\n"
       "    \"baseUrl\": \"http://10.0.2.2:18787\",\n"
       "    \"deviceName\": \"watch\",\n"
       "    \"hostAlias\": \"10.0.2.2\"\n"
       "  },\n"
       "  \"minimizeToTray\": false,\n"
       "  \"allowUpdateChecks\": false,\n"
       "  \"useSystemAdb\": false\n"
       "}\n"},
      {"all_set_blanks_kept_html_escaped",
       DesktopSettings{true, false, {true, " ", "/src/<a>&b", "http://h:1/?x=1&y=2", "w", "h", true}, true, false, true},
       "{\n"
       "  \"autoStartBackend\": true,\n"
       "  \"floatingWidgetEnabled\": false,\n"
       "  \"developerEnvironment\": {\n"
       "    \"enabled\": true,\n"
       "    \"mode\": \" \",\n"
       "    \"repoPath\": \"/src/\\u003ca\\u003e\\u0026b\",\n"
       "    \"baseUrl\": \"http://h:1/?x=1\\u0026y=2\",\n"
       "    \"deviceName\": \"w\",\n"
       "    \"hostAlias\": \"h\",\n"
       "    \"managedTunnelEnabled\": true\n"
       "  },\n"
       "  \"minimizeToTray\": true,\n"
       "  \"allowUpdateChecks\": false,\n"
       "  \"useSystemAdb\": true\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(SaveDesktopSettings(c.in)) << c.name;
    EXPECT_EQ(ReadSettings(), c.want) << c.name;
    auto back = LoadDesktopSettings();
    EXPECT_FALSE(back.err) << c.name;
    // Every saved file has the widget key, so loading it back gives exactly the normalised input.
    EXPECT_EQ(back.value, internal::NormalizeDesktopSettings(c.in)) << c.name;
  }
}

TEST_F(DesktopSettingsTest, SaveFailuresKeepPreviousFileAndLeaveNoTemp) {
  // The final path is a non-empty directory: the rename fails.
  fs::create_directories(File() + "/keep");
  auto err = SaveDesktopSettings(DefaultDesktopSettings());
  EXPECT_TRUE(err);
  // The directory and its content are untouched, and no temporary is left beside it.
  EXPECT_TRUE(fs::is_directory(File() + "/keep"));
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"desktop-settings.json"});
}

TEST(DesktopSettingsSave, DirectoryCannotBeCreated) {
  testing::TempDir tmp;
  const std::string file = tmp.WriteFile("plain-file", "x");
  testing::ScopedEnv env("HOME", file);  // the configuration directory would lie below a regular file
  auto err = SaveDesktopSettings(DefaultDesktopSettings());
  ASSERT_TRUE(err);
  // MkdirAll fails below the regular file with a not-a-directory message. Load then fails on the
  // read and still returns the defaults.
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
  auto r = LoadDesktopSettings();
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value, DefaultDesktopSettings());
}

TEST_F(DesktopSettingsTest, UpdateLoadsChangesAndSaves) {
  // No file yet: the change applies to the defaults.
  ASSERT_FALSE(UpdateDesktopSettings([](DesktopSettings& s) {
    s.auto_start_backend = false;
    return base::Error();
  }));
  // The change was saved over the defaults, so only autostart differs.
  auto r = LoadDesktopSettings();
  ASSERT_FALSE(r.err);
  DesktopSettings want = DefaultDesktopSettings();
  want.auto_start_backend = false;
  EXPECT_EQ(r.value, want);

  // An error from the change is returned and nothing is written.
  const std::string before = ReadSettings();
  const base::Error refused = base::Error::New("refused");
  auto err = UpdateDesktopSettings([&](DesktopSettings& s) {
    s.auto_start_backend = true;
    return refused;
  });
  // The change's own error comes back unchanged, and the file keeps its earlier bytes.
  EXPECT_EQ(err, refused);
  EXPECT_EQ(ReadSettings(), before);

  // An unreadable file: the change applies to the defaults.
  WriteSettings("{broken");
  // The broken file fails to load, so the change applies to the defaults, and the save replaces
  // the broken file, which then loads cleanly.
  ASSERT_FALSE(UpdateDesktopSettings([](DesktopSettings& s) {
    s.developer_environment.enabled = true;
    return base::Error();
  }));
  r = LoadDesktopSettings();
  ASSERT_FALSE(r.err);
  want = DefaultDesktopSettings();
  want.developer_environment.enabled = true;
  EXPECT_EQ(r.value, want);
}

// Thirty-two threads update while a reader loads in a loop. The lock must lose no update, and the
// atomic replace must never show the reader a partial file.
TEST_F(DesktopSettingsTest, ConcurrentUpdatesLoseNothing) {
  ASSERT_FALSE(SaveDesktopSettings(DefaultDesktopSettings()));
  constexpr int kWriters = 32;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  std::string first_bad;

  std::thread reader([&] {
    while (!done.load()) {
      auto r = LoadDesktopSettings();
      // fetch_add returns the earlier count, so only the first bad read records its message;
      // first_bad is read only after join.
      if (r.err && bad_reads.fetch_add(1) == 0) first_bad = r.err.message();
      reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto err = UpdateDesktopSettings([i](DesktopSettings& s) {
        // Each writer appends its own tag, so a lost update drops a tag and a repeated one
        // duplicates it.
        s.developer_environment.repo_path += "|w" + std::to_string(i);
        s.developer_environment.enabled = !s.developer_environment.enabled;
        return base::Error();
      });
      if (err) failed.fetch_add(1);
    });
  }
  for (auto& t : writers) t.join();
  // Waits for at least one load so the bad-read check has something behind it.
  ASSERT_TRUE(testing::WaitUntil([&] { return reads.load() > 0; }));
  done.store(true);
  reader.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0) << first_bad;
  auto r = LoadDesktopSettings();
  ASSERT_FALSE(r.err);
  std::multiset<std::string> seen;
  // The text starts with |, so Split yields an empty first part, which is skipped.
  for (const auto& part : base::Split(r.value.developer_environment.repo_path, "|")) {
    if (!part.empty()) seen.insert(part);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWriters)) << r.value.developer_environment.repo_path;
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(seen.count("w" + std::to_string(i)), 1u) << i;
  // 32 toggles from false end at false.
  EXPECT_FALSE(r.value.developer_environment.enabled);
  // No temporary from the 32 saves remains.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"desktop-settings.json"});
}

}  // namespace
}  // namespace larkspindle::settings
