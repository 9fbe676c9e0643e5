/*
 * Checks Error and Result. An empty Error stands for success, and identity goes by object rather
 * than by text. Chains built by Wrap and Wrapf are seen through Is and Unwrap, FromErrno texts
 * have the first letter of strerror lowercased, and the errno sentinels match at any depth of a
 * chain.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace larkspindle::base {
namespace {

TEST(ErrorTest, EmptyErrorIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.Unwrap());
  EXPECT_EQ(none.sys_errno(), 0);
  // An empty target is matched only by an empty err. The next two lines check both directions of
  // that rule.
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(none, ErrNotExist));
  EXPECT_FALSE(Is(Error::New("x"), Error()));
}

TEST(ErrorTest, IdentityIsByObjectNotText) {
  const Error a = Error::New("boom");
  const Error b = Error::New("boom");
  EXPECT_TRUE(a);
  EXPECT_EQ(a.message(), "boom");
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(Is(a, b));
  const Error copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(Is(copy, a));
  // Equal text is not enough to be a sentinel.
  EXPECT_FALSE(Is(Error::New("file does not exist"), ErrNotExist));
}

TEST(ErrorTest, WrapKeepsChainForIsAndUnwrap) {
  const Error sentinel = Error::New("not paired");
  // Wrapf puts the context in front of the cause's text, while Wrap takes its text whole. As a
  // result, top reads "desktop: start failed" and the "not paired" part is lost from its message
  // even though the link remains.
  const Error inner = Error::Wrapf("load slot", sentinel);
  const Error outer = Error::Wrap("start failed", inner);
  const Error top = Error::Wrapf("desktop", outer);

  EXPECT_EQ(inner.message(), "load slot: not paired");
  EXPECT_EQ(outer.message(), "start failed");  // Wrap takes the full text
  EXPECT_EQ(top.message(), "desktop: start failed");

  EXPECT_TRUE(Is(top, sentinel));
  EXPECT_TRUE(Is(top, inner));
  EXPECT_TRUE(Is(top, outer));
  EXPECT_TRUE(Is(top, top));
  // Is follows cause pointers downwards from err, so an inner error never finds an error that
  // wraps it.
  EXPECT_FALSE(Is(inner, outer));  // the chain goes down only
  EXPECT_FALSE(Is(top, Error::New("not paired")));

  EXPECT_TRUE(top.Unwrap() == outer);
  EXPECT_TRUE(top.Unwrap().Unwrap() == inner);
  EXPECT_TRUE(top.Unwrap().Unwrap().Unwrap() == sentinel);
  EXPECT_FALSE(sentinel.Unwrap());

  // Wrapping an empty cause still gives an error, just without a chain.
  const Error lone = Error::Wrapf("context", Error());
  EXPECT_TRUE(lone);
  EXPECT_EQ(lone.message(), "context: ");
  EXPECT_FALSE(lone.Unwrap());
}

TEST(ErrorTest, FromErrnoTextsLikeGoPathError) {
  struct Case {
    int code;
    const char* op;
    const char* path;
    const char* text;
  };
  // Expected texts are the C library's strerror strings with the first letter lowercased by
  // FromErrno. The case with op only checks that the space after op is trimmed, and the case with
  // neither checks that no ": " prefix is added.
  const Case cases[] = {
      {ENOENT, "open", "/x", "open /x: no such file or directory"},
      {EACCES, "open", "/etc/secret", "open /etc/secret: permission denied"},
      {EPERM, "chmod", "/y", "chmod /y: operation not permitted"},
      {EEXIST, "mkdir", "/d", "mkdir /d: file exists"},
      {ENOTDIR, "mkdir", "/f/sub", "mkdir /f/sub: not a directory"},
      {EISDIR, "read", "/tmp", "read /tmp: is a directory"},
      {ENOENT, "read", "", "read: no such file or directory"},
      {ENOENT, "", "", "no such file or directory"},
      {ENOSPC, "write", "/full", "write /full: no space left on device"},
  };
  for (const auto& c : cases) {
    const Error err = Error::FromErrno(c.code, c.op, c.path);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(err.sys_errno(), c.code);
  }
}

TEST(ErrorTest, ErrnoSentinelsMatchThroughTheChain) {
  struct Case {
    int code;
    bool not_exist, exist, permission;
  };
  const Case cases[] = {
      {ENOENT, true, false, false}, {EEXIST, false, true, false}, {EACCES, false, false, true},
      {EPERM, false, false, true},  {ENOTDIR, false, false, false}, {EIO, false, false, false},
  };
  for (const auto& c : cases) {
    const Error direct = Error::FromErrno(c.code, "open", "/p");
    // Both wrapping layers bring their own text, so the match can only come from the errno two
    // links down and never from the message.
    const Error wrapped = Error::Wrapf("load settings", Error::Wrap("reading", direct));
    for (const Error& e : {direct, wrapped}) {
      EXPECT_EQ(Is(e, ErrNotExist), c.not_exist) << e.message();
      EXPECT_EQ(Is(e, ErrExist), c.exist) << e.message();
      EXPECT_EQ(Is(e, ErrPermission), c.permission) << e.message();
    }
    // sys_errno returns the first non-zero errno on the way down, which here is the innermost
    // link's.
    EXPECT_EQ(wrapped.sys_errno(), c.code);
    EXPECT_EQ(wrapped.message(), "load settings: reading");
  }

  // Sentinels are ordinary errors too: identity matches, texts are Go's.
  EXPECT_TRUE(Is(Error::Wrapf("lookup", ErrNotExist), ErrNotExist));
  // ErrNotExist carries no errno, so ErrPermission's errno rule cannot match it, and the two are
  // different objects.
  EXPECT_FALSE(Is(ErrNotExist, ErrPermission));
  EXPECT_EQ(ErrNotExist.message(), "file does not exist");
  EXPECT_EQ(ErrExist.message(), "file already exists");
  EXPECT_EQ(ErrPermission.message(), "permission denied");
  EXPECT_EQ(ErrNotExist.sys_errno(), 0);
  // A plain error with no errno matches no errno sentinel.
  EXPECT_FALSE(Is(Error::New("no such file or directory"), ErrNotExist));
}

TEST(ResultTest, ValueOrError) {
  Result<int> good(42);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value, 42);

  // The implicit Error constructor leaves value default-initialised, which for a string is empty.
  Result<std::string> bad(Error::FromErrno(ENOENT, "open", "/x"));
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.err, ErrNotExist));
  EXPECT_EQ(bad.value, "");

  // Like Go's (T, error): a value may travel with an error.
  Result<int> both(7, Error::New("partial"));
  EXPECT_FALSE(both.ok());
  EXPECT_EQ(both.value, 7);
}

}  // namespace
}  // namespace larkspindle::base
