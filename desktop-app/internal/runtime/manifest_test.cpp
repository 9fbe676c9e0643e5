/*
 * Table-driven tests cover the runtime manifest code. They check which names IsPlainFileName
 * accepts, the order in which Manifest::Validate and ChannelManifest::Validate report the first
 * problem, decoding of every channel field, Resource lookup by kind and platform, encoded key
 * order and round trips, and exact decode error texts. The Validate and lookup cases start from
 * testdata::SampleManifest and change one or two fields, so each case exercises one rule.
 * LS_PLATFORM_TAG is joined into JSON and expected messages by string-literal concatenation, so
 * the expectations follow the platform being built.
 */
#include "desktop-app/internal/runtime/manifest.h"

#include <functional>
#include <map>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::runtime {
namespace {

// Dots inside a longer name pass ("..adb"), and so does an inner blank ("a b.tgz"). Empty, ".",
// "..", any slash or backslash, and an embedded NUL are rejected, and surrounding blanks do not
// turn ".." into an accepted name.
TEST(IsPlainFileName, Table) {
  const struct {
    // A std::string rather than a C string, so the three-byte name with an embedded NUL keeps all
    // of its bytes.
    std::string name;
    bool want;
  } cases[] = {
      {"adb.zip", true},
      {"..adb", true},
      {"a b.tgz", true},
      {"", false},
      {".", false},
      {"..", false},
      {" .. ", false},
      {"../evil", false},
      {"a/b", false},
      {"/abs", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  // The name is quoted in the failure output so that empty or blank names stay visible.
  for (const auto& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.want) << "'" << c.name << "'";
}

// Where a case breaks two fields, the expected message names the one checked first. This pins
// schemaVersion before channel, then generatedAt, then releaseSlug, and watch version before watch
// url. Blank or whitespace-only strings count as missing, and sizeBytes 0 and -1 both count as
// missing. The watch descriptor passes without archiveKind or binRelativePath, while table entries
// need them. Entry errors are prefixed with the platform key and the table name.
TEST(ManifestValidate, MessagesInOrder) {
  using Mutate = std::function<void(Manifest&)>;
  // what labels the case in failure output; an empty want means Validate must succeed.
  const struct {
    const char* what;
    Mutate mutate;
    std::string want;
  } cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"schema 2 wins over everything", [](Manifest& m) { m.schema_version = 2; m.channel = ""; },
       "不支持的 runtime manifest schemaVersion：2"},
      {"schema 0", [](Manifest& m) { m.schema_version = 0; }, "不支持的 runtime manifest schemaVersion：0"},
      {"channel blank", [](Manifest& m) { m.channel = " \t"; m.generated_at = ""; }, "runtime manifest 缺少 channel"},
      {"generatedAt", [](Manifest& m) { m.generated_at = ""; m.release_slug = ""; }, "runtime manifest 缺少 generatedAt"},
      {"releaseSlug", [](Manifest& m) { m.release_slug = " "; }, "runtime manifest 缺少 releaseSlug"},
      {"watch version", [](Manifest& m) { m.resources.watch_apk.version = ""; m.resources.watch_apk.url = ""; },
       "watchApk 缺少 version"},
      {"watch artifact", [](Manifest& m) { m.resources.watch_apk.artifact = "  "; }, "watchApk 缺少 artifact"},
      {"watch artifact climbs out", [](Manifest& m) { m.resources.watch_apk.artifact = "../evil"; },
       "watchApk artifact 不是合法的文件名：\"../evil\""},
      {"watch artifact with NUL",
       [](Manifest& m) { m.resources.watch_apk.artifact = std::string("a\0b", 3); },
       "watchApk artifact 不是合法的文件名：\"a\\x00b\""},
      {"watch url", [](Manifest& m) { m.resources.watch_apk.url = ""; }, "watchApk 缺少 url"},
      {"watch sha", [](Manifest& m) { m.resources.watch_apk.sha256 = ""; }, "watchApk 缺少 sha256"},
      {"watch size 0", [](Manifest& m) { m.resources.watch_apk.size_bytes = 0; }, "watchApk 缺少 sizeBytes"},
      {"watch size negative", [](Manifest& m) { m.resources.watch_apk.size_bytes = -1; }, "watchApk 缺少 sizeBytes"},
      {"watch needs no archive fields",
       [](Manifest& m) { m.resources.watch_apk.archive_kind = ""; m.resources.watch_apk.bin_relative_path = ""; }, ""},
      {"platform tools archiveKind",
       [](Manifest& m) { m.resources.platform_tools[LS_PLATFORM_TAG].archive_kind = " "; },
       LS_PLATFORM_TAG " platformTools: platformTools 缺少 archiveKind"},
      {"platform tools bin", [](Manifest& m) { m.resources.platform_tools["darwin-arm64"].bin_relative_path = ""; },
       "darwin-arm64 platformTools: platformTools 缺少 binRelativePath"},
      {"platform tools artifact with backslash",
       [](Manifest& m) { m.resources.platform_tools[LS_PLATFORM_TAG].artifact = "..\\evil"; },
       LS_PLATFORM_TAG " platformTools: platformTools artifact 不是合法的文件名：\"..\\\\evil\""},
      {"platform tools before cloudflared",
       [](Manifest& m) {
         // Both tables are broken for the same platform, and the platformTools message is
         // expected, so that table is checked before cloudflared.
         m.resources.platform_tools[LS_PLATFORM_TAG].version = "";
         // Kept broken so that a cloudflared check running first would change the message and fail
         // the case.
         m.resources.cloudflared[LS_PLATFORM_TAG].version = "";
       },
       LS_PLATFORM_TAG " platformTools: platformTools 缺少 version"},
      {"cloudflared without archive fields",
       [](Manifest& m) { m.resources.cloudflared[LS_PLATFORM_TAG].archive_kind = ""; },
       LS_PLATFORM_TAG " cloudflared: cloudflared 缺少 archiveKind"},
      {"cloudflared artifact dot", [](Manifest& m) { m.resources.cloudflared[LS_PLATFORM_TAG].artifact = "."; },
       LS_PLATFORM_TAG " cloudflared: cloudflared artifact 不是合法的文件名：\".\""},
      {"archiveKind value not tested here",
       [](Manifest& m) { m.resources.cloudflared[LS_PLATFORM_TAG].archive_kind = "tar.gz"; }, ""},
      {"empty tables pass",
       [](Manifest& m) { m.resources.platform_tools.clear(); m.resources.cloudflared.clear(); }, ""},
      {"min version, commit and notes untested",
       [](Manifest& m) { m.desktop_min_version = "garbage"; m.source_commit = ""; m.notes = ""; }, ""},
  };
  // Each case gets a fresh sample, so one case's changes never reach the next.
  for (const auto& c : cases) {
    // The sample must already hold LS_PLATFORM_TAG and darwin-arm64 in platformTools and
    // LS_PLATFORM_TAG in cloudflared. Otherwise operator[] would insert an empty descriptor whose
    // first failing check is version, not the field the case expects.
    Manifest m = testdata::SampleManifest();
    c.mutate(m);
    // The message of a successful Validate is empty, which is how the valid cases match "".
    EXPECT_EQ(m.Validate().message(), c.want) << c.what;
  }
}

// Cases are decoded from JSON, and a missing schemaVersion decodes as 0 and is reported like any
// other unsupported version. A missing runtime object shows up as a missing manifestUrl. A desktop
// artifact is checked as a plain file name only when it is not blank, so empty and all-blank
// artifacts pass.
TEST(ChannelManifestValidate, MessagesInOrder) {
  // This runtime block satisfies both runtime checks. Cases that add a desktop object after it
  // start that object with a comma.
  const std::string runtime_block = R"("runtime":{"manifestUrl":"http://x/r.json","manifestSha256":"ab"})";
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"schemaVersion":1,"channel":"beta",)" + runtime_block + "}", ""},
      {R"({"schemaVersion":2,"channel":"",)" + runtime_block + "}", "不支持的 channel manifest schemaVersion：2"},
      {R"({"channel":"beta",)" + runtime_block + "}", "不支持的 channel manifest schemaVersion：0"},
      {R"({"schemaVersion":1,"channel":"  ",)" + runtime_block + "}", "channel manifest 缺少 channel"},
      {R"({"schemaVersion":1,"channel":"beta"})", "channel manifest 缺少 runtime.manifestUrl"},
      {R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":" ","manifestSha256":"ab"}})",
       "channel manifest 缺少 runtime.manifestUrl"},
      {R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":"u","manifestSha256":" "}})",
       "channel manifest 缺少 runtime.manifestSha256"},
      // The desktop update's artifact is a file name in the downloads directory.
      {R"({"schemaVersion":1,"channel":"beta",)" + runtime_block +
           R"(,"desktop":{"version":"1","platforms":{")" LS_PLATFORM_TAG R"(":{"artifact":"../../LarkSpindle.zip"}}}})",
       "channel manifest " LS_PLATFORM_TAG " desktop artifact 不是合法的文件名：\"../../LarkSpindle.zip\""},
      {R"({"schemaVersion":1,"channel":"beta",)" + runtime_block +
           R"(,"desktop":{"version":"1","platforms":{")" LS_PLATFORM_TAG R"(":{"artifact":""}}}})",
       ""},
      {R"({"schemaVersion":1,"channel":"beta",)" + runtime_block +
           R"(,"desktop":{"version":"1","platforms":{")" LS_PLATFORM_TAG R"(":{"artifact":"  "}}}})",
       ""},
  };
  for (const auto& c : cases) {
    base::Result<ChannelManifest> m = DecodeChannelManifest(c.json);
    // Decoding must succeed, so a failure here points at the JSON of the case and not at Validate,
    // and the loop stops at once.
    ASSERT_FALSE(m.err) << c.json << ": " << m.err.message();
    EXPECT_EQ(m.value.Validate().message(), c.want) << c.json;
  }
}

