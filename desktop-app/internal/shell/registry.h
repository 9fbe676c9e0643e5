#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace larkspindle::shell {

// A bound method: takes the call's arguments (a JSON list, in order) and
// answers with its result as JSON, or an error whose text the page's call
// fails with. A method that returns nothing answers null.
using BoundMethod = std::function<base::Result<base::Json>(const base::Json& args)>;

// The methods the page can call, by name. Only registered methods exist.
class MethodRegistry {
 public:
  // Registering a name twice replaces the earlier method.
  void Register(std::string name, BoundMethod method);
  const BoundMethod* Find(std::string_view name) const;
  // Registered names in byte order.
  std::vector<std::string> Names() const;
  bool empty() const { return methods_.empty(); }

 private:
  std::map<std::string, BoundMethod, std::less<>> methods_;
};

// Reads the positional arguments of a call the way a bound method's
// parameters are decoded: a missing argument (or JSON null) is the zero
// value, a value of the wrong type is an error, records read their members
// by JSON key (base::JsonObjectReader: missing keys zero, unknown keys
// ignored). The first error sticks; later reads return zero values.
class CallArgs {
 public:
  // args must be a JSON list (null counts as an empty one).
  explicit CallArgs(const base::Json& args);
  CallArgs(base::Json&& args) = delete;

  std::string String(size_t index);
  bool Bool(size_t index);
  // Reads a record: read gets a reader over the argument's members.
  void Object(size_t index, const std::string& type_name, const std::function<void(base::JsonObjectReader&)>& read);

  const base::Error& err() const { return err_; }

 private:
  const base::Json* At(size_t index) const;
  void TypeError(const base::Json& value, std::string_view go_type);

  const base::Json* args_ = nullptr;
  base::Error err_;
};

}  // namespace larkspindle::shell
