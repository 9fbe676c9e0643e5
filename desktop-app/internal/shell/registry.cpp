/*
 * Keeps bound methods by name in an ordered map and decodes a call's positional JSON arguments
 * into typed values. CallArgs only points at the argument list, so the list must outlive it, and
 * after the first error every read returns a zero value.
 */
#include "desktop-app/internal/shell/registry.h"

#include <utility>

namespace larkspindle::shell {

void MethodRegistry::Register(std::string name, BoundMethod method) {
  methods_.insert_or_assign(std::move(name), std::move(method));
}

const BoundMethod* MethodRegistry::Find(std::string_view name) const {
  auto it = methods_.find(name);
  // Returns a pointer into the map, or nullptr when the name was never registered.
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<std::string> MethodRegistry::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, method] : methods_) out.push_back(name);
  return out;
}

CallArgs::CallArgs(const base::Json& args) : args_(&args) {
  if (!args.is_array() && !args.is_null()) {
    err_ = base::Error::New("json: cannot unmarshal " + base::JsonKindName(args) + " into Go value of type []interface {}");
  }
}

const base::Json* CallArgs::At(size_t index) const {
  // A recorded error, a null list, or an index past the end all read as absent; for example, index
  // 2 of [1] gives the zero value.
  if (err_ || !args_->is_array() || index >= args_->size()) return nullptr;
  const base::Json& v = (*args_)[index];
  return v.is_null() ? nullptr : &v;
}

void CallArgs::TypeError(const base::Json& value, std::string_view go_type) {
  err_ = base::Error::New("json: cannot unmarshal " + base::JsonKindName(value) + " into Go value of type " +
                          std::string(go_type));
}

std::string CallArgs::String(size_t index) {
  const base::Json* v = At(index);
  if (!v) return {};
  if (!v->is_string()) {
    TypeError(*v, "string");
    return {};
  }
  return v->get<std::string>();
}

bool CallArgs::Bool(size_t index) {
  const base::Json* v = At(index);
  if (!v) return false;
  if (!v->is_boolean()) {
    TypeError(*v, "bool");
    return false;
  }
  return v->get<bool>();
}

void CallArgs::Object(size_t index, const std::string& type_name,
                      const std::function<void(base::JsonObjectReader&)>& read) {
  const base::Json* v = At(index);
  if (!v) return;
  base::JsonObjectReader reader(*v, type_name);
  // read runs only if the reader opened cleanly.
  if (!reader.err()) read(reader);
  // A reader error, whether from opening or from read, becomes the sticky error.
  if (reader.err()) err_ = reader.err();
}

}  // namespace larkspindle::shell
