/*
 * Exercises SharedLibrary against the C library: strlen resolved through it must be callable, and
 * a missing library or symbol must give an error whose message names it.
 */
#include "internal/base/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace larkspindle::base {
namespace {

TEST(SharedLibrary, ResolvesAFunctionOfAnOpenedLibrary) {
  auto lib = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(lib.ok()) << lib.err.message();
  // decltype(&::strlen) gives the exact function pointer type, from which Resolve deduces Fn.
  decltype(&::strlen) len = nullptr;
  ASSERT_FALSE(lib.value.Resolve("strlen", len));
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(len("lark"), 4u);
}

TEST(SharedLibrary, FailuresNameWhatIsMissing) {
  auto missing = SharedLibrary::Open("liblarkspindle-no-such-library.so.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err.message().find("liblarkspindle-no-such-library.so.1"), std::string::npos);

  auto lib = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(lib.ok());
  decltype(&::strlen) fn = nullptr;
  Error err = lib.value.Resolve("larkspindle_no_such_function", fn);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("larkspindle_no_such_function"), std::string::npos);
  // A failed Resolve leaves the pointer as it was.
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace larkspindle::base