// One document sets every channel field plus an unknown key, which decoding must skip. The checks
// sample at least one field from each nested object. A sizeBytes of 5000000000 does not fit in 32
// bits, so the desktop target size must be held as a 64-bit value.
TEST(ChannelManifestDecode, ReadsEveryField) {
  const std::string json = R"({
    "schemaVersion": 1, "channel": "beta", "revision": 7, "updatedAt": "t", "unknown": [1,2],
    "source": {"repository": "r", "branch": "b", "commit": "c", "releaseTag": "rt", "releaseUrl": "ru"},
    "release": {"tag": "v0.3.0", "scope": ["desktop","watch"], "summary": "s", "releaseUrl": "u",
                "manifestUrl": "m", "notesUrl": "n"},
    "desktop": {"version": "0.3.0", "platforms": {")" LS_PLATFORM_TAG R"(": {"artifact": "LS.zip",
                "downloadUrl": "d", "sha256": "h", "sizeBytes": 5000000000}}},
    "watch": {"versionName": "1.4.0", "versionCode": 140, "artifact": "w.apk", "downloadUrl": "wd",
              "sha256": "wh", "changelogUrl": "wc"},
    "runtime": {"manifestUrl": "rm", "manifestSha256": "rh"}})";
  base::Result<ChannelManifest> got = DecodeChannelManifest(json);
  ASSERT_FALSE(got.err) << got.err.message();
  const ChannelManifest& m = got.value;
  EXPECT_EQ(m.revision, 7);
  EXPECT_EQ(m.source.release_tag, "rt");
  EXPECT_EQ(m.release.scope, (std::vector<std::string>{"desktop", "watch"}));
  EXPECT_EQ(m.release.notes_url, "n");
  EXPECT_EQ(m.desktop.version, "0.3.0");
  // Asserted first because at() would throw if the platform key were absent.
  ASSERT_EQ(m.desktop.platforms.count(LS_PLATFORM_TAG), 1u);
  EXPECT_EQ(m.desktop.platforms.at(LS_PLATFORM_TAG).size_bytes, 5000000000LL);
  EXPECT_EQ(m.watch.version_code, 140);
  EXPECT_EQ(m.watch.changelog_url, "wc");
  EXPECT_EQ(m.runtime.manifest_sha256, "rh");

  // A quoted number, an array where the platforms map is expected, a top-level array and a
  // truncated document must each fail.
  EXPECT_TRUE(DecodeChannelManifest(R"({"schemaVersion":"1"})").err);
  EXPECT_TRUE(DecodeChannelManifest(R"({"desktop":{"platforms":[]}})").err);
  EXPECT_TRUE(DecodeChannelManifest("[1]").err);
  EXPECT_TRUE(DecodeChannelManifest("{").err);
}

