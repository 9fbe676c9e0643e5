/*
 * Table-driven tests that hold the text helpers to Go's strings, strconv and utf8 behaviour:
 * Unicode-aware trimming and splitting, ASCII and Unicode case mapping, prefix and cutset
 * trimming, repair of invalid UTF-8, compile-time joining, Go quoting, and integer parsing with
 * Go's exact error messages. Failing cases print their input through Quote, so invalid bytes and
 * control characters show as escapes rather than as raw bytes.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace larkspindle::base {
namespace {

// Each case runs through TrimSpace, TrimSpaceView and IsBlank, so the owning and the viewing trim
// must agree, and IsBlank must be true exactly when the trimmed result is empty. The cases pin
// down that only well-formed white-space sequences are trimmed: a truncated sequence or a lone
// continuation byte counts as ordinary text and stops the trim.
TEST(TextTest, TrimSpaceUnicode) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  abc  ", "abc"},
      {"\xC2\xA0x\xC2\x85", "x"},                      // NBSP, NEL
      {"\xE3\x80\x80全角\xE3\x80\x80", "全角"},         // ideographic space
      {"\xE2\x80\x83" "a b\xE2\x80\xA8\xE2\x80\xA9", "a b"},  // em space, U+2028/2029
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},             // zero-width space is not white space
      {" \xFF ", "\xFF"},                               // invalid byte is kept, spaces around go
      {"\xC2", "\xC2"},                                 // truncated sequence is not white space
      {" a\xC2", "a\xC2"},
      {"\xA0", "\xA0"},  // a lone continuation byte, not NBSP
      // ASCII and Unicode white space mixed at both ends.
      {" \xC2\xA0\t x y\xE3\x80\x80 \r\xC2\x85", "x y"},
      {"\x1c x\x7f", "\x1c x\x7f"},  // file separator and DEL are not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(TrimSpaceView(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << Quote(c.in);
  }
}

TEST(TextTest, FieldsAndSplit) {
  using V = std::vector<std::string>;
  // Runs of several separators collapse into one, and leading or trailing white space yields no
  // empty fields.
  EXPECT_EQ(Fields("  a b\t\tc\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields(""), V{});
  // Input made only of white space, including a multi-byte space, gives no fields at all, unlike
  // Split.
  EXPECT_EQ(Fields(" \xE3\x80\x80 "), V{});
  // A multi-byte space separates fields, while an invalid byte stays inside its field.
  EXPECT_EQ(Fields("x\xC2\xA0y\xFFz"), (V{"x", "y\xFFz"}));

  // Split of an empty string still yields one empty element, as Go does, while Fields of an empty
  // string yields none.
  EXPECT_EQ(Split("", ","), V{""});
  // Adjacent and trailing separators each produce an empty element: four commas give five parts.
  EXPECT_EQ(Split("a,b,,c,", ","), (V{"a", "b", "", "c", ""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split("abc", ","), V{"abc"});
  // An empty separator splits per UTF-8 sequence, so the two-byte sequence stays one element.
  EXPECT_EQ(Split("a\xC3\xA9", ""), (V{"a", "\xC3\xA9"}));
  EXPECT_EQ(Join({"a", "", "b"}, "/"), "a//b");
  // Joining no parts gives the empty string, not a lone separator.
  EXPECT_EQ(Join({}, "/"), "");
}

TEST(TextTest, CaseMapping) {
  // The ASCII mappers leave multi-byte letters alone, so only the ASCII letters change case.
  EXPECT_EQ(ToLowerAscii("HeLLo-ÄÖ"), "hello-ÄÖ");
  EXPECT_EQ(ToUpperAscii("hello-äö"), "HELLO-äö");
  // One string covers Latin, Greek, Cyrillic and fullwidth capitals; the already lowercase word at
  // the end must pass through unchanged.
  EXPECT_EQ(ToLowerUnicode("ÄÖÜ ÀÉ ΣΑΣ ДОМ Ё ĀŁ Ｚ Straße"), "äöü àé σασ дом ё āł ｚ straße");
  EXPECT_EQ(ToLowerUnicode("A\xFF"), "a\xFF");  // invalid bytes pass through
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  // EqualFold also folds the non-ASCII letters that ToLowerUnicode maps.
  EXPECT_TRUE(EqualFold("Ärger", "äRGER"));
  // A prefix match is not enough; the extra trailing letter makes the fold fail.
  EXPECT_FALSE(EqualFold("name", "names"));
  EXPECT_FALSE(EqualFold("k", "x"));
}

TEST(TextTest, PrefixSuffixTrim) {
  // An empty prefix matches any string.
  EXPECT_TRUE(HasPrefix("abc", ""));
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_FALSE(HasPrefix("ab", "abc"));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_FALSE(HasSuffix("c", "bc"));
  EXPECT_TRUE(Contains("hello", "ll"));
  EXPECT_EQ(TrimPrefix("https://x", "https://"), "x");
  EXPECT_EQ(TrimPrefix("x", "https://"), "x");
  EXPECT_EQ(TrimSuffix("a.json", ".json"), "a");
  // TrimRight removes every trailing slash, not just one, and stops at the first byte outside the
  // cutset, so the slashes of the scheme stay.
  EXPECT_EQ(TrimRight("http://h///", "/"), "http://h");
  // When every byte is in the cutset, the result is empty.
  EXPECT_EQ(TrimRight("///", "/"), "");
  EXPECT_EQ(TrimLeft("xxaxx", "x"), "axx");
  EXPECT_EQ(Trim("[::1]", "[]"), "::1");
  // An empty cutset trims nothing.
  EXPECT_EQ(Trim("abc", ""), "abc");
  // Multi-byte cutsets cut whole runes, never half of one.
  EXPECT_EQ(Trim("——a——", "—"), "a");
  // A cutset byte that is only the tail of a multi-byte sequence in the text does not cut into
  // that sequence.
  EXPECT_EQ(TrimRight("a\xC3\xA9", "\xA9"), "a\xC3\xA9");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "/"), "a/b/c");
  // Matches are found left to right without overlap: the first two a's become b and the third is
  // left as it is.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  // An empty pattern inserts the replacement before each rune and once at the end, so two runes
  // get three insertions.
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
}

TEST(TextTest, ToValidUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Overlong forms, surrogates and values past the Unicode maximum are all rejected byte by byte,
  // so each offending byte gets its own replacement character, for example three bad bytes give
  // three U+FFFD.
  const Case cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                             // truncated
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong, byte by byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.want) << Quote(c.in);
    // ValidUtf8 must be true exactly when the repair leaves the input unchanged.
    EXPECT_EQ(ValidUtf8(c.in), c.in == c.want) << Quote(c.in);
  }
}

// A plain constexpr character array, spelled the way the header's example spells its port, is
// passed to kJoined next to a string literal.
inline constexpr char kJoinedPort[] = "8787";
TEST(TextTest, JoinedAtCompileTime) {
  static constexpr std::string_view listen = kJoined<"127.0.0.1:", kJoinedPort>;
  // The static_assert proves that the join is finished during compilation.
  static_assert(listen == "127.0.0.1:8787");
  // EXPECT_STREQ reads up to the terminator, so it would fail if the null byte after the last part
  // were missing.
  EXPECT_STREQ(listen.data(), "127.0.0.1:8787");  // null-terminated
  // With no parts, the size fold falls back to its 0 seed and the view is empty.
  static_assert(kJoined<>.empty());
}

TEST(TextTest, QuoteLikeGo) {
  EXPECT_EQ(Quote("12a"), "\"12a\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("中\xFF"), "\"中\\xff\"");
  EXPECT_EQ(Quote("\xC2\xA0\xE2\x80\xA8"), "\"\\u00a0\\u2028\"");
}

// On failure ParseInt still returns a value: the bound of the requested width for out-of-range
// input and 0 for bad syntax. The table checks the value together with the message.
TEST(TextTest, ParseIntLikeStrconv) {
  struct Case {
    std::string in;
    int bits;
    int64_t want;
    std::string err;  // "" for success
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {"0", 64, 0, ""},
      {"42", 64, 42, ""},
      {"+42", 64, 42, ""},
      {"-42", 64, -42, ""},
      {"007", 64, 7, ""},
      {"9223372036854775807", 64, kMax, ""},
      {"-9223372036854775808", 64, kMin, ""},
      {"9223372036854775808", 64, kMax, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 64, kMin, "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", 64, kMax,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"127", 8, 127, ""},
      {"128", 8, 127, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-128", 8, -128, ""},
      {"-129", 8, -128, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"2147483648", 32, 2147483647, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"", 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"+-1", 64, 0, "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {" 1", 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1 ", 64, 0, "strconv.ParseInt: parsing \"1 \": invalid syntax"},
      {"1_000", 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"0x10", 64, 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"1.5", 64, 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"１", 64, 0, "strconv.ParseInt: parsing \"１\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.bits);
    EXPECT_EQ(r.err.message(), c.err) << c.in;
    // The value is compared even in failing cases, so clamping to kMax or kMin is part of the
    // contract.
    EXPECT_EQ(r.value, c.want) << c.in;
  }
}

// Atoi differs from ParseInt only in its error prefix; ParseUint applies the same range and
// clamping rules with unsigned bounds.
TEST(TextTest, AtoiAndParseUint) {
  EXPECT_EQ(Atoi("8787").value, 8787);
  EXPECT_TRUE(Atoi("-5").ok());
  EXPECT_EQ(Atoi("12a").err.message(), "strconv.Atoi: parsing \"12a\": invalid syntax");
  EXPECT_EQ(Atoi("99999999999999999999").err.message(),
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
  // The input is quoted inside the message, so its own quotes come back escaped.
  EXPECT_EQ(Atoi("\"x\"").err.message(), "strconv.Atoi: parsing \"\\\"x\\\"\": invalid syntax");

  EXPECT_EQ(ParseUint("18446744073709551615").value, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616").err.message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("65535", 16).value, 65535u);
  EXPECT_EQ(ParseUint("65536", 16).err.message(), "strconv.ParseUint: parsing \"65536\": value out of range");
  // Out of range at 16 bits, the value is clamped to 65535, the largest 16-bit value.
  EXPECT_EQ(ParseUint("65536", 16).value, 65535u);
  // ParseUint takes no sign at all.
  EXPECT_EQ(ParseUint("+1").err.message(), "strconv.ParseUint: parsing \"+1\": invalid syntax");
  EXPECT_EQ(ParseUint("-1").err.message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  // A bit size above 64 is reported as an error of its own, not as a syntax or range error.
  EXPECT_EQ(ParseInt("1", 65).err.message(), "strconv.ParseInt: parsing \"1\": invalid bit size 65");
}

}  // namespace
}  // namespace larkspindle::base
