/*
 * Pins the exact JSON of the progress status and of the resource state file: the key order, which
 * empty fields are left out, how markup characters are escaped, a decode-then-encode round trip,
 * and the error text each malformed state body produces.
 */
#include "desktop-app/internal/runtime/progress.h"

#include <gtest/gtest.h>

#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::runtime {
namespace {

// The status the installer page reads: kinds in ascending order, each
// record with its empty keys left out.
TEST(StatusJson, KindsInOrder) {
  Status s;
  s.platform = LS_PLATFORM_TAG;
  // Designated initializers leave every other field at its default, so only kind, phase and ready
  // are written; ready has no omit flag, so it appears even when false.
  s.resources["watchApk"] = {.kind = "watchApk", .phase = "checking"};
  // bytes_per_second is 0 here, so bytesPerSecond is missing from the expected text while the
  // other set fields appear in declaration order.
  s.resources["cloudflared"] = {"cloudflared", "c.tgz", "1", "ready", true, 10, 10, 100, 0, "ok", "t"};
  EXPECT_EQ(base::EncodeJson(base::ToJson(s), {.indent = -1}),
            R"({"platform":")" LS_PLATFORM_TAG R"(","resources":{)"
            R"("cloudflared":{"kind":"cloudflared","artifact":"c.tgz","version":"1","phase":"ready","ready":true,)"
            R"("downloadedBytes":10,"totalBytes":10,"percent":100,"message":"ok","updatedAt":"t"},)"
            R"("watchApk":{"kind":"watchApk","phase":"checking","ready":false}}})");
}

// .resource.json and metadata.json as they are written today.
TEST(ResourceStateFile, Bytes) {
  ResourceDescriptor d = testdata::SampleManifest().resources.platform_tools.at(LS_PLATFORM_TAG);
  d.version_name = "35.0.2";
  d.version_code = 3502;
  d.extra_files.push_back("<a>&b");
  const ResourceState full = MakeResourceState("platformTools", LS_PLATFORM_TAG, d, "2026-01-02T03:04:05Z");
  EXPECT_EQ(EncodeResourceState(full), R"({
  "kind": "platformTools",
  "platform": ")" LS_PLATFORM_TAG R"(",
  "artifact": "platform-tools-linux.zip",
  "sha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
  "url": "https://example.invalid/platform-tools-linux.zip",
  "version": "35.0.2",
  "versionName": "35.0.2",
  "versionCode": 3502,
  "archiveKind": "zip",
  "binRelativePath": "platform-tools/adb",
  "extraFiles": [
    "platform-tools/AdbWinApi.dll",
    "\u003ca\u003e\u0026b"
  ],
  "updatedAt": "2026-01-02T03:04:05Z"
})");
  // What is read back is written again byte for byte.
  base::Result<ResourceState> back = DecodeResourceState(EncodeResourceState(full));
  ASSERT_FALSE(back.err) << back.err.message();
  EXPECT_EQ(EncodeResourceState(back.value), EncodeResourceState(full));

  // An empty descriptor still writes kind, artifact, sha256, url, version and updatedAt, because
  // those fields carry no omit flag; every other field disappears.
  EXPECT_EQ(EncodeResourceState(MakeResourceState("watchApk", "", ResourceDescriptor{}, "")), R"({
  "kind": "watchApk",
  "artifact": "",
  "sha256": "",
  "url": "",
  "version": "",
  "updatedAt": ""
})");
}

TEST(ResourceStateFile, DecodeErrorTexts) {
  // "null" decodes without error, so its expected message is empty; each other body pins the exact
  // message that DecodeResourceState returns.
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"null", ""},
      {"[1]", "json: cannot unmarshal array into Go value of type runtime.resourceState"},
      {"{", "unexpected end of JSON input"},
      {R"({"kind":1})", "json: cannot unmarshal number into Go struct field resourceState.kind of type string"},
      {R"({"versionCode":"1"})",
       "json: cannot unmarshal string into Go struct field resourceState.versionCode of type int64"},
      {R"({"extraFiles":"a"})",
       "json: cannot unmarshal string into Go struct field resourceState.extraFiles of type []string"},
      {R"({"extraFiles":[2]})",
       "json: cannot unmarshal number into Go struct field resourceState.extraFiles of type string"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeResourceState(c.body).err.message(), c.want) << c.body;
}

}  // namespace
}  // namespace larkspindle::runtime
