/*
 * Builds and inspects the shared, read-only records behind Error. New, Wrap and FromErrno each
 * allocate a fresh Impl, so two errors are the same only when they share that pointer, and a wrap
 * points at its cause's Impl to form a singly linked chain. sys_errno and Is walk that chain from
 * the outer link downwards. Is also lets the sentinels made by MakeErrnoSentinel match any link
 * that carries their errno.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace larkspindle::base {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  // Only the pointer is shared, so the cause keeps its identity and Is can still find it. An empty
  // cause ends the chain here.
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error Error::Wrapf(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Wrap(std::move(text), std::move(cause));
}

Error Error::FromErrno(int code, std::string_view op, std::string_view path) {
  auto impl = std::make_shared<Impl>();
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string msg;
  if (!op.empty()) {
    msg += op;
    msg += ' ';
  }
  if (!path.empty()) {
    msg += path;
  }
  // Example: op "read" with an empty path first gives "read ". Trimming the space yields "read: "
  // and not "read : ".
  if (!msg.empty()) {
    while (!msg.empty() && msg.back() == ' ') msg.pop_back();
    msg += ": ";
  }
  // Go spells strerror texts in lower case ("no such file or directory").
  std::string err(text);
  if (!err.empty() && err[0] >= 'A' && err[0] <= 'Z') err[0] = static_cast<char>(err[0] - 'A' + 'a');
  msg += err;
  impl->message = std::move(msg);
  impl->sys_errno = code;
  return Error(std::move(impl));
}

const std::string& Error::message() const { return impl_ ? impl_->message : kEmpty; }

Error Error::Unwrap() const { return impl_ ? Error(impl_->cause) : Error(); }

int Error::sys_errno() const {
  for (auto p = impl_; p; p = p->cause) {
    if (p->sys_errno != 0) return p->sys_errno;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err, so Is(x, Error()) is false for every real error.
  if (!target.impl_) return !err.impl_;
  const int want = target.impl_->matches_errno;
  const int alt = target.impl_->matches_errno_alt;
  for (auto p = err.impl_; p; p = p->cause) {
    if (p == target.impl_) return true;
    // Both non-zero checks are needed. Without them, a plain error (sys_errno 0) would match a
    // sentinel whose alt is 0.
    if (want != 0 && p->sys_errno != 0 && (p->sys_errno == want || p->sys_errno == alt)) return true;
  }
  return false;
}

Error MakeErrnoSentinel(std::string message, int code, int alt) {
  auto impl = std::make_shared<Error::Impl>();
  impl->message = std::move(message);
  impl->matches_errno = code;
  impl->matches_errno_alt = alt;
  return Error(std::move(impl));
}

const Error ErrNotExist = MakeErrnoSentinel("file does not exist", ENOENT, 0);
const Error ErrExist = MakeErrnoSentinel("file already exists", EEXIST, 0);
const Error ErrPermission = MakeErrnoSentinel("permission denied", EACCES, EPERM);

}  // namespace larkspindle::base
