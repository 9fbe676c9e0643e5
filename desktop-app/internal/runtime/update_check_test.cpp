/*
 * Drives the update check end to end against a local HTTP server: each test points a Manager at a
 * served channel manifest, and sometimes a changelog, calls CheckForUpdates and compares the
 * UpdateCheckResult fields and JSON. UpdateServer keeps the bodies and statuses under a mutex, so
 * a test can swap them between checks while the server answers on its own thread. It also counts
 * changelog requests, which shows when notes are fetched and when they are not. Tables cover
 * desktop availability and installability and the filtering of release notes. Separate tests cover
 * changelog parse errors, package-managed installs and archive-kind detection.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/runtime/update_check.h"
#include "internal/base/text.h"
#include "testing/http_fixture.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::runtime {
namespace {

using namespace std::chrono_literals;

// A channel manifest and a changelog on 127.0.0.1.
class UpdateServer {
 public:
  // The handlers run on the fixture's server thread, so they read the body and status under mu_,
  // the same lock the setters take.
  UpdateServer() {
    http_.server().Get("/channel.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.status = channel_status_;
      res.set_content(channel_, "application/json");
    });
    http_.server().Get("/notes.json", [this](const httplib::Request&, httplib::Response& res) {
      // The counter is bumped outside the lock because it is atomic, and the test thread reads it
      // without taking mu_.
      ++notes_hits_;
      std::lock_guard<std::mutex> lock(mu_);
      res.status = notes_status_;
      res.set_content(notes_, "application/json");
    });
  }
  void SetChannel(std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    channel_ = std::move(body);
    channel_status_ = status;
  }
  void SetNotes(std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    notes_ = std::move(body);
    notes_status_ = status;
  }
  std::string Url(const std::string& p) const { return http_.url(p); }

  // Public so tests can assert how many changelog requests a check made; it is never reset, so
  // counts accumulate per server.
  std::atomic<int> notes_hits_{0};

 private:
  testing::HttpFixture http_;
  std::mutex mu_;
  std::string channel_;
  std::string notes_;
  int channel_status_ = 200;
  int notes_status_ = 200;
};

// A complete target: a tar.gz artifact, a digest and a nonzero size. The spaces around downloadUrl
// let ResultFieldsAndJson show that the result carries the trimmed address.
const char* kTarget = R"({"artifact":"larkspindle-desktop_0.2.1_linux-amd64.tar.gz","downloadUrl":" https://dl.invalid/d.tar.gz ","sha256":"ab12","sizeBytes":4096})";

// latest and platforms are spliced in as raw text, so platforms must be a JSON object and latest
// the inside of a JSON string. The spaces around channel, tag, summary and the watch fields are
// there to check trimming. With the default empty notes_url no changelog is requested.
std::string ChannelWith(const std::string& latest, const std::string& platforms, const std::string& notes_url = "") {
  return R"({"schemaVersion":1,"channel":" beta ","runtime":{"manifestUrl":"http://127.0.0.1:1/r.json","manifestSha256":"ab"},)"
         R"("release":{"tag":" v0.2.1 ","summary":" Fixes ","releaseUrl":"https://r.invalid/v0.2.1","notesUrl":")" +
         notes_url + R"("},"desktop":{"version":")" + latest + R"(","platforms":)" + platforms +
         R"(},"watch":{"versionName":" 1.1.0 ","downloadUrl":" https://dl.invalid/w.apk "}})";
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // package_owner answers `packaged` for any path, which lets a test act as a package-manager
  // install. The fixed FakeClock makes checkedAt stable. The current version " 0.2.0 " has spaces,
  // and the result reports "0.2.0".
  std::shared_ptr<Manager> MakeManager(bool packaged = false) {
    ManagerOptions o;
    o.package_owner = [packaged](const std::string&) { return packaged; };
    o.channel_manifest_url = server_.Url("/channel.json");
    o.clock = std::make_shared<base::FakeClock>(base::SystemTime{} + std::chrono::hours(500000) + 61s);
    o.http_timeout = 20s;
    return NewManager("/nonexistent-app-root", " 0.2.0 ", o);
  }

  UpdateServer server_;
  base::ContextPtr ctx_ = base::Context::Background();
};

// Against the current 0.2.0: equal or older versions are not available, and "v0.3" or " 0.2.1 "
// are newer. The archive kind comes from this platform's entry even when no update is available. A
// message is set only when an update is available but cannot be installed: a zip, a dmg, a zero
// size, a blank digest or a blank artifact give the no-tar.gz message, and a missing platform
// entry gives its own message.
TEST_F(UpdateCheckTest, DesktopAvailabilityAndInstallability) {
  const std::string zip_without = std::string(kTarget);
  const struct {
    const char* what;
    std::string latest;
    std::string platforms;
    bool available;
    bool installable;
    std::string kind;
    std::string message;
  } cases[] = {
      {"same version", "0.2.0", std::string(R"({")" LS_PLATFORM_TAG R"(":)") + kTarget + "}", false, false, "tgz", ""},
      {"older channel", "0.1.9", "{}", false, false, "", ""},
      {"newer, complete tar.gz", " 0.2.1 ", std::string(R"({")" LS_PLATFORM_TAG R"(":)") + kTarget + "}", true, true, "tgz", ""},
      {"newer, capital TGZ", "v0.3",
       R"({")" LS_PLATFORM_TAG R"(":{"artifact":"L.TGZ ","downloadUrl":"https://dl.invalid/x","sha256":"ab","sizeBytes":1}})",
       true, true, "tgz", ""},
      {"newer, a zip", "0.2.1",
       R"({")" LS_PLATFORM_TAG R"(":{"artifact":"L.zip","downloadUrl":"https://dl.invalid/x","sha256":"ab","sizeBytes":1}})",
       true, false, "zip", "当前通道未提供可自动安装的 Desktop tar.gz 包"},
      {"newer, no entry for this platform", "0.2.1", std::string(R"({"darwin-arm64":)") + kTarget + "}", true, false,
       "", "当前通道缺少本机平台的 Desktop 更新包"},
      {"newer, a dmg", "0.2.1",
       R"({")" LS_PLATFORM_TAG R"(":{"artifact":"L.dmg","downloadUrl":"https://dl.invalid/x","sha256":"ab","sizeBytes":1}})",
       true, false, "", "当前通道未提供可自动安装的 Desktop tar.gz 包"},
      {"newer, size 0", "0.2.1",
       R"({")" LS_PLATFORM_TAG R"(":{"artifact":"L.tar.gz","downloadUrl":"https://dl.invalid/x","sha256":"ab","sizeBytes":0}})",
       true, false, "tgz", "当前通道未提供可自动安装的 Desktop tar.gz 包"},
      {"newer, blank artifact", "0.2.1",
       R"({")" LS_PLATFORM_TAG R"(":{"artifact":"  ","downloadUrl":"https://dl.invalid/x","sha256":"ab","sizeBytes":9}})",
       true, false, "", "当前通道未提供可自动安装的 Desktop tar.gz 包"},
      {"newer, no digest", "0.2.1",
       R"({")" LS_PLATFORM_TAG R"(":{"artifact":"L.tar.gz","downloadUrl":"https://dl.invalid/x","sha256":"  ","sizeBytes":9}})",
       true, false, "tgz", "当前通道未提供可自动安装的 Desktop tar.gz 包"},
      {"no desktop version", "", std::string(R"({")" LS_PLATFORM_TAG R"(":)") + kTarget + "}", false, false, "tgz", ""},
  };
  // One manager serves every case while the manifest changes underneath, so each case relies on
  // CheckForUpdates fetching the manifest again.
  auto m = MakeManager();
  for (const auto& c : cases) {
    server_.SetChannel(ChannelWith(c.latest, c.platforms));
    // An empty watch version, so no watch comparison takes part here.
    base::Result<UpdateCheckResult> got = m->CheckForUpdates(ctx_, "");
    ASSERT_FALSE(got.err) << c.what << ": " << got.err.message();
    const UpdateCheckResult& r = got.value;
    // The table writes some versions with spaces; the result holds them trimmed.
    EXPECT_EQ(r.latest_desktop_version, base::TrimSpace(c.latest)) << c.what;
    EXPECT_EQ(r.desktop_update_available, c.available) << c.what;
    EXPECT_EQ(r.desktop_installable, c.installable) << c.what;
    EXPECT_EQ(r.desktop_archive_kind, c.kind) << c.what;
    EXPECT_EQ(r.desktop_install_message, c.message) << c.what;
  }
}

TEST_F(UpdateCheckTest, ResultFieldsAndJson) {
  server_.SetChannel(ChannelWith(" 0.2.1 ", std::string(R"({")" LS_PLATFORM_TAG R"(":)") + kTarget + "}"));
  auto m = MakeManager();
  base::Result<UpdateCheckResult> got = m->CheckForUpdates(ctx_, " 1.0.0 ");
  ASSERT_FALSE(got.err) << got.err.message();
  // Fields appear in JsonFields order. notesUrl, desktopInstallMessage and releaseNotes are empty,
  // so they are left out. The watch update is available because 1.0.0 is older than the channel's
  // 1.1.0.
  EXPECT_EQ(base::EncodeJson(base::ToJson(got.value)), R"({
  "channel": "beta",
  "checkedAt": "2027-01-15T08:01:01Z",
  "releaseTag": "v0.2.1",
  "releaseSummary": "Fixes",
  "releaseUrl": "https://r.invalid/v0.2.1",
  "currentDesktopVersion": "0.2.0",
  "latestDesktopVersion": "0.2.1",
  "desktopUpdateAvailable": true,
  "desktopDownloadUrl": "https://dl.invalid/d.tar.gz",
  "desktopArtifact": "larkspindle-desktop_0.2.1_linux-amd64.tar.gz",
  "desktopSha256": "ab12",
  "desktopSizeBytes": 4096,
  "desktopArchiveKind": "tgz",
  "desktopInstallable": true,
  "currentWatchVersion": "1.0.0",
  "latestWatchVersion": "1.1.0",
  "watchUpdateAvailable": true,
  "watchDownloadUrl": "https://dl.invalid/w.apk"
})");
  EXPECT_EQ(server_.notes_hits_, 0);  // no notes address, no request

  // No watch version from the caller: left out, no watch update.
  got = m->CheckForUpdates(ctx_, "  ");
  // A blank watch version counts as none: it is reported empty, so the field is left out of the
  // JSON.
  EXPECT_EQ(got.value.current_watch_version, "");
  EXPECT_FALSE(got.value.watch_update_available);
  EXPECT_FALSE(base::ToJson(got.value).contains("currentWatchVersion"));

  // A channel without desktop or watch data is still a valid answer.
  server_.SetChannel(R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":"u","manifestSha256":"s"}})");
  // The manifest has only its runtime section; the check still succeeds, with no updates and no
  // install message.
  got = m->CheckForUpdates(ctx_, "1.0.0");
  ASSERT_FALSE(got.err);
  EXPECT_FALSE(got.value.desktop_update_available);
  EXPECT_FALSE(got.value.watch_update_available);
  EXPECT_EQ(got.value.desktop_install_message, "");

  // A failed channel fails the check with an empty result.
  server_.SetChannel("", 503);
  // A failed manifest download returns the error with a default result, not a partly filled one.
  got = m->CheckForUpdates(ctx_, "1.0.0");
  EXPECT_EQ(got.err.message(), "下载channel manifest失败：HTTP 503");
  EXPECT_EQ(got.value.channel, "");
  EXPECT_EQ(got.value.current_desktop_version, "");
}

// The note groups are written out of order. Desktop items come back as features, improvements,
// fixes, compatibility, and the components block is ignored when the body is a single entry.
const char* kEntry = R"({"id":"e1","publishedAt":"2026-01-01",
  "components":{"desktop":{"status":"unchanged"},"watch":{"status":"updated"}},
  "notes":{
    "fixes":[{"component":"桌面应用","text":"fix 1"},{"component":"手表","text":"watch fix"}],
    "features":[{"component":" 桌面应用 ","text":"feature"},{"component":"运行时依赖","text":"runtime"}],
    "compatibility":[{"component":"兼容性","text":"compat"}],
    "improvements":[{"component":"文档","text":"docs"},{"component":"其他","text":"other"}]
  }})";

// Each entry carries one desktop feature with the given text plus one watch note, so a qualifying
// entry adds exactly one note.
std::string FeedEntry(const std::string& id, const std::string& components, const std::string& text,
                      const std::string& published_at = "2026-01-01") {
  return R"({"id":")" + id + R"(","publishedAt":")" + published_at + R"(","components":)" + components +
         R"(,"notes":{"features":[{"component":"桌面应用","text":")" + text +
         R"("},{"component":"手表","text":"w"}]}})";
}

// Single entry: the component with spaces is kept as written, and components outside the desktop
// set are dropped. Feed: a, d and f qualify; b is watch-only, c is unchanged, and e's "Updated"
// differs in case from "updated". One invalid entry (publishedAt " ") rejects the whole feed. A
// 404 or non-JSON body yields no notes while the check itself still succeeds.
TEST_F(UpdateCheckTest, ReleaseNotes) {
  const std::string feed_head = R"({"schemaVersion":1,"channel":"beta","entries":[)";
  const struct {
    const char* what;
    std::string body;
    int status;
    std::vector<ChangelogNoteItem> want;
  } cases[] = {
      {"one entry, components not consulted", kEntry, 200,
       {{" 桌面应用 ", "feature"}, {"运行时依赖", "runtime"}, {"文档", "docs"}, {"桌面应用", "fix 1"}, {"兼容性", "compat"}}},
      {"feed: desktop entries in order", feed_head +
                                             FeedEntry("a", R"({"desktop":{"status":"updated"}})", "A") + "," +
                                             FeedEntry("b", R"({"watch":{"status":"updated"}})", "B") + "," +
                                             FeedEntry("c", R"({"desktop":{"status":"unchanged"}})", "C") + "," +
                                             FeedEntry("d", R"({"docs":{"status":"updated"}})", "D") + "," +
                                             FeedEntry("e", R"({"runtime":{"status":"Updated"}})", "E") + "," +
                                             FeedEntry("f", R"({"compatibility":{"status":"updated"}})", "F") +
                                             "]}",
       200, {{"桌面应用", "A"}, {"桌面应用", "D"}, {"桌面应用", "F"}}},
      {"feed with an invalid entry", feed_head +
                                         FeedEntry("a", R"({"desktop":{"status":"updated"}})", "A") + "," +
                                         FeedEntry("b", R"({"desktop":{"status":"updated"}})", "B", " ") + "]}",
       200, {}},
      {"empty feed", feed_head + "]}", 200, {}},
      {"not found", kEntry, 404, {}},
      {"not json", "<html>", 200, {}},
  };
  auto m = MakeManager();
  // The manifest now names the changelog, so every check requests it.
  server_.SetChannel(ChannelWith("0.2.1", "{}", server_.Url("/notes.json")));
  for (const auto& c : cases) {
    server_.SetNotes(c.body, c.status);
    base::Result<UpdateCheckResult> got = m->CheckForUpdates(ctx_, "");
    ASSERT_FALSE(got.err) << c.what << ": " << got.err.message();
    EXPECT_EQ(got.value.notes_url, server_.Url("/notes.json"));
    EXPECT_TRUE(got.value.release_notes == c.want) << c.what;
    EXPECT_EQ(base::ToJson(got.value).contains("releaseNotes"), !c.want.empty()) << c.what;
  }
  // Six cases, six checks, one changelog request each.
  EXPECT_EQ(server_.notes_hits_, 6);

  // The notes fetch on its own reports what went wrong.
  server_.SetNotes("", 404);
  // CheckForUpdates swallows changelog failures, but the direct fetch returns them.
  EXPECT_EQ(m->FetchDesktopReleaseNotes(ctx_, server_.Url("/notes.json")).err.message(),
            "下载changelog失败：HTTP 404");
}

// Decode failures share a prefix: bad JSON, schemaVersion as a string, entries as an object.
// Validation failures give exact messages in a fixed order: schema version, then channel, then
// each entry's id and publishedAt. The entry's id, spaces included, appears in its message.
TEST(Changelog, ParseErrors) {
  const struct {
    std::string body;
    std::string want;
    bool prefix;
  } feeds[] = {
      {"{", "解析 changelog 失败：", true},
      {R"({"schemaVersion":"1"})", "解析 changelog 失败：", true},
      {R"({"schemaVersion":2,"channel":"beta"})", "不支持的 changelog schemaVersion：2", false},
      {R"({"schemaVersion":1,"channel":" "})", "changelog 缺少 channel", false},
      {R"({"schemaVersion":1,"channel":"b","entries":[{"publishedAt":"x"}]})", "changelog entry 缺少 id", false},
      {R"({"schemaVersion":1,"channel":"b","entries":[{"id":"e 1"}]})", "changelog entry e 1 缺少 publishedAt", false},
      {R"({"schemaVersion":1,"channel":"b","entries":{}})", "解析 changelog 失败：", true},
  };
  for (const auto& c : feeds) {
    base::Error err = ParseChangelogFeed(c.body).err;
    if (c.prefix) {
      EXPECT_TRUE(base::HasPrefix(err.message(), c.want)) << c.body << " -> " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want) << c.body;
    }
  }
  // A JSON array cannot decode into an entry.
  EXPECT_TRUE(base::HasPrefix(ParseChangelogEntry("[]").err.message(), "解析 changelog entry 失败："));
  // A feed is never an entry.
  EXPECT_EQ(ParseChangelogEntry(R"({"schemaVersion":1,"channel":"b","entries":[]})").err.message(),
            "changelog entry 缺少 id");
  // entries may be absent; the feed is still valid and its list is empty.
  base::Result<ChangelogFeed> ok = ParseChangelogFeed(R"({"schemaVersion":1,"channel":"b"})");
  EXPECT_FALSE(ok.err);
  EXPECT_TRUE(ok.value.entries.empty());
}

// A copy the package manager installed is updated its way: the check names
// the new version and says how, where the page would offer the install.
TEST_F(UpdateCheckTest, APackageManagersCopyIsNotInstalledByItself) {
  // The same complete target that is otherwise installable. A package owner turns it into not
  // installable, with the trimmed latest version put into the package-manager message.
  server_.SetChannel(ChannelWith("0.2.1", std::string(R"({")" LS_PLATFORM_TAG R"(":)") + kTarget + "}"));
  base::Result<UpdateCheckResult> got = MakeManager(true)->CheckForUpdates(ctx_, "");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value.desktop_update_available);
  EXPECT_EQ(got.value.latest_desktop_version, "0.2.1");
  EXPECT_FALSE(got.value.desktop_installable);
  EXPECT_EQ(got.value.desktop_install_message,
            "此 Desktop 由系统软件包管理器安装，不能自行替换；请通过软件包管理器（例如 sudo apt install 新版本的 .deb "
            "软件包）更新到 0.2.1。");
  // Without an update there is nothing to say.
  server_.SetChannel(ChannelWith("0.2.0", std::string(R"({")" LS_PLATFORM_TAG R"(":)") + kTarget + "}"));
  // A fresh manager; with no newer version there is no message, even though the install is
  // package-managed.
  got = MakeManager(true)->CheckForUpdates(ctx_, "");
  EXPECT_EQ(got.value.desktop_install_message, "");
}

// Matching trims and ignores case, and the suffix includes its dot: bare "zip" and a plain ".tar"
// both give "".
TEST(Changelog, DesktopArchiveKind) {
  EXPECT_EQ(DesktopArchiveKind(" App.TAR.GZ "), "tgz");
  EXPECT_EQ(DesktopArchiveKind("app.tgz"), "tgz");
  EXPECT_EQ(DesktopArchiveKind("app.tar"), "");
  EXPECT_EQ(DesktopArchiveKind(" App.ZIP "), "zip");
  EXPECT_EQ(DesktopArchiveKind("app.zip"), "zip");
  EXPECT_EQ(DesktopArchiveKind("app.dmg"), "");
  EXPECT_EQ(DesktopArchiveKind("zip"), "");
  EXPECT_EQ(DesktopArchiveKind(""), "");
}

}  // namespace
}  // namespace larkspindle::runtime