// watchApk ignores the platform argument. The per-platform tables fail with a message naming the
// missing platform and resource, and an unknown kind fails with a message naming the kind.
TEST(ManifestResource, Lookup) {
  const Manifest m = testdata::SampleManifest();
  const struct {
    std::string kind;
    std::string platform;
    std::string artifact;
    std::string err;
  } cases[] = {
      {"watchApk", "anything", "larkspindle-watch-1.4.0.apk", ""},
      {"platformTools", LS_PLATFORM_TAG, "platform-tools-linux.zip", ""},
      {"platformTools", "windows-amd64", "", "manifest 缺少平台 windows-amd64 的 platform-tools 资源"},
      {"cloudflared", LS_PLATFORM_TAG, "cloudflared-" LS_PLATFORM_TAG ".tgz", ""},
      {"cloudflared", "darwin-arm64", "", "manifest 缺少平台 darwin-arm64 的 cloudflared 资源"},
      {"adb", LS_PLATFORM_TAG, "", "未知 runtime 资源类型：adb"},
  };
  for (const auto& c : cases) {
    base::Result<ResourceDescriptor> got = m.Resource(c.kind, c.platform);
    EXPECT_EQ(got.err.message(), c.err) << c.kind << " " << c.platform;
    // Compared even when the lookup fails, so a failed lookup must leave the returned descriptor
    // with an empty artifact.
    EXPECT_EQ(got.value.artifact, c.artifact) << c.kind << " " << c.platform;
  }
}

