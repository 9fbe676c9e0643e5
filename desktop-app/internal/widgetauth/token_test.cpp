/*
 * Table tests pin ValidateToken to the one canonical unpadded URL-safe base64 spelling of 32
 * bytes. They also check that GenerateToken's output passes that check and does not repeat over 64
 * draws.
 */
#include "desktop-app/internal/widgetauth/token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop-app/internal/widgetauth/errors.h"

namespace larkspindle::widgetauth {
namespace {

// 32 zero bytes, canonical: 42 'A' and a last 'A'.
const std::string kValid = std::string(42, 'A') + "Q";  // last sextet 0b010000: spare bits zero

// 43 characters carry 258 bits for 256, so the last character's two low bits are spare. 'B' and
// 'R' each set one and must fail, as must padding, '+', '/', blanks and wrong lengths.
TEST(ValidateToken, OnlyTheCanonicalFormOf32Bytes) {
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  } cases[] = {
      {"valid", kValid, true},
      {"valid with - and _", std::string(40, '-') + "_Ag", true},
      {"trailing line feed", kValid + "\n", false},
      {"trailing =", kValid + "=", false},
      {"42 characters", kValid.substr(1), false},
      {"44 characters", kValid + "A", false},
      {"spare bits set", std::string(42, 'A') + "B", false},
      {"spare bits set high", std::string(42, 'A') + "R", false},
      {"plus", "+" + kValid.substr(1), false},
      {"slash", "/" + kValid.substr(1), false},
      {"leading blank", " " + kValid.substr(1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateToken(c.token);
    // An Error with nothing in it tests false, so !err is true exactly when the token is accepted.
    EXPECT_EQ(!err, c.valid) << c.name;
    if (err) {
      // Every rejection, whatever its cause, must be the one ErrInvalidToken.
      EXPECT_TRUE(err == ErrInvalidToken) << c.name;
    }
  }
}

TEST(GenerateToken, GivesDistinctValidCredentials) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = GenerateToken();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token.value.size(), 43u);
    EXPECT_FALSE(ValidateToken(token.value)) << token.value;
    seen.insert(token.value);
  }
  // 64 entries in the set means no two draws matched.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace larkspindle::widgetauth
