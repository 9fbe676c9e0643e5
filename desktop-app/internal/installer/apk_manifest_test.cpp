/*
 * Tests the manifest parser on documents that the fixture's Build makes from a Doc of attributes,
 * on broken and truncated documents, and on zip files read through ReadAPKManifest. The value
 * types used in the attributes match the parser's string (0x03), decimal (0x10) and hex (0x11)
 * constants, plus one type the parser does not treat specially.
 */
#include "desktop-app/internal/installer/apk_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop-app/internal/installer/apk_fixture_test.h"
#include "testing/temp_dir.h"

namespace larkspindle::installer {
namespace {

using namespace testapk;

// Gives attributes as build tools write them: the versions with their framework ids and typed
// values, the package by name only (id 0).
Doc WatchApp(const std::string& package = "app.larkspindle.watchapp") {
  return {.attrs = {{"versionCode", 0x0101021b, 0x10, "", 140},
                    {"versionName", 0x0101021c, 0x03, "1.4.0"},
                    {"package", 0, 0x03, package}}};
}

TEST(APKManifest, ReadsPackageAndVersionAsTheBuildToolsWriteThem) {
  const struct {
    const char* name;
    Doc doc;
    APKManifest want;
  } cases[] = {
      {"UTF-16 pool with a resource map", WatchApp(), {"app.larkspindle.watchapp", "1.4.0", 140}},
      {"a debug build", WatchApp("app.larkspindle.watchapp.debug"), {"app.larkspindle.watchapp.debug", "1.4.0", 140}},
      {"UTF-8 pool, names only",
       {.utf8 = true,
        .resource_map = false,
        .attrs = {{"package", 0, 0x03, "app.larkspindle.watchapp"},
                  {"versionCode", 0, 0x11, "", 0x10203},
                  {"versionName", 0, 0x03, "2.0.0-rc1"}}},
       {"app.larkspindle.watchapp", "2.0.0-rc1", 0x10203}},
      // A shrunk build renames the attributes; the resource ids still tell them.
      {"obfuscated attribute names",
       {.attrs = {{"a", 0x0101021b, 0x10, "", 7}, {"b", 0x0101021c, 0x03, "版本一"}, {"package", 0, 0x03, "x.y"}}},
       {"x.y", "版本一", 7}},
      {"a version name from a resource, a version code as text",
       {.attrs = {{"versionName", 0x0101021c, 0x01, "", 0x7f0e0001},
                  {"versionCode", 0x0101021b, 0x03, "42"},
                  {"package", 0, 0x03, "app.larkspindle.watchapp"}}},
       {"app.larkspindle.watchapp", "", 42}},
  };
  // The cases cover both pool encodings and both ways of naming attributes. In the last case, the
  // name's value type is neither string nor integer, so it falls back to the raw string and comes
  // out empty, while the code "42", typed as a string, is parsed from its digits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBinaryManifest(Build(c.doc));
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value, c.want);
  }
}

TEST(APKManifest, AnythingThatDoesNotHoldTogetherIsAnError) {
  std::string valid = Build(WatchApp());
  // Writes v little-endian over the four bytes at at, in a copy of the valid document.
  auto patched = [&](size_t at, uint32_t v) {
    std::string s = valid;
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  const size_t pool = 8;  // the string pool follows the document header
  // The patches hit the pool chunk's size (+4), string count (+8) and strings start (+20), and
  // each fails a different check. The size then runs past the document, the count overruns the
  // offset table, and the start lies past the chunk.
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"plain text", "<manifest package=\"x\"/>"},
      {"a chunk larger than the document", patched(pool + 4, 0x7FFFFFFF)},
      {"more strings than the pool holds", patched(pool + 8, 0x40000000)},
      {"strings past the pool", patched(pool + 20, 0x00FFFFFF)},
      {"another first element", Build({.element = "application", .attrs = WatchApp().attrs})},
      {"no package", Build({.attrs = {{"versionCode", 0x0101021b, 0x10, "", 1}}})},
      {"no element", Chunk(0x0003, "", StringPoolChunk({"manifest"}, false))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBinaryManifest(c.data);
    EXPECT_FALSE(got.ok());
    // Every failure carries the parser's shared prefix, so none comes from a crash or another
    // layer.
    EXPECT_NE(got.err.message().find("AndroidManifest.xml 无法解析"), std::string::npos) << got.err.message();
  }
  // Every cut of a valid document fails cleanly.
  for (size_t n = 0; n < valid.size(); ++n) {
    // Prefixes shorter than the 8-byte header fail at once. Longer ones are cut down to the data
    // and then fail on a chunk that no longer fits, or they end before the start element.
    std::string cut = valid.substr(0, n);
    EXPECT_FALSE(ParseBinaryManifest(cut).ok()) << "cut at " << n;
  }
}

TEST(APKManifest, ReadsTheManifestOfAnAPK) {
  testing::TempDir dir;
  const std::string apk = dir.Join("watch.apk");
  // The manifest sits between other entries, so it has to be found by name.
  WriteZip(apk, {{"classes.dex", "dex\n035"}, {"AndroidManifest.xml", Build(WatchApp())}, {"resources.arsc", "x"}});
  auto got = ReadAPKManifest(apk);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value, (APKManifest{"app.larkspindle.watchapp", "1.4.0", 140}));

  const std::string no_manifest = dir.Join("other.apk");
  WriteZip(no_manifest, {{"classes.dex", "dex"}});
  // A zip without the entry fails in ReadAPKManifest itself, with its own prefix, before the
  // parser runs.
  EXPECT_NE(ReadAPKManifest(no_manifest).err.message().find("无法读取 APK 中的 AndroidManifest.xml"), std::string::npos);

  const std::string not_zip = dir.WriteFile("notes.apk", "just text\n");
  // Neither a file that is not a zip nor a path that does not exist yields a manifest.
  EXPECT_FALSE(ReadAPKManifest(not_zip).ok());
  EXPECT_FALSE(ReadAPKManifest(dir.Join("missing.apk")).ok());
}

}  // namespace
}  // namespace larkspindle::installer
