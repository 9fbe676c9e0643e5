/*
 * Tests APKLocator against a temporary checkout, whose desktop-app folder is the application root,
 * and a temporary HOME holding the runtime directory. A table test writes each case's files
 * through Layout::Put and compares the whole APKInfo from Resolve, as JSON, with the expected one
 * after filling in the expected file's path and SHA-256. Further tests cover a chosen package
 * built with the fixture, refusal messages for unusable choices, the candidate list with a socket
 * in a candidate's place, and version files replaced by hostile kinds.
 */
#include "desktop-app/internal/installer/apk_locator.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "desktop-app/internal/installer/apk_fixture_test.h"
#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/runtime/progress.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "testing/hostile_files.h"
#include "testing/temp_dir.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::installer {
namespace {

// A checkout (its desktop-app folder is the application root) and a HOME
// whose runtime directory may hold a downloaded package.
class Layout {
 public:
  std::string app_root() const { return checkout_.Join("desktop-app"); }
  // Mirrors where the runtime directory lies below the temporary HOME.
  std::string RuntimePath(const std::string& rel) const {
    return home_.Join(".local/share/larkspindle/runtime/" + rel);
  }
  // Writes a file under "home:", "app:" (the application root) or "repo:".
  std::string Put(const std::string& where, const std::string& content) const {
    // Splits at the first colon: "repo:a/b" writes a/b below the checkout root, "app:x" goes under
    // desktop-app, "home:x" under the runtime directory; any other area is treated like repo.
    const size_t colon = where.find(':');
    const std::string area = where.substr(0, colon), rel = where.substr(colon + 1);
    if (area == "home") {
      // Home files need their directories made here; errors are discarded, so a failed write shows
      // up only as a missing file.
      const std::string path = RuntimePath(rel);
      (void)base::MkdirAll(base::DirName(path), 0755);
      (void)base::WriteFile(path, content, 0644);
      return path;
    }
    if (area == "app") return checkout_.WriteFile("desktop-app/" + rel, content);
    return checkout_.WriteFile(rel, content);
  }

  testing::TempHome home_;
  testing::TempDir checkout_;
};

// Output metadata with a single element; file and name are spliced into the JSON unescaped and
// code is written as a bare number.
std::string OutputMetadata(const std::string& file, const std::string& name, int code) {
  return R"({"version":3,"elements":[{"type":"SINGLE","outputFile":")" + file + R"(","versionName":")" + name +
         R"(","versionCode":)" + std::to_string(code) + "}]}";
}

// A runtime state record for the watch APK on this platform, encoded as the runtime manager stores
// it, with only the version changed.
std::string WatchState(const std::string& name, int64_t code) {
  runtime::ResourceDescriptor d = runtime::testdata::WatchApk();
  d.version_name = name;
  d.version_code = code;
  return runtime::EncodeResourceState(
      runtime::MakeResourceState("watchApk", LS_PLATFORM_TAG, d, "2026-01-01T00:00:00Z"));
}

