/*
 * Checks that EncodeJson, ParseJson, JsonKindName and JsonObjectReader give the same texts and
 * error messages as Go's encoding/json, case by case. The encoding tests pin layout, member order,
 * string escaping and number formatting. The parsing tests pin Go's error wording, the nesting
 * limit and the handling of bad UTF-8 and surrogates. Record, Inner and ReadRecord form one
 * struct-like target that the reader tests share. A wrong field is visible because fields keep
 * their defaults when a read leaves them alone.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace larkspindle::base {
namespace {

// Members print in insertion order because Json is ordered_json, so "zeta" comes before "alpha";
// empty containers stay "[]" and "{}" even when indented.
TEST(JsonTest, EncodeLayoutAndOrder) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, nullptr, "x"});
  v["empty_list"] = Json::array();
  v["empty_obj"] = Json::object();
  v["nested"] = Json::object({{"k", -2}});
  EXPECT_EQ(EncodeJson(v),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"nested\": {\n"
            "    \"k\": -2\n"
            "  }\n"
            "}");
  EXPECT_EQ(EncodeJson(v, {.indent = -1}),
            "{\"zeta\":1,\"alpha\":[true,null,\"x\"],\"empty_list\":[],\"empty_obj\":{},\"nested\":{\"k\":-2}}");
  // The trailing newline is added in compact and indented modes alike, and an empty object gets no
  // inner line break.
  EXPECT_EQ(EncodeJson(Json::array({1, 2}), {.indent = -1, .trailing_newline = true}), "[1,2]\n");
  EXPECT_EQ(EncodeJson(Json::object(), {.trailing_newline = true}), "{}\n");
}

TEST(JsonTest, EncodeStringsLikeGo) {
  struct Case {
    std::string in;
    std::string html;   // escape_html on
    std::string plain;  // escape_html off
  };
  const Case cases[] = {
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\"", "\"a<b>&c\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\"", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\"", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"中文 ✓", "\"中文 ✓\"", "\"中文 ✓\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\"", "\"\\u2028\\u2029\""},
      // Each invalid byte becomes one replacement character.
      {"a\xFF\xFE" "b", "\"a\\ufffd\\ufffdb\"", "\"a\\ufffd\\ufffdb\""},
      {"\xE4\xB8", "\"\\ufffd\\ufffd\"", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJson(Json(c.in)), c.html);
    EXPECT_EQ(EncodeJson(Json(c.in), {.escape_html = false}), c.plain);
  }
  // Keys are strings too.
  Json bad = Json::object();
  bad["k\xFF<"] = "v";
  EXPECT_EQ(EncodeJson(bad, {.indent = -1}), "{\"k\\ufffd\\u003c\":\"v\"}");
}

TEST(JsonTest, EncodeNumbersLikeGo) {
  struct Case {
    Json in;
    std::string want;
  };
  // Integers print exactly across the full int64 and uint64 range. Doubles print in shortest form,
  // using an exponent below 1e-6 and from 1e21 upward (1e20 prints in full); NaN and infinity
  // print as null instead of failing.
  const Case cases[] = {
      {Json(0), "0"},
      {Json(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Json(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Json(1.5), "1.5"},
      {Json(3.0), "3"},
      {Json(0.1), "0.1"},
      {Json(0.000001), "0.000001"},
      {Json(0.0000001), "1e-7"},
      {Json(123456789.0), "123456789"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(-2.5e-10), "-2.5e-10"},
      {Json(std::nan("")), "null"},
      {Json(INFINITY), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJson(c.in), c.want) << c.in.dump();
  }
}

TEST(JsonTest, ParseValid) {
  auto r = ParseJson(" {\"a\": [1, -2.5e3, \"x\\u00e9\\ud83d\\ude00\"], \"b\": null, \"c\": true} \n");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value["a"][0].get<int64_t>(), 1);
  // -2.5e3 reads back as the double -2500.
  EXPECT_EQ(r.value["a"][1].get<double>(), -2500);
  EXPECT_EQ(r.value["a"][2].get<std::string>(), "x\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(r.value["b"].is_null());
  // Member order is kept.
  EXPECT_EQ(r.value.begin().key(), "a");

  // Go reads unpaired surrogates and invalid UTF-8 as U+FFFD.
  auto lone = ParseJson("[\"\\ud800x\", \"\\udc00\", \"\\ud800\\u0041\", \"a\xFF\"]");
  ASSERT_TRUE(lone.ok()) << lone.err.message();
  EXPECT_EQ(lone.value[0].get<std::string>(), "\xEF\xBF\xBDx");
  EXPECT_EQ(lone.value[1].get<std::string>(), "\xEF\xBF\xBD");
  EXPECT_EQ(lone.value[2].get<std::string>(), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(lone.value[3].get<std::string>(), "a\xEF\xBF\xBD");

  // Duplicate keys: the last one wins.
  EXPECT_EQ(ParseJson("{\"a\":1,\"a\":2}").value["a"].get<int>(), 2);
  // The largest uint64 parses without loss into an unsigned value.
  EXPECT_EQ(ParseJson("18446744073709551615").value.get<uint64_t>(), 18446744073709551615ULL);
}

TEST(JsonTest, ParseErrorsLikeGo) {
  struct Case {
    std::string in;
    std::string err;
  };
  // Input cut off anywhere (inside a literal, number, string or object) gives the end-of-input
  // message. Other errors name the first offending byte and what the parser expected there. "01"
  // fails after the complete value 0. A leading byte order mark is named by its first byte. 1e400
  // is valid syntax but overflows a double, so it gets Go's unmarshal message.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"nul", "unexpected end of JSON input"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.in);
    EXPECT_EQ(r.err.message(), c.err) << c.in;
  }
}

TEST(JsonTest, ParseNestingLimit) {
  // 10000 levels of nesting parse, and 10001 fail with "exceeded max depth". For the unclosed
  // input only the failure is checked, not the message.
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseJson(ok).ok());
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(ParseJson(deep).err.message(), "exceeded max depth");
  const std::string unclosed(200000, '[');
  EXPECT_FALSE(ParseJson(unclosed).ok());
}

// The text holds characters that the encoder escapes (< > & " U+2028), so parsing must undo every
// escape to give an equal value in both layouts.
TEST(JsonTest, EncodeParseRoundTrip) {
  Json v = Json::object();
  v["text"] = "<tag> & \"quote\" \xE2\x80\xA8 中";
  v["n"] = -12;
  v["f"] = 0.25;
  v["list"] = Json::array({Json::object({{"k", "v"}}), Json::array()});
  for (int indent : {-1, 2}) {
    auto back = ParseJson(EncodeJson(v, {.indent = indent}));
    ASSERT_TRUE(back.ok()) << back.err.message();
    EXPECT_EQ(back.value, v);
  }
}

// A record read the way Go's json.Unmarshal fills a struct.
struct Inner {
  std::string name;
  int64_t count = 0;
};

// The defaults are non-zero so that a test can tell whether a read touched each field.
struct Record {
  std::string name = "keep";
  bool enabled = false;
  int64_t size = 7;
  double ratio = 0;
  std::vector<std::string> tags{"old"};
  std::map<std::string, std::string> labels{{"a", "1"}};
  Inner inner;
  bool inner_present = false;
};

// One reader fills every field in declaration order and returns its first error. Inner is read
// through Object, so its errors carry the path "inner.count" and inner_present shows whether the
// callback ran.
Error ReadRecord(const Json& j, Record& r) {
  // Field errors use the part of the type name after the package ("Record"), while whole-document
  // errors use the full "main.Record".
  JsonObjectReader reader(j, "main.Record");
  reader.String("name", r.name);
  reader.Bool("enabled", r.enabled);
  reader.Int64("size", r.size);
  reader.Double("ratio", r.ratio);
  reader.StringList("tags", r.tags);
  reader.StringMap("labels", r.labels);
  reader.Object(
      "inner", "main.Inner",
      [&](JsonObjectReader& in) {
        in.String("name", r.inner.name);
        in.Int64("count", r.inner.count);
      },
      &r.inner_present);
  return reader.err();
}

TEST(JsonTest, ReaderFillsFields) {
  Record r;
  auto j = ParseJson(R"({"NAME":"n","enabled":true,"size":42,"ratio":2,"tags":["x",null],
                         "labels":{"b":"2","c":null},"inner":{"Name":"i","count":3},"unknown":[1]})");
  ASSERT_TRUE(j.ok());
  // message() is only evaluated when the assert fails, and it runs ReadRecord again on the same r.
  ASSERT_FALSE(ReadRecord(j.value, r)) << ReadRecord(j.value, r).message();
  EXPECT_EQ(r.name, "n");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.size, 42);
  EXPECT_EQ(r.ratio, 2.0);
  // A null element of a string list becomes an empty string.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"x", ""}));
  // Go keeps a map's existing entries.
  EXPECT_EQ(r.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", ""}}));
  EXPECT_TRUE(r.inner_present);
  EXPECT_EQ(r.inner.name, "i");
  EXPECT_EQ(r.inner.count, 3);
}

TEST(JsonTest, ReaderMissingAndNull) {
  Record r;
  // With every key absent, each field keeps its default.
  ASSERT_FALSE(ReadRecord(Json::object(), r));
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.size, 7);
  EXPECT_EQ(r.tags, std::vector<std::string>{"old"});
  EXPECT_FALSE(r.inner_present);

  Record n;
  // Null leaves scalars and the nested object alone (name, size, inner_present), but it clears the
  // list and the map.
  auto j = ParseJson(R"({"name":null,"size":null,"tags":null,"labels":null,"inner":null})");
  ASSERT_FALSE(ReadRecord(j.value, n));
  EXPECT_EQ(n.name, "keep");
  EXPECT_EQ(n.size, 7);
  EXPECT_TRUE(n.tags.empty());
  EXPECT_TRUE(n.labels.empty());
  EXPECT_FALSE(n.inner_present);

  // A JSON null document reads nothing and is no error.
  Record top;
  ASSERT_FALSE(ReadRecord(Json(nullptr), top));
  EXPECT_EQ(top.name, "keep");
}

TEST(JsonTest, ReaderKeyMatching) {
  struct Case {
    std::string json;
    std::string want;
  };
  // An exact key wins whatever its position. Among case-folded matches the last one counts
  // ("first" then "last" gives "last"), and a key that differs in more than case ("names") is
  // never matched.
  const Case cases[] = {
      {R"({"name":"exact"})", "exact"},
      {R"({"Name":"folded"})", "folded"},
      {R"({"NAME":"upper","name":"exact"})", "exact"},
      {R"({"name":"exact","NAME":"upper"})", "exact"},
      {R"({"NAME":"first","Name":"last"})", "last"},
      {R"({"names":"other"})", "keep"},
  };
  for (const auto& c : cases) {
    Record r;
    ASSERT_FALSE(ReadRecord(ParseJson(c.json).value, r)) << c.json;
    EXPECT_EQ(r.name, c.want) << c.json;
  }
  // doc must be a named value because the reader keeps a pointer and refuses temporaries.
  const Json doc = ParseJson(R"({"Name":1})").value;
  JsonObjectReader reader(doc, "T");
  EXPECT_FALSE(reader.HasExactKey("name"));
  EXPECT_TRUE(reader.HasExactKey("Name"));
  // Raw finds members with the same case-folded matching as the typed readers, while HasExactKey
  // does not fold case.
  ASSERT_NE(reader.Raw("NAME"), nullptr);
  EXPECT_EQ(*reader.Raw("NAME"), 1);
  EXPECT_EQ(reader.Raw("missing"), nullptr);
}

TEST(JsonTest, ReaderTypeErrors) {
  struct Case {
    std::string json;
    std::string err;
  };
  // A value of the wrong kind names only its kind. A number that cannot fit int64 (a fraction,
  // 1e100, 2^63) also quotes its text. Bad list elements and map values name the element type
  // "string", but the field stays Record.tags or Record.labels.
  const Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Record.name of type string"},
      {R"({"name":{}})", "json: cannot unmarshal object into Go struct field Record.name of type string"},
      {R"({"enabled":"true"})", "json: cannot unmarshal string into Go struct field Record.enabled of type bool"},
      {R"({"size":"5"})", "json: cannot unmarshal string into Go struct field Record.size of type int64"},
      {R"({"size":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Record.size of type int64"},
      {R"({"size":1e100})", "json: cannot unmarshal number 1e100 into Go struct field Record.size of type int64"},
      {R"({"size":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Record.size of type int64"},
      {R"({"ratio":true})", "json: cannot unmarshal bool into Go struct field Record.ratio of type float64"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into Go struct field Record.tags of type []string"},
      {R"({"tags":["x",1]})", "json: cannot unmarshal number into Go struct field Record.tags of type string"},
      {R"({"labels":[]})",
       "json: cannot unmarshal array into Go struct field Record.labels of type map[string]string"},
      {R"({"labels":{"a":false}})",
       "json: cannot unmarshal bool into Go struct field Record.labels of type string"},
      {R"({"inner":"x"})", "json: cannot unmarshal string into Go struct field Record.inner of type main.Inner"},
      {R"({"inner":{"count":"3"}})",
       "json: cannot unmarshal string into Go struct field Inner.inner.count of type int64"},
  };
  for (const auto& c : cases) {
    Record r;
    auto j = ParseJson(c.json);
    ASSERT_TRUE(j.ok()) << c.json;
    EXPECT_EQ(ReadRecord(j.value, r).message(), c.err) << c.json;
  }

  // The whole document of the wrong kind.
  Record r;
  // A document that is not an object or null fails before any field is read.
  EXPECT_EQ(ReadRecord(Json::array(), r).message(), "json: cannot unmarshal array into Go value of type main.Record");
  EXPECT_EQ(ReadRecord(Json("s"), r).message(), "json: cannot unmarshal string into Go value of type main.Record");
}

TEST(JsonTest, ReaderFirstErrorSticks) {
  Record r;
  // Only the first bad field (name) is reported. The later valid size 99 is not applied once an
  // error is set, so size stays 7.
  auto j = ParseJson(R"({"name":1,"enabled":"x","size":99,"tags":[2]})");
  EXPECT_EQ(ReadRecord(j.value, r).message(),
            "json: cannot unmarshal number into Go struct field Record.name of type string");
  // Reads after the error change nothing.
  EXPECT_EQ(r.size, 7);
  EXPECT_EQ(r.tags, std::vector<std::string>{"old"});

  const Json empty = Json::object();
  JsonObjectReader reader(empty, "T");
  // Fail keeps the first error and ignores the rest, the same as the type errors do.
  reader.Fail(Error::New("custom"));
  reader.Fail(Error::New("second"));
  EXPECT_EQ(reader.err().message(), "custom");
  EXPECT_EQ(reader.type_name(), "T");
}

TEST(JsonTest, KindNames) {
  // Signed, unsigned and floating values are all reported as "number".
  EXPECT_EQ(JsonKindName(Json("s")), "string");
  EXPECT_EQ(JsonKindName(Json(1)), "number");
  EXPECT_EQ(JsonKindName(Json(1u)), "number");
  EXPECT_EQ(JsonKindName(Json(1.5)), "number");
  EXPECT_EQ(JsonKindName(Json(false)), "bool");
  EXPECT_EQ(JsonKindName(Json::array()), "array");
  EXPECT_EQ(JsonKindName(Json::object()), "object");
  EXPECT_EQ(JsonKindName(Json(nullptr)), "null");
}

}  // namespace
}  // namespace larkspindle::base