// Encoding then decoding, with the optional sourceCommit set, must give back a Manifest equal to
// the one encoded. The text ends at the closing brace with no trailing newline.
TEST(ManifestJson, EncodesInFieldOrderAndRoundTrips) {
  Manifest m = testdata::SampleManifest();
  m.source_commit = "abc123";
  const std::string text = EncodeManifest(m);
  base::Result<Manifest> back = DecodeManifest(text);
  ASSERT_FALSE(back.err) << back.err.message();
  EXPECT_TRUE(back.value == m);
  EXPECT_NE(text.back(), '\n');

  // Keys of the watch descriptor that are empty or 0 are left out, the
  // required ones are always written.
  Manifest bare;
  // The text uses two-space indents, keys in a fixed order and {} for empty tables. For a default
  // Manifest, sourceCommit is left out, while desktopMinVersion and notes are written even when
  // empty.
  const std::string bare_text = EncodeManifest(bare);
  EXPECT_EQ(bare_text, R"({
  "schemaVersion": 0,
  "channel": "",
  "generatedAt": "",
  "releaseSlug": "",
  "desktopMinVersion": "",
  "resources": {
    "watchApk": {
      "version": "",
      "artifact": "",
      "url": "",
      "sha256": "",
      "sizeBytes": 0
    },
    "platformTools": {},
    "cloudflared": {}
  },
  "notes": ""
})");
}

