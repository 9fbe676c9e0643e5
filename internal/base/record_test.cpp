/*
 * Tests the Record field tables: each type lists its members with Field in a JsonFields overload
 * taking a pointer to that type, and ToJson, EncodeJson, FromJson and VisitFields all work from
 * that table. The tests pin key order to the order of the Field entries, the three empty rules
 * (keep, omit, null), Go type names and Go-style error texts on decoding, and how null, missing
 * and unknown keys change a record. A failed FromJson of a list must leave the target as it was,
 * while reading a record stops at its first error. The last test reads one member type through its
 * own ReadJsonMember overload.
 */
#include "internal/base/record.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspindle::base {
namespace {

// Small nested record; the defaulted operator== lets whole records and vectors of them be compared
// in expectations.
struct Inner {
  std::string id;
  int64_t priority = 0;

  bool operator==(const Inner&) const = default;
};

// Only the pointer's type matters, it is never read; the name given to Record is the Go type name
// that error messages and GoTypeName use.
constexpr auto JsonFields(const Inner*) {
  return Record<Inner>("main.Inner", Field("id", &Inner::id), Field("priority", &Inner::priority));
}

// One member of each kind the table handles: scalars, a nested record, lists, an optional, a
// shared pointer and a string map.
struct Outer {
  std::string mode;
  bool enabled = false;
  int code = 0;
  double ratio = 0;
  Inner inner;
  std::vector<Inner> entries;
  std::vector<std::string> tags;
  std::optional<Inner> maybe;
  std::shared_ptr<const Inner> shared;
  std::map<std::string, std::string> labels;
  std::vector<Inner> nullable;

  bool operator==(const Outer&) const = default;
};

// Members given no rule are kept as they are, which VisitFields reports as keep; kOmit drops a
// member when it is empty, and kNull writes an empty nullable as null instead of [].
constexpr auto JsonFields(const Outer*) {
  return Record<Outer>("main.Outer", Field("mode", &Outer::mode), Field("enabled", &Outer::enabled),
                       Field("code", &Outer::code, Empty::kOmit), Field("ratio", &Outer::ratio, Empty::kOmit),
                       Field("inner", &Outer::inner, Empty::kOmit), Field("entries", &Outer::entries, Empty::kOmit),
                       Field("tags", &Outer::tags), Field("maybe", &Outer::maybe, Empty::kOmit),
                       Field("shared", &Outer::shared, Empty::kOmit), Field("labels", &Outer::labels, Empty::kOmit),
                       Field("nullable", &Outer::nullable, Empty::kNull));
}

// An indent of -1 gives output with no spaces or newlines, as the expected strings show, so they
// can be compared exactly.
TEST(Record, EncodesInDeclarationOrderWithTheEmptyRules) {
  // Empty members: kept as they are, left out, or null; a nested record is never empty.
  EXPECT_EQ(EncodeJson(ToJson(Outer{}), {.indent = -1}),
            R"({"mode":"","enabled":false,"inner":{"id":"","priority":0},"tags":[],"nullable":null})");

  // With every member set no rule drops anything, so each key appears, in Field order.
  Outer full;
  full.mode = "lan";
  full.enabled = true;
  full.code = 7;
  full.ratio = 0.5;
  full.inner = {"a", 1};
  full.entries = {{"b", 2}, {"c", 3}};
  full.tags = {"x"};
  full.maybe = Inner{"m", 4};
  full.shared = std::make_shared<const Inner>(Inner{"s", 5});
  // std::map keeps its keys sorted, so labels come out with a before z whatever the insertion
  // order.
  full.labels = {{"z", "1"}, {"a", "2"}};
  full.nullable = {{"n", 6}};
  EXPECT_EQ(EncodeJson(ToJson(full), {.indent = -1}),
            R"({"mode":"lan","enabled":true,"code":7,"ratio":0.5,"inner":{"id":"a","priority":1},)"
            R"("entries":[{"id":"b","priority":2},{"id":"c","priority":3}],"tags":["x"],)"
            R"("maybe":{"id":"m","priority":4},"shared":{"id":"s","priority":5},"labels":{"a":"2","z":"1"},)"
            R"("nullable":[{"id":"n","priority":6}]})");

  // What is written reads back the same.
  Outer back;
  // FromJson returns an Error that converts to false on success, so ASSERT_FALSE checks that the
  // read had no error.
  ASSERT_FALSE(FromJson(ToJson(full), back));
  EXPECT_EQ(back.mode, full.mode);
  EXPECT_EQ(back.entries, full.entries);
  EXPECT_EQ(back.maybe, full.maybe);
  // shared starts null in back, so decoding must create a new Inner for it; comparing through the
  // pointers checks its contents.
  ASSERT_NE(back.shared, nullptr);
  EXPECT_EQ(*back.shared, *full.shared);
  EXPECT_EQ(back.labels, full.labels);
}

TEST(Record, VisitsTheFieldTableInDeclarationOrder) {
  std::vector<std::string> seen;
  // The callback gets each Field's key and rule and a pointer that is used here only to name the
  // member's C++ type.
  VisitFields<Outer>([&](std::string_view key, Empty empty, const auto* type) {
    using T = std::remove_cvref_t<decltype(*type)>;
    const char* rule = empty == Empty::kKeep ? "keep" : empty == Empty::kOmit ? "omit" : "null";
    seen.push_back(std::string(key) + " " + record_detail::GoTypeName<T>() + " " + rule);
  });
  // GoTypeName spells C++ types the Go way: int stays int, double becomes float64, std::optional
  // and std::shared_ptr both become a pointer, vectors become slices and std::map a Go map.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "mode string keep", "enabled bool keep", "code int omit", "ratio float64 omit",
                      "inner main.Inner omit", "entries []main.Inner omit", "tags []string keep",
                      "maybe *main.Inner omit", "shared *main.Inner omit", "labels map[string]string omit",
                      "nullable []main.Inner null"}));
}

