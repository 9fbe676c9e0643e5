#pragma once

// Records map themselves to and from JSON through one table per record type:
// the Go type name its decode errors use and, in declaration order, each
// member's JSON key and what an empty value becomes.
//
//   struct LogLine { std::string at; std::string message; };
//   constexpr auto JsonFields(const LogLine*) {
//     return base::Record<LogLine>("backend.LogLine", base::Field("at", &LogLine::at),
//                                  base::Field("message", &LogLine::message));
//   }
//
// base::ToJson(record) then writes the members in that order and
// base::FromJson(json, record) reads them the way Go's json.Unmarshal fills a
// struct (JsonObjectReader: missing keys leave the member as it was, unknown
// keys are ignored, a wrong type is an error naming the field). Both also take
// a vector of records for a JSON list.
//
// Members may be text, bool, int, int64_t, double, another record, a list, an
// optional, a shared_ptr, a string-keyed map or a raw Json. "Empty" follows
// Go's omitempty: "", false, 0, an empty list or map, a missing optional or
// pointer; a nested record is never empty.
//
// A string-keyed map of records is written as an object of them. Reading one,
// or a member of any other type, goes through a function of its own, found by
// argument-dependent lookup:
//   void ReadJsonMember(JsonObjectReader& reader, std::string_view key, T& out);

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace larkspindle::base {

// What an empty member becomes in JSON.
enum class Empty {
  kKeep,  // written as it is ("", false, 0, [], {})
  kOmit,  // left out
  kNull,  // written as null
};

template <class R, class T>
struct FieldSpec {
  std::string_view key;
  T R::*member;
  Empty empty;
};

template <class R, class T>
constexpr FieldSpec<R, T> Field(std::string_view key, T R::*member, Empty empty = Empty::kKeep) {
  return {key, member, empty};
}

template <class R, class... Fields>
struct RecordSpec {
  std::string_view go_name;
  std::tuple<Fields...> fields;
};

template <class R, class... Fields>
constexpr RecordSpec<R, Fields...> Record(std::string_view go_name, Fields... fields) {
  return {go_name, std::tuple<Fields...>(fields...)};
}

// A type with a field table (found by argument-dependent lookup).
template <class T>
concept JsonRecord = requires { JsonFields(static_cast<const T*>(nullptr)); };

namespace record_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
std::string GoTypeName();

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <class T>
Json Encode(const T& v);

template <class R>
Json EncodeRecord(const R& r) {
  Json j = Json::object();
  const auto spec = JsonFields(static_cast<const R*>(nullptr));
  std::apply(
      [&](const auto&... field) {
        auto put = [&](const auto& f) {
          const auto& value = r.*(f.member);
          if (f.empty != Empty::kKeep && IsEmpty(value)) {
            if (f.empty == Empty::kNull) j[std::string(f.key)] = nullptr;
            return;
          }
          j[std::string(f.key)] = Encode(value);
        };
        (put(field), ...);
      },
      spec.fields);
  return j;
}

template <class T>
Json Encode(const T& v) {
  if constexpr (JsonRecord<T>) {
    return EncodeRecord(v);
  } else if constexpr (IsVector<T>::value) {
    Json list = Json::array();
    for (const auto& item : v) list.push_back(Encode(item));
    return list;
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return v ? Encode(*v) : Json(nullptr);
  } else if constexpr (IsStringMap<T>::value) {
    Json obj = Json::object();
    for (const auto& [key, item] : v) obj[key] = Encode(item);
    return obj;
  } else {
    return Json(v);
  }
}

template <class R>
void DecodeRecord(JsonObjectReader& reader, R& out);
template <class T>
void DecodeMember(JsonObjectReader& reader, std::string_view key, T& out);

// Reads one element of a list (or the value of an optional or pointer).
template <class T>
void DecodeValue(JsonObjectReader& reader, std::string_view key, const Json& value, T& out) {
  if constexpr (JsonRecord<T>) {
    if (!value.is_object()) return reader.TypeError(key, value, GoTypeName<T>());
    JsonObjectReader child = reader.Nested(value, key, GoTypeName<T>());
    DecodeRecord(child, out);
    if (child.err()) reader.Fail(child.err());
  } else {
    // A scalar element: read it through a one-member object so that the
    // reader's type rules and messages apply.
    Json wrapper = Json::object();
    wrapper[std::string(key)] = value;
    JsonObjectReader single = reader.Nested(wrapper, "", reader.type_name());
    DecodeMember(single, key, out);
    if (single.err()) reader.Fail(single.err());
  }
}

template <class T>
void DecodeMember(JsonObjectReader& reader, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    reader.String(key, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    reader.Bool(key, out);
  } else if constexpr (std::is_same_v<T, int>) {
    reader.Int(key, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    reader.Int64(key, out);
  } else if constexpr (std::is_same_v<T, double>) {
    reader.Double(key, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    reader.StringList(key, out);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    reader.StringMap(key, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    if (const Json* v = reader.Raw(key)) out = *v;
  } else if constexpr (JsonRecord<T>) {
    reader.Object(key, GoTypeName<T>(), [&out](JsonObjectReader& child) { DecodeRecord(child, out); });
  } else if constexpr (IsVector<T>::value) {
    if (reader.err()) return;
    const Json* v = reader.Raw(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return reader.TypeError(key, *v, GoTypeName<T>());
    T list;
    list.reserve(v->size());
    for (const Json& item : *v) {
      typename T::value_type element{};
      if (!item.is_null()) DecodeValue(reader, key, item, element);
      if (reader.err()) return;
      list.push_back(std::move(element));
    }
    out = std::move(list);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (reader.err()) return;
    const Json* v = reader.Raw(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out = {};
      return;
    }
    using Element = std::remove_const_t<std::remove_reference_t<decltype(*out)>>;
    Element element{};
    if constexpr (IsOptional<T>::value) {
      if (out) element = *out;
    }
    DecodeValue(reader, key, *v, element);
    if (reader.err()) return;
    if constexpr (IsOptional<T>::value) {
      out = std::move(element);
    } else {
      out = std::make_shared<Element>(std::move(element));
    }
  } else if constexpr (requires { ReadJsonMember(reader, key, out); }) {
    ReadJsonMember(reader, key, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON mapping for this member type");
  }
}

template <class R>
void DecodeRecord(JsonObjectReader& reader, R& out) {
  const auto spec = JsonFields(static_cast<const R*>(nullptr));
  std::apply([&](const auto&... field) { (DecodeMember(reader, field.key, out.*(field.member)), ...); }, spec.fields);
}

template <class T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (JsonRecord<T>) {
    return std::string(JsonFields(static_cast<const T*>(nullptr)).go_name);
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return "*" + GoTypeName<std::remove_const_t<std::remove_reference_t<decltype(*std::declval<T>())>>>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + GoTypeName<typename T::mapped_type>();
  } else {
    return "interface {}";
  }
}

}  // namespace record_detail

// The record's members in declaration order, empty ones per their table.
template <JsonRecord R>
Json ToJson(const R& record) {
  return record_detail::EncodeRecord(record);
}

// A list of records; an empty list is [] (or null when asked).
template <JsonRecord R>
Json ToJson(const std::vector<R>& records, Empty empty = Empty::kKeep) {
  if (records.empty() && empty == Empty::kNull) return nullptr;
  return record_detail::Encode(records);
}

// Reads a record from a JSON object (null leaves it as it was). The error
// text is Go's ("json: cannot unmarshal string into Go struct field
// BackendRequest.port of type int").
template <JsonRecord R>
Error FromJson(const Json& value, R& out) {
  JsonObjectReader reader(value, record_detail::GoTypeName<R>());
  record_detail::DecodeRecord(reader, out);
  return reader.err();
}

// Reads a JSON list of records: null gives an empty list, a null element a
// zero record. On an error out is left as it was; the text is Go's
// ("json: cannot unmarshal object into Go value of type []pairing.BindingRecord").
template <JsonRecord R>
Error FromJson(const Json& value, std::vector<R>& out) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_array()) {
    return Error::New("json: cannot unmarshal " + JsonKindName(value) + " into Go value of type " +
                      record_detail::GoTypeName<std::vector<R>>());
  }
  std::vector<R> list;
  list.reserve(value.size());
  for (const Json& item : value) {
    R element{};
    if (Error err = FromJson(item, element)) return err;
    list.push_back(std::move(element));
  }
  out = std::move(list);
  return {};
}

// Reads the members of a record from an existing reader (an argument of a
// call, a nested object).
template <JsonRecord R>
void ReadRecord(JsonObjectReader& reader, R& out) {
  record_detail::DecodeRecord(reader, out);
}

// The Go type name a record's decode errors use ("main.BackendRequest").
template <JsonRecord R>
std::string RecordTypeName() {
  return record_detail::GoTypeName<R>();
}

// Walks a record's field table in declaration order, for code that describes
// records elsewhere (the UI's type declarations): calls
//   visit(std::string_view key, Empty empty, const T* member_type)
// once per member of type T, the pointer always null.
template <JsonRecord R, class Visitor>
void VisitFields(Visitor&& visit) {
  const auto spec = JsonFields(static_cast<const R*>(nullptr));
  std::apply(
      [&](const auto&... field) {
        (visit(field.key, field.empty, static_cast<const std::remove_cvref_t<decltype(std::declval<const R&>().*(field.member))>*>(nullptr)),
         ...);
      },
      spec.fields);
}

}  // namespace larkspindle::base
