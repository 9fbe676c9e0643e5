#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace larkspindle::base {

// Error is a value that is either empty (success) or carries a message, an
// optional wrapped cause and an optional errno. Identity is by object: two
// errors built with New are different even with equal texts, so sentinels are
// declared once and compared with Is through the whole chain.
class Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // message is the complete text; cause is kept for Is/Unwrap.
  static Error Wrap(std::string message, Error cause);
  // "<context>: <cause text>", wrapping cause.
  static Error Wrapf(std::string_view context, Error cause);
  // An operating-system error: "<op> <path>: <strerror(code)>" like Go's
  // *PathError, or just strerror when op and path are empty. Is(err, ErrNotExist)
  // holds for ENOENT, Is(err, ErrExist) for EEXIST, Is(err, ErrPermission) for EACCES/EPERM.
  static Error FromErrno(int code, std::string_view op = {}, std::string_view path = {});

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }
  // Empty text for success.
  const std::string& message() const;
  Error Unwrap() const;
  // errno carried by this error or the first one in its chain; 0 when none.
  int sys_errno() const;

  friend bool Is(const Error& err, const Error& target);
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    int sys_errno = 0;
    // Sentinels that stand for an errno class match every error with that errno.
    int matches_errno = 0;
    int matches_errno_alt = 0;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;

  friend Error MakeErrnoSentinel(std::string message, int code, int alt);
};

// Walks err's chain; true when a link is target, or target is an errno
// sentinel whose errno the link carries.
bool Is(const Error& err, const Error& target);

extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"

// Result<T>: a value and an error, like Go's (T, error).
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

}  // namespace larkspindle::base