TEST(APKLocator, ChoosesTheFirstPresentCandidate) {
  const std::string cached = "home:watch-apk/larkspindle-watch-release.apk";
  const std::string bundled_release = "app:bundled/watch-apk/larkspindle-watch-release.apk";
  const std::string bundled_debug = "app:bundled/watch-apk/app-debug.apk";
  const std::string beta = "repo:watch-app/app/build/outputs/apk/localBeta/app-localBeta.apk";
  const std::string release = "repo:watch-app/app/build/outputs/apk/release/app-release.apk";
  const std::string debug = "repo:watch-app/app/build/outputs/apk/debug/app-debug.apk";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // where → content
    std::string want_file;                                   // which of the files is chosen
    APKInfo want;                                            // path and sha256 are filled from want_file
  };
  // A current manifest naming 1.5.0 and 150, newer than the installed state's 1.4.0 and 140, so
  // the first case shows the state is what counts.
  const std::string cur = runtime::EncodeManifest([] {
    auto m = runtime::testdata::SampleManifest();
    m.resources.watch_apk.version_name = "1.5.0";
    m.resources.watch_apk.version_code = 150;
    return m;
  }());
  // Each case lists only the files that exist; an empty want_file, as in the last case, leaves
  // path and sha256 empty.
  const std::vector<Case> cases = {
      {"the downloaded copy wins; its version is the installed state's, not the newer manifest's",
       {{cached, "CACHED"},
        {"home:watch-apk/metadata.json", WatchState("1.4.0", 140)},
        {"home:manifests/current.json", cur},
        {"home:watch-apk/output-metadata.json", OutputMetadata("", "0.9", 9)},
        {bundled_release, "B"},
        {release, "R"}},
       cached,
       {.label = "cached watch release APK",
        .version_name = "1.4.0",
        .version_code = 140,
        .package_name = kReleasePackageId,
        .available = true}},
      {"a state file without a version leaves the output metadata's",
       {{cached, "CACHED"},
        {"home:watch-apk/metadata.json", WatchState("", 0)},
        {"home:watch-apk/output-metadata.json", OutputMetadata("larkspindle-watch-release.apk", " 0.9 ", 9)}},
       cached,
       {.label = "cached watch release APK",
        .version_name = "0.9",
        .version_code = 9,
        .package_name = kReleasePackageId,
        .available = true}},
      {"a version code alone replaces both",
       {{cached, "CACHED"},
        {"home:watch-apk/metadata.json", WatchState("", 77)},
        {"home:watch-apk/output-metadata.json", OutputMetadata("", "0.9", 9)}},
       cached,
       {.label = "cached watch release APK", .version_code = 77, .package_name = kReleasePackageId, .available = true}},
      {"an unreadable state file keeps the output metadata's",
       {{cached, "CACHED"},
        {"home:watch-apk/metadata.json", "{not json"},
        {"home:watch-apk/output-metadata.json", OutputMetadata("", "0.9", 9)}},
       cached,
       {.label = "cached watch release APK",
        .version_name = "0.9",
        .version_code = 9,
        .package_name = kReleasePackageId,
        .available = true}},
      {"a shipped release wins over the shipped debug build",
       {{bundled_release, "B"}, {bundled_debug, "D"}, {beta, "L"}},
       bundled_release,
       {.label = "bundled watch release APK", .package_name = kReleasePackageId, .available = true}},
      {"the shipped debug build",
       {{bundled_debug, "D"},
        {"app:bundled/watch-apk/output-metadata.json", OutputMetadata("app-debug.apk", "3.1", 31)}},
       bundled_debug,
       {.label = "bundled watch debug APK",
        .version_name = "3.1-debug",
        .version_code = 31,
        .package_name = kDebugPackageId,
        .debug = true,
        .available = true,
        .dev_fallback = true}},
      {"only a checkout's debug build, no version: nothing appended",
       {{debug, "D"}},
       debug,
       {.label = "watch-app debug output",
        .package_name = kDebugPackageId,
        .debug = true,
        .available = true,
        .dev_fallback = true}},
      {"only a local-beta build",
       {{beta, "L"}},
       beta,
       {.label = "watch-app local beta output",
        .package_name = kReleasePackageId,
        .available = true,
        .dev_fallback = true}},
      {"a directory bearing a candidate's name is skipped",
       {{beta + "/inside", "x"}, {release, "R"}},
       release,
       {.label = "watch-app release output", .package_name = kReleasePackageId, .available = true}},
      {"the output metadata's element for this file",
       {{release, "R"},
        {"repo:watch-app/app/build/outputs/apk/release/output-metadata.json",
         R"({"elements":[{"outputFile":"other.apk","versionName":"9","versionCode":9},)"
         R"({"outputFile":"app-release.apk","versionName":"2.0.1","versionCode":201}]})"}},
       release,
       {.label = "watch-app release output",
        .version_name = "2.0.1",
        .version_code = 201,
        .package_name = kReleasePackageId,
        .available = true}},
      {"a version code of the wrong type gives no version",
       {{release, "R"},
        {"repo:watch-app/app/build/outputs/apk/release/output-metadata.json",
         R"({"elements":[{"outputFile":"","versionName":"2.0.1","versionCode":"201"}]})"}},
       release,
       {.label = "watch-app release output", .package_name = kReleasePackageId, .available = true}},
      {"nothing at all", {}, "", {.available = false, .message = kAPKNotFoundHint}},
  };
  for (const Case& c : cases) {
    // A fresh Layout per case keeps one case's files out of the next.
    Layout layout;
    std::string want_path;
    for (const auto& [where, content] : c.files) {
      const std::string p = layout.Put(where, content);
      // The expected path is whatever Put returned for the entry named by want_file.
      if (where == c.want_file) want_path = p;
    }
    APKInfo want = c.want;
    if (!want_path.empty()) {
      want.path = want_path;
      want.sha256 = base::Sha256Hex(base::ReadFile(want_path).value);
    }
    // Comparing JSON dumps checks every APKInfo field at once, including message and dev_fallback.
    EXPECT_EQ(base::ToJson(NewAPKLocator(layout.app_root()).Resolve()).dump(), base::ToJson(want).dump()) << c.name;
  }
}

