#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::lifecycle {

// What a bound method's argument or result looks like in JSON, read from the
// records' field tables, for writers of the page's type declarations.
struct TypeShape {
  enum class Kind {
    kString,
    kBool,
    kNumber,
    kRecord,    // a record, by its Go type name
    kList,      // a JSON list of element
    kNullable,  // an optional or pointer: element, or null when absent
    kMap,       // an object of string keys to element
    kAny,       // raw JSON
  };
  Kind kind = Kind::kAny;
  std::string record;
  std::shared_ptr<const TypeShape> element;
};

struct FieldShape {
  std::string key;
  base::Empty empty = base::Empty::kKeep;
  TypeShape type;
};

struct RecordShape {
  std::string go_name;
  std::vector<FieldShape> fields;
  const std::type_info* type = nullptr;  // the C++ record
};

// The records a set of shapes names, each once, in the order first met.
class RecordShapes {
 public:
  const std::vector<RecordShape>& records() const { return records_; }
  const RecordShape* Find(std::string_view go_name) const {
    for (const auto& r : records_) {
      if (r.go_name == go_name) return &r;
    }
    return nullptr;
  }

  // Go type names that two different records carry.
  const std::vector<std::string>& conflicts() const { return conflicts_; }

  // Adds a record's table unless one of that name is known. The slot is
  // taken before the members are read, so a record that holds itself is
  // read once.
  template <base::JsonRecord R>
  void Add();

 private:
  std::vector<RecordShape> records_;
  std::vector<std::string> conflicts_;
};

namespace shape_detail {

template <class T>
TypeShape Of(RecordShapes& records);

template <class T>
TypeShape Wrap(TypeShape::Kind kind, RecordShapes& records) {
  TypeShape shape;
  shape.kind = kind;
  shape.element = std::make_shared<const TypeShape>(Of<T>(records));
  return shape;
}

template <class T>
TypeShape Of(RecordShapes& records) {
  using base::record_detail::IsOptional;
  using base::record_detail::IsSharedPtr;
  using base::record_detail::IsStringMap;
  using base::record_detail::IsVector;
  using Kind = TypeShape::Kind;
  if constexpr (std::is_same_v<T, std::string>) {
    return {Kind::kString, {}, nullptr};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {Kind::kBool, {}, nullptr};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return {Kind::kNumber, {}, nullptr};
  } else if constexpr (base::JsonRecord<T>) {
    records.Add<T>();
    return {Kind::kRecord, base::RecordTypeName<T>(), nullptr};
  } else if constexpr (IsVector<T>::value) {
    return Wrap<typename T::value_type>(Kind::kList, records);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return Wrap<std::remove_cvref_t<decltype(*std::declval<T>())>>(Kind::kNullable, records);
  } else if constexpr (IsStringMap<T>::value) {
    return Wrap<typename T::mapped_type>(Kind::kMap, records);
  } else {
    static_assert(std::is_same_v<T, base::Json>, "no JSON shape for this type");
    return {Kind::kAny, {}, nullptr};
  }
}

}  // namespace shape_detail

template <base::JsonRecord R>
void RecordShapes::Add() {
  const std::string name = base::RecordTypeName<R>();
  if (const RecordShape* known = Find(name)) {
    if (*known->type != typeid(R)) conflicts_.push_back(name);
    return;
  }
  const size_t index = records_.size();
  records_.push_back({name, {}, &typeid(R)});
  std::vector<FieldShape> fields;
  base::VisitFields<R>([&](std::string_view key, base::Empty empty, const auto* type) {
    fields.push_back({std::string(key), empty, shape_detail::Of<std::remove_cvref_t<decltype(*type)>>(*this)});
  });
  records_[index].fields = std::move(fields);
}

// The shape of T; the records it names are added to records.
template <class T>
TypeShape ShapeOf(RecordShapes& records) {
  return shape_detail::Of<T>(records);
}

// A shape as a function, kept for each bound method until a writer asks.
using ShapeFn = TypeShape (*)(RecordShapes&);

}  // namespace larkspindle::lifecycle
