#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::base {

// Go's strings.TrimSpace: removes leading and trailing Unicode white space
// (ASCII \t \n \v \f \r and space, U+0085, U+00A0 and the other Unicode
// White_Space code points) from UTF-8 text.
std::string TrimSpace(std::string_view s);
std::string_view TrimSpaceView(std::string_view s);
bool IsBlank(std::string_view s);
// The first value not blank after trimming, trimmed; "" when none.
std::string FirstNonBlank(std::initializer_list<std::string_view> values);

// ASCII-only case mapping, like Go's strings.ToLower on ASCII text; bytes
// >= 0x80 are left alone. ToLowerUnicode maps the common Unicode letters too.
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
std::string ToLowerUnicode(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
std::string TrimPrefix(std::string_view s, std::string_view prefix);
std::string TrimSuffix(std::string_view s, std::string_view suffix);
// Removes every trailing occurrence of any byte in cutset (Go's TrimRight).
std::string TrimRight(std::string_view s, std::string_view cutset);
std::string TrimLeft(std::string_view s, std::string_view cutset);
std::string Trim(std::string_view s, std::string_view cutset);
// Go's strings.Split: Split("", ",") is {""}; an empty separator splits into
// UTF-8 sequences (an invalid byte on its own).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.Fields: splits around runs of Unicode white space.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Replaces each invalid UTF-8 byte sequence with U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Go's strconv.ParseInt(s, 10, bits): optional sign, decimal digits, no
// blanks; errors read `strconv.ParseInt: parsing "<s>": invalid syntax` or
// `... value out of range`. Atoi uses the "strconv.Atoi" prefix.
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
Result<int64_t> Atoi(std::string_view s);

// Go's strconv.Quote: a double-quoted literal with Go escapes (\n, \t,
// \x.. for invalid UTF-8 and control bytes, \u.... for other non-printable
// runes); printable Unicode is kept as it is.
std::string Quote(std::string_view s);

// Go's utf8.DecodeRuneInString on s[pos:]: stores the rune and returns its
// length; an invalid or truncated sequence gives U+FFFD and length 1, the end
// of s gives U+FFFD and 0.
size_t DecodeRune(std::string_view s, size_t pos, char32_t* rune);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values beyond U+10FFFF).
void AppendRune(std::string& out, char32_t r);
bool ValidUtf8(std::string_view s);
// Go's unicode.IsSpace.
bool IsSpaceRune(char32_t r);
// Go's strings.EqualFold for ASCII and the letters ToLowerUnicode maps.
bool EqualFold(std::string_view a, std::string_view b);

// Text made at compile time from constant parts, so that a constant built
// from others (a listen address from its port) spells each part once:
//   inline constexpr char kPort[] = "8787";
//   inline constexpr std::string_view kListen = base::kJoined<"127.0.0.1:", kPort>;
// The view is null-terminated.
template <size_t N>
struct ConstantText {
  char chars[N]{};
  constexpr ConstantText(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit on purpose
};

namespace text_detail {
template <ConstantText... Parts>
struct Joined {
  static constexpr size_t kSize = ((sizeof(Parts.chars) - 1) + ... + 0);
  static constexpr std::array<char, kSize + 1> kChars = [] {
    std::array<char, kSize + 1> out{};
    size_t at = 0;
    ((std::copy_n(Parts.chars, sizeof(Parts.chars) - 1, out.begin() + at), at += sizeof(Parts.chars) - 1), ...);
    return out;
  }();
};
}  // namespace text_detail

template <ConstantText... Parts>
inline constexpr std::string_view kJoined{text_detail::Joined<Parts...>::kChars.data(),
                                          text_detail::Joined<Parts...>::kSize};

}  // namespace larkspindle::base