// "选择 APK 文件…": a file the user chose is checked, then offered before
// every candidate while it is there; any copy of the locator sees it.
TEST(APKLocator, AChosenWatchAPKComesFirstWhileItIsThere) {
  Layout l;
  const std::string downloaded = l.Put("home:watch-apk/larkspindle-watch-release.apk", "downloaded");
  // A path outside every candidate root, with a space in its name.
  const std::string chosen = l.checkout_.Join("Downloads/watch 1.5.apk");
  (void)base::MkdirAll(base::DirName(chosen), 0755);
  testapk::WriteWatchAPK(chosen, "app.larkspindle.watchapp", "1.5.0", 150);
  const APKLocator locator = NewAPKLocator(l.app_root());
  // The copy is made before Choose and still sees the choice, since both share one slot.
  const APKLocator copy = locator;
  // Before any choice the downloaded copy is the first present candidate.
  EXPECT_EQ(copy.Resolve().path, downloaded);

  auto used = locator.Choose(chosen);
  ASSERT_TRUE(used.ok()) << used.err.message();
  APKInfo info = copy.Resolve();
  EXPECT_EQ(info.path, chosen);
  EXPECT_EQ(info.label, "selected watch APK");
  EXPECT_EQ(info.package_name, "app.larkspindle.watchapp");
  EXPECT_EQ(info.version_name, "1.5.0");
  EXPECT_EQ(info.version_code, 150);
  EXPECT_EQ(info.sha256, base::Sha256FileHex(chosen).value);
  EXPECT_TRUE(info.available);
  EXPECT_FALSE(info.debug);

  // A debug build is one, also when chosen.
  testapk::WriteWatchAPK(chosen, "app.larkspindle.watchapp.debug", "1.5.0", 150);
  // Choosing the rewritten file again replaces the stored manifest, so the debug package id now
  // drives debug and dev_fallback.
  ASSERT_TRUE(locator.Choose(chosen).ok());
  EXPECT_TRUE(copy.Resolve().debug);
  EXPECT_TRUE(copy.Resolve().dev_fallback);

  // Gone: the candidates stand again.
  ASSERT_EQ(::unlink(chosen.c_str()), 0);
  EXPECT_EQ(copy.Resolve().path, downloaded);
}

TEST(APKLocator, AFileThatIsNotTheWatchAppIsRefusedInTheUsersWords) {
  Layout l;
  const std::string other = l.checkout_.Join("other.apk");
  testapk::WriteWatchAPK(other, "com.example.game", "3.0", 3);
  // A file named like a package that is not a zip at all.
  const std::string text = l.checkout_.WriteFile("notes.apk", "not a zip\n");
  // Empty and relative paths fail the absolute-path check; a missing file and the checkout
  // directory itself fail the existence check, whose message repeats the path.
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "请选择一个 APK 文件"},
      {"relative.apk", "请选择一个 APK 文件"},
      {l.checkout_.Join("missing.apk"), "找不到所选文件：" + l.checkout_.Join("missing.apk")},
      {l.checkout_.path(), "找不到所选文件：" + l.checkout_.path()},
      {other, "所选 APK 不是 LarkSpindle 手表应用：它的包名是 com.example.game，应为 app.larkspindle.watchapp"},
      {text, "所选文件不是有效的 APK：无法读取 APK 中的 AndroidManifest.xml"},
  };
  const APKLocator locator = NewAPKLocator(l.app_root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = locator.Choose(c.path);
    ASSERT_FALSE(got.ok());
    // rfind(want, 0) == 0 checks that the message starts with want, leaving room for detail
    // appended after it.
    EXPECT_EQ(got.err.message().rfind(c.want, 0), 0u) << got.err.message();
    // A refused file is not stored, and with no candidate files in this Layout nothing is
    // available.
    EXPECT_FALSE(locator.Resolve().available);
  }
}

