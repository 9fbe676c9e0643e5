/*
 * Tests for Builder's exact output text. They cover the indentation, the HTML escaping, redaction
 * of secrets and the home path, and member order. They also cover the failure text for values that
 * cannot be encoded or produced, the default redactor when none is given, and SortedObject's byte
 * ordering.
 */
#include "desktop-app/internal/diagnostics/builder.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace larkspindle::diagnostics {
namespace {

using base::Json;

// A redactor whose home is /Users/dev, so paths under it are rewritten to begin with "~".
std::shared_ptr<const logging::Redactor> DevRedactor() {
  return std::make_shared<logging::Redactor>("/Users/dev");
}

Json SampleRecord() {
  Json backend = Json::object();
  backend["running"] = true;
  backend["url"] = "http://127.0.0.1:8787/?a=1&b=<2>";
  backend["logs"] = Json::array({"Authorization: Bearer abc", "/Users/dev/x", "token=s3cr3t"});
  Json rec = Json::object();
  rec["version"] = "0.2.0";
  rec["backend"] = backend;
  rec["env"] = SortedObject({{"b", "2"}, {"a", "1"}, {"B", 3}});
  rec["empty"] = Json::array();
  rec["emptyObject"] = Json::object();
  rec["port"] = 8787;
  rec["ratio"] = 1.5;
  rec["nil"] = nullptr;
  return rec;
}

// The expected text shows several rules at once. &, < and > are escaped, and the secrets in the
// logs are redacted. The env members come out as B, a, b (byte order). Empty containers stay on
// one line, insertion order is kept, and there is no final newline.
constexpr const char* kSampleText = R"({
  "version": "0.2.0",
  "backend": {
    "running": true,
    "url": "http://127.0.0.1:8787/?a=1\u0026b=\u003c2\u003e",
    "logs": [
      "Authorization: Bearer [REDACTED]",
      "~/x",
      "token=[REDACTED]"
    ]
  },
  "env": {
    "B": 3,
    "a": "1",
    "b": "2"
  },
  "empty": [],
  "emptyObject": {},
  "port": 8787,
  "ratio": 1.5,
  "nil": null
})";

TEST(BuilderTest, EncodesIndentedEscapedAndRedacted) {
  const Builder b = NewBuilder(DevRedactor());
  const std::string got = b.Build(SampleRecord());
  EXPECT_EQ(got, kSampleText);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back(), '\n');
}

// A member named token has its value redacted, and a value equal to the home path becomes "~".
// Scalars encode bare.
TEST(BuilderTest, RedactsMembersOfTheEncodedText) {
  Json rec = Json::object();
  rec["token"] = "abc";
  rec["home"] = "/Users/dev";
  EXPECT_EQ(NewBuilder(DevRedactor()).Build(rec), "{\n  \"token\": \"[REDACTED]\",\n  \"home\": \"~\"\n}");
  EXPECT_EQ(NewBuilder(DevRedactor()).Build(Json("plain")), "\"plain\"");
  EXPECT_EQ(NewBuilder(DevRedactor()).Build(Json()), "null");
}

// A single NaN nested in a list inside an object is enough for the whole value to give the failure
// text.
TEST(BuilderTest, ValuesThatCannotBeEncoded) {
  const Builder b = NewBuilder(DevRedactor());
  const double inf = std::numeric_limits<double>::infinity();
  Json nested = Json::object();
  nested["ok"] = 1;
  nested["list"] = Json::array({1.0, std::nan("")});
  struct Case {
    const char* name;
    Json value;
  } cases[] = {
      {"nan", Json(std::nan(""))},
      {"infinity", Json(inf)},
      {"minus_infinity_in_object", Json::object({{"x", -inf}})},
      {"nan_nested_in_list", nested},
      {"discarded", Json(Json::value_t::discarded)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b.Build(c.value), "诊断信息生成失败") << c.name;
  }
}

// A producer that returns an error, throws, or returns an unencodable value gives the failure
// text. A good producer gives exactly what Build gives.
TEST(BuilderTest, BuildWithProducerFailures) {
  const Builder b = NewBuilder(DevRedactor());
  EXPECT_EQ(b.BuildWith([]() -> base::Result<Json> { return base::Error::New("snapshot failed"); }),
            "诊断信息生成失败");
  EXPECT_EQ(b.BuildWith([]() -> base::Result<Json> { throw std::runtime_error("cannot convert"); }),
            "诊断信息生成失败");
  EXPECT_EQ(b.BuildWith([]() -> base::Result<Json> { return Json(std::nan("")); }), "诊断信息生成失败");
  EXPECT_EQ(b.BuildWith([]() -> base::Result<Json> { return SampleRecord(); }), kSampleText);
}

// TempHome changes HOME, and the default redactor made for a null one rewrites paths under it. The
// member name deviceToken alone is enough to redact its value.
TEST(BuilderTest, NullRedactorStillRedactsWithHome) {
  testing::TempHome home;
  Json rec = Json::object();
  rec["dir"] = home.path() + "/Library";
  rec["deviceToken"] = "abc";
  EXPECT_EQ(NewBuilder(nullptr).Build(rec), "{\n  \"dir\": \"~/Library\",\n  \"deviceToken\": \"[REDACTED]\"\n}");
}

// Byte order puts 'A' (65) before '_' (95) before 'a' (97). An empty map still gives an object.
TEST(SortedObjectTest, KeysInByteOrder) {
  const Json obj = SortedObject({{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"_x", 4}});
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "_x", "alpha", "zeta"}));
  EXPECT_TRUE(SortedObject({}).is_object());
}

}  // namespace
}  // namespace larkspindle::diagnostics