TEST(Record, ListsOfRecordsAndTheirEmptyForms) {
  const std::vector<Inner> none;
  // An empty list becomes [] by default and null when the kNull rule is passed.
  EXPECT_EQ(ToJson(none), Json::array());
  EXPECT_EQ(ToJson(none, Empty::kNull), nullptr);
  EXPECT_EQ(ToJson(std::vector<Inner>{{"a", 1}})[0]["id"], "a");
}

TEST(Record, DecodesAListOfRecords) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<Inner> want;  // when there is no error
    const char* want_error;   // "" for none
  };
  // The first case shows keys matching without regard to case (ID fills id), an unknown key being
  // skipped, and a missing priority left at zero in the new element rather than taken from the old
  // contents.
  const Case cases[] = {
      {"records in order", R"([{"id":"a","priority":1},{"ID":"b","x":0}])", {{"a", 1}, {"b", 0}}, ""},
      {"null is an empty list", "null", {}, ""},
      {"a null element is a zero record", R"([null,{"id":"c"}])", {{"", 0}, {"c", 0}}, ""},
      {"not a list", R"({"id":"a"})", {}, "json: cannot unmarshal object into Go value of type []main.Inner"},
      {"element not a record", R"([{"id":"a"},2])", {}, "json: cannot unmarshal number into Go value of type main.Inner"},
      {"member of an element", R"([{"priority":"x"}])", {},
       "json: cannot unmarshal string into Go struct field Inner.priority of type int64"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseJson(c.json);
    ASSERT_FALSE(parsed.err) << c.name;
    // Starting from a non-empty list shows both that a good read replaces it and that a failed
    // read leaves it as it was.
    std::vector<Inner> out = {{"old", 9}};
    const Error err = FromJson(parsed.value, out);
    // An empty want_error means no error is expected; otherwise the message must match Go's
    // wording exactly.
    EXPECT_EQ(err ? err.message() : "", c.want_error) << c.name;
    if (err) {
      EXPECT_EQ(out, (std::vector<Inner>{{"old", 9}})) << c.name << ": a failed read changes nothing";
    } else {
      EXPECT_EQ(out, c.want) << c.name;
    }
  }
}

