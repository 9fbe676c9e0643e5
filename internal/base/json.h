#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace larkspindle::base {

// Records are written in declaration order: build an ordered Json and add
// members in that order, leaving out the omit-when-empty ones.
using Json = nlohmann::ordered_json;

struct JsonEncodeOptions {
  int indent = 2;                 // < 0: compact, one line
  bool escape_html = true;        // < > & inside strings as \u003c \u003e \u0026
  bool trailing_newline = false;  // one "\n" after the text
};

// Encodes like Go's encoding/json: invalid UTF-8 in strings is replaced by
// U+FFFD (never thrown), U+2028 and U+2029 are escaped, object members keep
// their order (sort a map's keys before building the object).
std::string EncodeJson(const Json& value, const JsonEncodeOptions& options = {});

// Parses one JSON value (trailing white space allowed, anything else after
// the value is an error). Error texts follow Go: "unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value", ...
Result<Json> ParseJson(std::string_view text);

// Reads members of a JSON object into a record the way Go's json.Unmarshal
// fills a struct: a key matches a field case-insensitively (an exact match
// wins), unknown keys are ignored, missing keys and JSON null leave the field
// as it was, a value of the wrong type is an error
// ("json: cannot unmarshal number into Go struct field <Type>.<key> of type string").
// The first error sticks; later reads do nothing.
class JsonObjectReader {
 public:
  // value must be an object or null; anything else sets
  // "json: cannot unmarshal <kind> into Go value of type <type_name>".
  JsonObjectReader(const Json& value, std::string type_name);
  // The reader keeps a pointer to value: a temporary would dangle.
  JsonObjectReader(Json&& value, std::string type_name) = delete;

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int64(std::string_view key, int64_t& out);
  // An int member (Go's int: 64 bits wide; a value beyond int's range here is a type error).
  void Int(std::string_view key, int& out);
  void Double(std::string_view key, double& out);
  // A nested object: read runs with a reader for the member (not run when the
  // member is absent or null). present is set to true when it ran.
  void Object(std::string_view key, std::string_view type_name,
              const std::function<void(JsonObjectReader&)>& read, bool* present = nullptr);
  // A list of strings; null gives an empty list.
  void StringList(std::string_view key, std::vector<std::string>& out);
  // A string-keyed map of strings.
  void StringMap(std::string_view key, std::map<std::string, std::string>& out);
  // The raw member, for anything else; nullptr when absent.
  const Json* Raw(std::string_view key) const;
  // True when the key is present exactly as written (case included).
  bool HasExactKey(std::string_view key) const;

  // A reader over value, an element or member found under key, whose errors
  // name the field as Go does ("Outer.key.inner"); an empty key keeps this
  // reader's place.
  JsonObjectReader Nested(const Json& value, std::string_view key, std::string type_name) const;
  // "json: cannot unmarshal <kind> into Go struct field <Type>.<key> of type <go_type>".
  void TypeError(std::string_view key, const Json& value, std::string_view go_type);

  void Fail(Error err);
  const Error& err() const { return err_; }
  const std::string& type_name() const { return type_name_; }

 private:
  const Json* Find(std::string_view key) const;

  const Json* obj_ = nullptr;
  std::string type_name_;
  // Dotted keys from the outermost reader down to this one ("" at the top),
  // as Go names a nested field in its errors ("Outer.inner.key").
  std::string path_;
  Error err_;
};

// "string", "number", "bool", "array", "object" or "null" as Go names JSON kinds.
std::string JsonKindName(const Json& value);

}  // namespace larkspindle::base
