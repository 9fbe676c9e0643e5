/*
 * Checks that one-shot, piecewise and file hashing agree on fixed digests and on binary data, and
 * that a finished hasher ignores further use. Also covers both base64 alphabets with round-trips
 * and decoder error offsets, RandomBytes lengths and spread, HexEncode, and ConstantTimeEquals.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace larkspindle::base {
namespace {

struct HashCase {
  std::string input;
  const char* hex;
};

// FIPS 180-2 / NIST CSRC examples.
std::vector<HashCase> Sha256Vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256Test, KnownVectorsOneShotIncrementalAndFile) {
  larkspindle::testing::TempDir dir;
  for (const auto& c : Sha256Vectors()) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(Sha256Hex(c.input), c.hex);

    // Pieces of uneven sizes, crossing any internal block boundary.
    Sha256 h;
    std::size_t off = 0;
    // Piece sizes grow 1, 4, 13, 40, 121, ..., so cuts fall at uneven offsets; the last piece is
    // trimmed to what remains.
    for (std::size_t step = 1; off < c.input.size(); step = step * 3 + 1) {
      const std::size_t n = std::min(step, c.input.size() - off);
      h.Update(std::string_view(c.input).substr(off, n));
      off += n;
    }
    EXPECT_EQ(h.FinishHex(), c.hex);

    // The million-byte input is larger than the file reader's buffer.
    auto file = Sha256FileHex(dir.WriteFile("in.bin", c.input));
    ASSERT_TRUE(file.ok()) << file.err.message();
    EXPECT_EQ(file.value, c.hex);
  }
}

TEST(Sha256Test, BinaryInputAndEverySplitPointAgree) {
  static constexpr char kRaw[] = "\0\x01\xff payload with a NUL \0 inside";
  // sizeof - 1 drops only the literal's closing NUL; the embedded NULs stay in the data.
  const std::string data(kRaw, sizeof kRaw - 1);
  const std::string want = Sha256Hex(data);
  EXPECT_EQ(want.size(), 64u);
  EXPECT_NE(want, Sha256Hex(data.substr(0, 3)));  // the NUL bytes count
  // Cuts run from 0 to the full size, so an empty first or second piece is covered too.
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    Sha256 h;
    h.Update(std::string_view(data).substr(0, cut));
    h.Update(std::string_view(data).substr(cut));
    EXPECT_EQ(h.FinishHex(), want) << cut;
  }
}

TEST(Sha256Test, FinishedHasherIgnoresFurtherUse) {
  Sha256 h;
  h.Update("abc");
  EXPECT_EQ(h.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.Update("more");
  EXPECT_EQ(h.FinishHex(), "");
}

TEST(Sha256Test, FileErrorsAreReadFileErrors) {
  larkspindle::testing::TempDir dir;
  const std::string missing = dir.Join("nope");
  auto r = Sha256FileHex(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(r.err, ErrNotExist));

  // Opening a directory read-only succeeds; the error comes from the read.
  auto d = Sha256FileHex(dir.path());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.err.message(), "read " + dir.path() + ": is a directory");
}

TEST(Base64Test, Rfc4648VectorsStdAndUrl) {
  struct Case {
    std::string raw, std, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ only in the last two characters.
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xef\xff", "++//", "--__"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.raw), c.std);
    EXPECT_EQ(Base64UrlEncode(c.raw), c.url);
    auto back = Base64UrlDecode(c.url);
    ASSERT_TRUE(back.ok()) << c.url << ": " << back.err.message();
    EXPECT_EQ(back.value, c.raw);
  }
}

TEST(Base64Test, UrlRoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 0 through 12 one by one, then 73, 134, 195 and 256, each taken from the end so high
  // bytes appear. Unpadded length is (4n+2)/3; for example, n=2 gives 3.
  for (std::size_t n = 0; n <= all.size(); n += (n < 12 ? 1 : 61)) {
    const std::string raw = all.substr(all.size() - n);
    const std::string enc = Base64UrlEncode(raw);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos) << enc;
    EXPECT_EQ(enc.size(), (n * 4 + 2) / 3);
    auto dec = Base64UrlDecode(enc);
    ASSERT_TRUE(dec.ok()) << dec.err.message();
    EXPECT_EQ(dec.value, raw);
  }
}

TEST(Base64Test, UrlDecodeRejectsWhatGoRejects) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The expected offset is the first character outside the URL alphabet, or the lone trailing
  // character's position.
  const Case cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},  // padding is not part of the raw encoding
      {"Zm9v+w", "illegal base64 data at input byte 4"},  // standard alphabet
      {"Zm9v/w", "illegal base64 data at input byte 4"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Z", "illegal base64 data at input byte 0"},  // a lone character holds no byte
      {"Zm9vY", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = Base64UrlDecode(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.err.message(), c.error) << c.text;
  }
  // Line breaks are skipped, as in Go.
  auto wrapped = Base64UrlDecode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped.value, "foobar");
}

TEST(RandomBytesTest, LengthsAndNoRepeats) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{4096}}) {
    auto r = RandomBytes(n);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.size(), n);
  }
  // A 32-byte token in base64url is 43 characters with no padding.
  EXPECT_EQ(Base64UrlEncode(RandomBytes(32).value).size(), 43u);

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandomBytes(16).value);
  EXPECT_EQ(seen.size(), 100u);
  // Not a constant fill: 4096 random bytes use many distinct values.
  const std::string big = RandomBytes(4096).value;
  // Of the 256 possible byte values, more than 200 must appear.
  EXPECT_GT(std::set<char>(big.begin(), big.end()).size(), 200u);
}

TEST(HexEncodeTest, LowercasePairsPerByte) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
  EXPECT_EQ(HexEncode("AZ"), "415a");
}

TEST(ConstantTimeEqualsTest, ComparesContentAndLength) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", std::string("token\0", 6), false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"prefix", "prefix-and-more", false},
      {"", "x", false},
  };
  // Each pair is checked both ways round; embedded NULs count as content and any length difference
  // means unequal.
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(ConstantTimeEquals(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace larkspindle::base