TEST(Record, DecodesTheWayGoFillsAStruct) {
  struct Case {
    const char* name;
    const char* json;
    const char* want_error;  // "" for none
  };
  // Each message gives the JSON kind found, then the struct and field or the target's Go type; the
  // 1.5 case shows a number that does not fit an int being named in the text.
  const Case cases[] = {
      {"unknown keys are ignored, keys match in any case", R"({"MODE":"x","extra":1})", ""},
      {"null leaves the record as it was", "null", ""},
      {"wrong scalar type", R"({"mode":1})",
       "json: cannot unmarshal number into Go struct field Outer.mode of type string"},
      {"int out of range names the number", R"({"code":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Outer.code of type int"},
      // As Go names them: the innermost record, then the path of keys.
      {"nested member", R"({"inner":{"priority":"high"}})",
       "json: cannot unmarshal string into Go struct field Inner.inner.priority of type int64"},
      {"list that is not a list", R"({"entries":{}})",
       "json: cannot unmarshal object into Go struct field Outer.entries of type []main.Inner"},
      {"element that is not a record", R"({"entries":[1]})",
       "json: cannot unmarshal number into Go struct field Outer.entries of type main.Inner"},
      {"member of an element", R"({"entries":[{"id":true}]})",
       "json: cannot unmarshal bool into Go struct field Inner.entries.id of type string"},
      {"not an object at all", "[1]", "json: cannot unmarshal array into Go value of type main.Outer"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseJson(c.json);
    ASSERT_FALSE(parsed.err) << c.name;
    Outer out;
    out.enabled = true;  // missing keys leave members alone
    const Error err = FromJson(parsed.value, out);
    EXPECT_EQ(err ? err.message() : "", c.want_error) << c.name;
    if (!err) {
      // No case's JSON sets enabled, so it must still be true after any successful read.
      EXPECT_TRUE(out.enabled) << c.name;
    }
  }
}

// A null member clears a list, an optional or a shared pointer but leaves a string as it was, and
// a null element in a string list reads as an empty string.
TEST(Record, NullMembersClearListsAndPointersAndKeepScalars) {
  Outer out;
  out.mode = "kept";
  out.entries = {{"a", 1}};
  out.maybe = Inner{"m", 1};
  // A non-null pointer, so that its clearing to nullptr can be observed.
  out.shared = std::make_shared<const Inner>();
  auto parsed = ParseJson(R"({"mode":null,"entries":null,"maybe":null,"shared":null,"tags":[null,"t"]})");
  ASSERT_FALSE(parsed.err);
  ASSERT_FALSE(FromJson(parsed.value, out));
  EXPECT_EQ(out.mode, "kept");
  EXPECT_TRUE(out.entries.empty());
  EXPECT_FALSE(out.maybe.has_value());
  EXPECT_EQ(out.shared, nullptr);
  EXPECT_EQ(out.tags, (std::vector<std::string>{"", "t"}));
}

// A table of records by name, read by its own reader: every entry must be an
// object, and a bad one fails the whole record.
struct Catalog {
  std::map<std::string, Inner> items;
  std::string after;
};

constexpr auto JsonFields(const Catalog*) {
  return Record<Catalog>("main.Catalog", Field("items", &Catalog::items), Field("after", &Catalog::after));
}

// FromJson on a Catalog reaches this overload for items. Raw gives the member's JSON, or null when
// the key is absent, and nothing is read once the reader has already failed. Each entry is read
// into out[name], so entries read before a failure stay in the map; the first bad entry fails the
// parent reader and ends the loop.
void ReadJsonMember(JsonObjectReader& reader, std::string_view key, std::map<std::string, Inner>& out) {
  const Json* v = reader.Raw(key);
  if (reader.err() || v == nullptr) return;
  for (const auto& [name, item] : v->items()) {
    if (!item.is_object()) return reader.Fail(Error::New("bad item " + name));
    // A child reader over the entry, named main.Inner so that its own errors name that type.
    JsonObjectReader child(item, "main.Inner");
    ReadRecord(child, out[name]);
    // Passing the child's error up makes the whole Catalog read fail with it.
    if (child.err()) return reader.Fail(child.err());
  }
}

TEST(Record, AMemberTypeWithItsOwnReader) {
  Catalog c;
  c.items = {{"b", {"x", 2}}, {"a", {"y", 1}}};
  // The map is written as a JSON object with its keys in sorted order, a before b.
  EXPECT_EQ(EncodeJson(ToJson(c), {.indent = -1}),
            R"({"items":{"a":{"id":"y","priority":1},"b":{"id":"x","priority":2}},"after":""})");

  Catalog back;
  ASSERT_FALSE(FromJson(ToJson(c), back));
  EXPECT_EQ(back.items, c.items);

  // Entry a is a valid object and b is a number, so reading fails at b.
  auto bad = ParseJson(R"({"items":{"a":{"id":"y"},"b":1},"after":"z"})");
  ASSERT_FALSE(bad.err);
  Catalog out;
  // The message is exactly the one passed to Fail, with no Go-style wrapping.
  EXPECT_EQ(FromJson(bad.value, out).message(), "bad item b");
  EXPECT_EQ(out.after, "");  // the first error ends the record
}

}  // namespace
}  // namespace larkspindle::base