// The optional sourceCommit, when set, follows desktopMinVersion.
TEST(ManifestJson, EncodesTheSourceCommitAfterTheMinimumVersion) {
  Manifest m = testdata::SampleManifest();
  // The sample encodes to exactly the fixture text, so the fixture fixes key order, spacing and
  // layout as well as the values.
  EXPECT_EQ(EncodeManifest(m), testdata::kManifestJson);
  m.source_commit = "abc123";
  std::string want = testdata::kManifestJson;
  // The new line goes in right before the resources key, with the same two-space indent and a
  // trailing comma, because resources comes after it in the output.
  want.insert(want.find("  \"resources\": {"), "  \"sourceCommit\": \"abc123\",\n");
  EXPECT_EQ(EncodeManifest(m), want);
}

// The decode error of each kind of bad input, word for word: the manifests
// come from the network and their errors reach the page.
TEST(ManifestJson, DecodeErrorTexts) {
  // Both helpers return only the error message, which is empty on success. This lets one table mix
  // the two decoders and state that a literal null decodes without error.
  const auto manifest_err = [](std::string_view body) { return DecodeManifest(body).err.message(); };
  const auto channel_err = [](std::string_view body) { return DecodeChannelManifest(body).err.message(); };
  // Error texts follow a path rule. A top-level field names the document type and field. A field
  // inside a nested object names the nested type, then the full dotted path from the root, for
  // example ResourceDescriptor.resources.watchApk.sizeBytes. Inside a per-platform map, paths
  // restart at the entry, so only the field name follows the type, and an entry that is not an
  // object names only its type.
  const struct {
    std::function<std::string(std::string_view)> decode;
    std::string body;
    std::string want;
  } cases[] = {
      {manifest_err, "[1]", "json: cannot unmarshal array into Go value of type Manifest"},
      {manifest_err, R"("x")", "json: cannot unmarshal string into Go value of type Manifest"},
      {manifest_err, "null", ""},
      {manifest_err, "{", "unexpected end of JSON input"},
      {manifest_err, "", "unexpected end of JSON input"},
      {manifest_err, "{}  x", "invalid character 'x' after top-level value"},
      {manifest_err, R"({"schemaVersion":"1"})",
       "json: cannot unmarshal string into Go struct field Manifest.schemaVersion of type int64"},
      {manifest_err, R"({"schemaVersion":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Manifest.schemaVersion of type int64"},
      {manifest_err, R"({"channel":5})",
       "json: cannot unmarshal number into Go struct field Manifest.channel of type string"},
      {manifest_err, R"({"sourceCommit":{}})",
       "json: cannot unmarshal object into Go struct field Manifest.sourceCommit of type string"},
      {manifest_err, R"({"notes":[]})",
       "json: cannot unmarshal array into Go struct field Manifest.notes of type string"},
      {manifest_err, R"({"resources":[]})",
       "json: cannot unmarshal array into Go struct field Manifest.resources of type ManifestResources"},
      {manifest_err, R"({"resources":{"watchApk":"x"}})",
       "json: cannot unmarshal string into Go struct field ManifestResources.resources.watchApk of type "
       "ResourceDescriptor"},
      {manifest_err, R"({"resources":{"watchApk":{"sizeBytes":"12"}}})",
       "json: cannot unmarshal string into Go struct field ResourceDescriptor.resources.watchApk.sizeBytes of type "
       "int64"},
      {manifest_err, R"({"resources":{"watchApk":{"versionCode":1e3}}})",
       "json: cannot unmarshal number 1000 into Go struct field ResourceDescriptor.resources.watchApk.versionCode of "
       "type int64"},
      {manifest_err, R"({"resources":{"watchApk":{"extraFiles":[1]}}})",
       "json: cannot unmarshal number into Go struct field ResourceDescriptor.resources.watchApk.extraFiles of type "
       "string"},
      {manifest_err, R"({"resources":{"watchApk":{"extraFiles":"a"}}})",
       "json: cannot unmarshal string into Go struct field ResourceDescriptor.resources.watchApk.extraFiles of type "
       "[]string"},
      // A per-platform table and its entries name their own types.
      {manifest_err, R"({"resources":{"cloudflared":"x"}})",
       "json: cannot unmarshal string into Go struct field ManifestResources.cloudflared of type "
       "map[string]runtime.ResourceDescriptor"},
      {manifest_err, R"({"resources":{"platformTools":[]}})",
       "json: cannot unmarshal array into Go struct field ManifestResources.platformTools of type "
       "map[string]runtime.ResourceDescriptor"},
      {manifest_err, R"({"resources":{"cloudflared":5}})",
       "json: cannot unmarshal number into Go struct field ManifestResources.cloudflared of type "
       "map[string]runtime.ResourceDescriptor"},
      {manifest_err, R"({"resources":{"platformTools":{")" LS_PLATFORM_TAG R"(":"x"}}})",
       "json: cannot unmarshal string into Go value of type ResourceDescriptor"},
      {manifest_err, R"({"resources":{"platformTools":{")" LS_PLATFORM_TAG R"(":[]}}})",
       "json: cannot unmarshal array into Go value of type ResourceDescriptor"},
      {manifest_err, R"({"resources":{"platformTools":{")" LS_PLATFORM_TAG R"(":{"extraFiles":"a"}}}})",
       "json: cannot unmarshal string into Go struct field ResourceDescriptor.extraFiles of type []string"},
      {manifest_err, R"({"resources":{"platformTools":{")" LS_PLATFORM_TAG R"(":{"sizeBytes":true}}}})",
       "json: cannot unmarshal bool into Go struct field ResourceDescriptor.sizeBytes of type int64"},
      {manifest_err, R"({"resources":{"cloudflared":{"a":{"version":1}}}})",
       "json: cannot unmarshal number into Go struct field ResourceDescriptor.version of type string"},
      {manifest_err, R"({"resources":{"PLATFORMTOOLS":{"x":{"sizeBytes":"1"}}}})",
       "json: cannot unmarshal string into Go struct field ResourceDescriptor.sizeBytes of type int64"},

      {channel_err, "[1]", "json: cannot unmarshal array into Go value of type ChannelManifest"},
      {channel_err, "{", "unexpected end of JSON input"},
      {channel_err, R"({"schemaVersion":"1"})",
       "json: cannot unmarshal string into Go struct field ChannelManifest.schemaVersion of type int64"},
      {channel_err, R"({"revision":"1"})",
       "json: cannot unmarshal string into Go struct field ChannelManifest.revision of type int64"},
      {channel_err, R"({"source":[]})",
       "json: cannot unmarshal array into Go struct field ChannelManifest.source of type ChannelManifestSource"},
      {channel_err, R"({"source":{"commit":1}})",
       "json: cannot unmarshal number into Go struct field ChannelManifestSource.source.commit of type string"},
      {channel_err, R"({"release":5})",
       "json: cannot unmarshal number into Go struct field ChannelManifest.release of type ChannelManifestRelease"},
      {channel_err, R"({"release":{"scope":"a"}})",
       "json: cannot unmarshal string into Go struct field ChannelManifestRelease.release.scope of type []string"},
      {channel_err, R"({"release":{"scope":[1]}})",
       "json: cannot unmarshal number into Go struct field ChannelManifestRelease.release.scope of type string"},
      {channel_err, R"({"desktop":[]})",
       "json: cannot unmarshal array into Go struct field ChannelManifest.desktop of type ChannelManifestDesktop"},
      {channel_err, R"({"desktop":{"version":1}})",
       "json: cannot unmarshal number into Go struct field ChannelManifestDesktop.desktop.version of type string"},
      {channel_err, R"({"desktop":{"platforms":[]}})",
       "json: cannot unmarshal array into Go struct field ChannelManifestDesktop.platforms of type "
       "map[string]runtime.ChannelManifestDesktopTarget"},
      {channel_err, R"({"desktop":{"platforms":{"d":"x"}}})",
       "json: cannot unmarshal string into Go value of type ChannelManifestDesktopTarget"},
      {channel_err, R"({"desktop":{"platforms":{"d":{"sizeBytes":"x"}}}})",
       "json: cannot unmarshal string into Go struct field ChannelManifestDesktopTarget.sizeBytes of type int64"},
      {channel_err, R"({"watch":{"versionCode":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field ChannelManifestWatch.watch.versionCode of type int64"},
      {channel_err, R"({"runtime":"x"})",
       "json: cannot unmarshal string into Go struct field ChannelManifest.runtime of type ChannelManifestRuntime"},
      {channel_err, R"({"runtime":{"manifestUrl":2}})",
       "json: cannot unmarshal number into Go struct field ChannelManifestRuntime.runtime.manifestUrl of type string"},
  };
  // A number that fails only for being fractional or exponent-written is quoted, and 1e3 is shown
  // as 1000; other mismatches give just the JSON kind. The PLATFORMTOOLS case only errors if that
  // key matches platformTools regardless of letter case.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.body), c.want) << c.body;
}