TEST(APKLocator, CandidatesAndAnUnreadablePackage) {
  Layout layout;
  const auto candidates = NewAPKLocator(layout.app_root()).Candidates();
  // Only a lower bound: each shipped root from settings::Roots adds two candidates, and their
  // number is not fixed here.
  ASSERT_GE(candidates.size(), 6u);
  // APKCandidate's operator== leaves out base and rel, so only label, path and the three flags are
  // compared.
  EXPECT_EQ(candidates.front(),
            (APKCandidate{"cached watch release APK", layout.RuntimePath("watch-apk/larkspindle-watch-release.apk"),
                          false, false, true}));
  const std::string outputs = layout.checkout_.Join("watch-app/app/build/outputs/apk");
  // The three build outputs come last, with local beta third from the end.
  EXPECT_EQ(
      candidates[candidates.size() - 3],
      (APKCandidate{"watch-app local beta output", outputs + "/localBeta/app-localBeta.apk", false, true, false}));
  EXPECT_EQ(candidates.back(),
            (APKCandidate{"watch-app debug output", outputs + "/debug/app-debug.apk", true, true, false}));

  // Only a regular file below a checked directory is a package: a socket in
  // its place (even root cannot read it) is not offered.
  const std::string dir = layout.checkout_.Join("watch-app/app/build/outputs/apk/release");
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir + "/app-release.apk";
  // sun_path has a fixed size, so a deeper temporary path could not be bound; the test stops
  // rather than truncate it.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sock.c_str());
  // bind creates the socket node at the release output's path.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  APKInfo info = NewAPKLocator(layout.app_root()).Resolve();
  ::close(fd);
  // Though a node bearing the candidate's name exists, Resolve reports nothing, with an empty path
  // and the not-found hint.
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.path, "");
  EXPECT_EQ(info.message, kAPKNotFoundHint);
}

// Both version sources, replaced by what is no small regular file, give no
// version at once, as an unreadable file does.
TEST(APKLocator, VersionFilesThatAreNoSmallRegularFileGiveNoVersionAtOnce) {
  Layout layout;
  const std::string apk = layout.Put("repo:watch-app/app/build/outputs/apk/release/app-release.apk", "apk");
  // Each reader's content carries this name, so a hostile case whose content got through would
  // return a non-empty pair.
  const std::string name = "1.0-" + std::string(testing::kHostileSentinel);
  const struct {
    const char* name;
    std::string path;
    std::size_t cap;
    std::string content;  // what gives a version when small
    // Calls the reader under test and returns the version pair it found.
    std::function<std::pair<std::string, int64_t>()> read;
  } readers[] = {
      {"output metadata", base::DirName(apk) + "/output-metadata.json", kMaxOutputMetadataBytes,
       OutputMetadata("", name, 7), [&] { return VersionFromAPKOutputMetadata(apk); }},
      {"installed state", layout.RuntimePath("watch-apk/metadata.json"), runtime::kMaxLocalRecordBytes,
       WatchState(name, 9), [] { return InstalledRuntimeWatchVersion(); }},
  };
  for (const auto& r : readers) {
    // Every hostile kind is planted in turn at the reader's path, with the reader's size cap and
    // content.
    for (const auto& c : testing::kHostileFiles) {
      SCOPED_TRACE(std::string(r.name) + " " + c.name);
      testing::PlantHostileFile(r.path, c.kind, r.cap, r.content);
      // Whatever the kind, the result passed back through ReturnsPromptly must be "" and 0.
      EXPECT_EQ(testing::ReturnsPromptly(c.name, r.read), (std::pair<std::string, int64_t>{"", 0}));
    }
  }
}

}  // namespace
}  // namespace larkspindle::installer
