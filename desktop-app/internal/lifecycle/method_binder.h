#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop-app/internal/shell/registry.h"
#include "desktop-app/internal/lifecycle/type_shape.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::lifecycle {

// A bound method as the table of bound methods describes it: argument and
// result records by their Go type names ("main.BackendRequest", "string",
// "[]backend.LogLine") and whether it fails with an error besides its result.
struct MethodSignature {
  std::string name;
  std::vector<std::string> args;
  std::string result;
  bool fails = false;

  bool operator==(const MethodSignature&) const = default;
};

// The same method's argument and result shapes, read from the record tables
// only when asked (the page's type declarations are written from them).
struct MethodShape {
  std::string name;
  std::vector<ShapeFn> args;
  ShapeFn result = nullptr;
};

namespace binder_detail {

template <class T>
struct ResultOf {
  using type = T;
  static constexpr bool kFails = false;
};
template <class T>
struct ResultOf<base::Result<T>> {
  using type = T;
  static constexpr bool kFails = true;
};

template <class T>
T ReadArg(shell::CallArgs& in, size_t index) {
  if constexpr (std::is_same_v<T, std::string>) {
    return in.String(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return in.Bool(index);
  } else {
    T value{};
    in.Object(index, base::RecordTypeName<T>(),
              [&value](base::JsonObjectReader& reader) { base::ReadRecord(reader, value); });
    return value;
  }
}

template <class T>
base::Json WriteResult(const T& value) {
  if constexpr (base::record_detail::IsVector<T>::value) {
    // A list the way the program's records write an empty one: null.
    return base::record_detail::Encode(value).empty() ? base::Json(nullptr) : base::record_detail::Encode(value);
  } else {
    return base::record_detail::Encode(value);
  }
}

template <class... A, size_t... I>
std::tuple<A...> ReadArgs(shell::CallArgs& in, std::index_sequence<I...>) {
  return std::tuple<A...>{ReadArg<A>(in, I)...};
}

}  // namespace binder_detail

// Registers a component's methods in the shell's registry: arguments are
// decoded by their record tables, results encoded the same way, a method
// returning base::Result fails with its error's text. Every registration is
// kept as a signature, so that the registry can be held against the table
// of bound methods, and as the shapes of its arguments and result.
class MethodBinder {
 public:
  explicit MethodBinder(shell::MethodRegistry& registry) : registry_(registry) {}

  template <class C, class R, class... A>
  void Bind(std::string name, std::shared_ptr<C> self, R (C::*method)(A...)) {
    using Result = binder_detail::ResultOf<R>;
    MethodSignature sig;
    sig.name = name;
    (sig.args.push_back(base::record_detail::GoTypeName<std::decay_t<A>>()), ...);
    sig.result = base::record_detail::GoTypeName<typename Result::type>();
    sig.fails = Result::kFails;
    signatures_.push_back(std::move(sig));
    shapes_.push_back({name, {&ShapeOf<std::decay_t<A>>...}, &ShapeOf<typename Result::type>});
    registry_.Register(std::move(name), [self, method](const base::Json& args) -> base::Result<base::Json> {
      shell::CallArgs in(args);
      auto values = binder_detail::ReadArgs<std::decay_t<A>...>(in, std::index_sequence_for<A...>{});
      if (in.err()) return in.err();
      if constexpr (Result::kFails) {
        R out = std::apply([&](auto&... a) { return ((*self).*method)(a...); }, values);
        if (out.err) return out.err;
        return binder_detail::WriteResult(out.value);
      } else {
        return binder_detail::WriteResult(std::apply([&](auto&... a) { return ((*self).*method)(a...); }, values));
      }
    });
  }

  const std::vector<MethodSignature>& signatures() const { return signatures_; }
  // In the same order as the signatures.
  const std::vector<MethodShape>& shapes() const { return shapes_; }

 private:
  shell::MethodRegistry& registry_;
  std::vector<MethodSignature> signatures_;
  std::vector<MethodShape> shapes_;
};

}  // namespace larkspindle::lifecycle