// A null table entry is a zero descriptor under its platform; an exact key
// wins over one that differs in letter case.
TEST(ManifestJson, DecodesNullEntriesAndExactKeys) {
  // Besides the null entries, entry "b" compares equal to a descriptor with only version set. So
  // every key absent from the JSON leaves its field at the default.
  base::Result<Manifest> m = DecodeManifest(
      R"({"resources":{"platformTools":{"a":null,"b":{"version":"2"}},"watchApk":null},"Channel":"c","channel":"d"})");
  ASSERT_FALSE(m.err) << m.err.message();
  EXPECT_EQ(m.value.channel, "d");
  EXPECT_EQ(m.value.resources.platform_tools,
            (std::map<std::string, ResourceDescriptor>{{"a", {}}, {"b", {.version = "2"}}}));
  EXPECT_EQ(m.value.resources.watch_apk, ResourceDescriptor{});

  // count checks presence only: the null platform entry is kept in the map rather than dropped.
  base::Result<ChannelManifest> c = DecodeChannelManifest(R"({"desktop":{"platforms":{"d":null}}})");
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(c.value.desktop.platforms.count("d"), 1u);
}

// Bad shapes at the watch, table-entry and table levels fail, as does text that is not JSON at
// all.
TEST(ManifestJson, DecodeErrors) {
  EXPECT_TRUE(DecodeManifest(R"({"resources":{"watchApk":{"sizeBytes":"12"}}})").err);
  EXPECT_TRUE(DecodeManifest(R"({"resources":{"platformTools":{")" LS_PLATFORM_TAG R"(":{"extraFiles":"a"}}}})").err);
  EXPECT_TRUE(DecodeManifest(R"({"resources":{"cloudflared":"x"}})").err);
  EXPECT_TRUE(DecodeManifest("not json").err);
  // Unknown keys are ignored, keys match without regard to case, null is
  // the zero value.
  base::Result<Manifest> m =
      DecodeManifest(R"({"SchemaVersion":1,"extra":{"a":1},"resources":{"platformTools":null}})");
  ASSERT_FALSE(m.err) << m.err.message();
  EXPECT_EQ(m.value.schema_version, 1);
  // A null table yields an empty map and no error, unlike a string or array in the same place.
  EXPECT_TRUE(m.value.resources.platform_tools.empty());
}

}  // namespace
}  // namespace larkspindle::runtime
