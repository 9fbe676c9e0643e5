/*
 * Go-style helpers over UTF-8 byte strings: rune decoding and encoding, whitespace and cutset
 * trimming, splitting, case folding, quoting, and base-10 integer parsing with strconv-style error
 * texts. DecodeRune is the common step: every rune-aware helper walks its input with it and gets
 * U+FFFD with length 1 for each invalid byte. Trim, TrimLeft and TrimRight first turn the cutset
 * into runes with Runes, then cut from each end with TrimLeftLen and TrimRightEnd. ParseInt,
 * ParseUint and Atoi share ParseIntImpl and ParseUintImpl, whose messages quote the input with
 * Quote.
 */
#include "internal/base/text.h"

#include <limits>

namespace larkspindle::base {

namespace {

// The rune DecodeRune reports for an invalid byte; a real encoded U+FFFD in the input decodes with
// length 3, not 1, which is how callers tell the two apart.
constexpr char32_t kRuneError = 0xFFFD;

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Lower-case form of the letters we map: ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic and the full-width Latin letters.
char32_t ToLowerRune(char32_t r) {
  // Example: 'A' (0x41) becomes 0x61; any other ASCII byte is returned unchanged.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // This block lowers by adding 32, except 0xD7, which is left alone.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    // Two capitals outside the even/odd pairing below get their results before the ranges are
    // tried.
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    // In these runs capitals sit on even code points with the small letter right after: 0x100
    // becomes 0x101, and 0x101 stays.
    if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return (r % 2 == 0) ? r + 1 : r;
    // Here the pairing is shifted by one, capitals on odd code points: 0x139 becomes 0x13A.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    return r;
  }
  // Adds 32 across the run except at 0x3A2: 0x391 becomes 0x3B1.
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  // Only the listed code points in this range change; the ones between them return unchanged.
  if (r >= 0x386 && r <= 0x38F) {
    switch (r) {
      case 0x386: return 0x3AC;
      case 0x388: return 0x3AD;
      case 0x389: return 0x3AE;
      case 0x38A: return 0x3AF;
      case 0x38C: return 0x3CC;
      case 0x38E: return 0x3CD;
      case 0x38F: return 0x3CE;
      default: return r;
    }
  }
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  // These capitals sit 80 below their small forms: 0x401 becomes 0x451. The 0x410..0x42F run is
  // handled first and does not overlap.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  // Full-width capitals shift by 32: 0xFF21 becomes 0xFF41.
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

// Go's unicode.IsPrint, close enough for quoting: control characters,
// non-ASCII spaces, format characters, surrogates, private use and
// non-characters are not printable.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  // IsSpaceRune catches the spaces above 0xA0, none of which count as printable.
  if (IsSpaceRune(r)) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches any code point whose low 16 bits are FFFE or FFFF, in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Everything from 0xF0000 up, including values past 0x10FFFF, is refused here.
  if (r >= 0xF0000) return false;
  return r <= 0x10FFFF;
}

// Decodes the whole string into runes, each invalid byte adding one U+FFFD; used to turn a cutset
// into a list of runes.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += DecodeRune(s, i, &r);
    out.push_back(r);
  }
  return out;
}

bool InCutset(char32_t r, const std::vector<char32_t>& cutset) {
  for (char32_t c : cutset) {
    if (c == r) return true;
  }
  return false;
}

// Returns how many leading bytes to cut, taking whole runes while each is in the cutset.
size_t TrimLeftLen(std::string_view s, const std::vector<char32_t>& cutset) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // An invalid byte decodes as U+FFFD but is only cut when the cutset holds
    // that byte's own U+FFFD, as in Go.
    if (!InCutset(r, cutset)) break;
    i += n;
  }
  return i;
}

// Returns the length left after cutting runes from the end. Each step looks back at most 4 bytes
// for the lead byte of the last rune and decodes from there; if that rune does not end exactly at
// end, the last byte alone is taken as an invalid rune. Example: "xé" ends in C3 A9, so start
// lands on C3 and r is 0xE9; "x" followed by a lone A9 backs up to x, decodes one byte, and the A9
// is taken as U+FFFD.
size_t TrimRightEnd(std::string_view s, const std::vector<char32_t>& cutset) {
  size_t end = s.size();
  while (end > 0) {
    // Find the start of the last rune.
    size_t start = end - 1;
    size_t limit = end >= 4 ? end - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    char32_t r;
    // Decoding within s.substr(0, end) keeps a sequence from reading past the current end.
    size_t n = DecodeRune(s.substr(0, end), start, &r);
    if (start + n != end) {
      start = end - 1;
      r = kRuneError;
    }
    if (!InCutset(r, cutset)) break;
    end = start;
  }
  return end;
}

// Builds the shared start of strconv errors: fn strconv.Atoi and s x give strconv.Atoi: parsing
// "x".
std::string QuotePrefix(std::string_view fn, std::string_view s) {
  std::string out(fn);
  out += ": parsing ";
  out += Quote(s);
  return out;
}

Error SyntaxError(std::string_view fn, std::string_view s) {
  return Error::New(QuotePrefix(fn, s) + ": invalid syntax");
}

Error RangeError(std::string_view fn, std::string_view s) {
  return Error::New(QuotePrefix(fn, s) + ": value out of range");
}

// Go's strconv.ParseUint for base 10; value is the clamped maximum on overflow.
Result<uint64_t> ParseUintImpl(std::string_view fn, std::string_view s, std::string_view whole, int bits) {
  // whole is the text named in messages, so ParseInt can report the input with its sign while s
  // holds only the digits; an empty s is a syntax error with value 0.
  if (s.empty()) return Result<uint64_t>(0, SyntaxError(fn, whole));
  // bits is 1..64 here; for 64 the shift would overflow, hence the separate maximum. bits 8 gives
  // 255.
  const uint64_t max_val = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // Any n at or above cutoff would overflow when multiplied by 10, so the check comes before n *=
  // 10.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    // A sign is not a digit here; ParseIntImpl strips one before calling.
    if (c < '0' || c > '9') return Result<uint64_t>(0, SyntaxError(fn, whole));
    if (n >= cutoff) return Result<uint64_t>(max_val, RangeError(fn, whole));
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    // n1 < n catches wrap-around on the addition and n1 > max_val the bit-size limit. With bits 8,
    // "256" reaches n 250, n1 256 > 255, and returns 255 with a range error.
    if (n1 < n || n1 > max_val) return Result<uint64_t>(max_val, RangeError(fn, whole));
    n = n1;
  }
  return Result<uint64_t>(n);
}

Result<int64_t> ParseIntImpl(std::string_view fn, std::string_view s, int bits) {
  // A bit size of 0 means 64.
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) {
    return Result<int64_t>(0, Error::New(QuotePrefix(fn, s) + ": invalid bit size " + std::to_string(bits)));
  }
  if (s.empty()) return Result<int64_t>(0, SyntaxError(fn, s));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The digits are always parsed as 64-bit unsigned; the signed limits for bits are applied below.
  auto un = ParseUintImpl(fn, digits, s, 64);
  // A syntax error comes back with value 0; a range error with the maximum.
  if (un.err && un.value == 0) return Result<int64_t>(0, un.err);
  // For bits 8: cutoff 128, max 127, min -128. "-128" gives un.value 128 == cutoff and returns
  // min; "128" returns 127 with a range error; "-129" returns -128 with a range error.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  const int64_t max = static_cast<int64_t>(cutoff - 1);
  const int64_t min = -max - 1;
  if (!neg && un.value >= cutoff) return Result<int64_t>(max, RangeError(fn, s));
  if (neg && un.value > cutoff) return Result<int64_t>(min, RangeError(fn, s));
  // Negating cutoff itself would overflow for 64 bits, so that value returns min directly.
  if (neg) return Result<int64_t>(un.value == cutoff ? min : -static_cast<int64_t>(un.value));
  return Result<int64_t>(static_cast<int64_t>(un.value));
}

}  // namespace

// Decodes one rune at pos and returns its length in bytes. Past the end it gives U+FFFD and 0; an
// invalid or truncated sequence gives U+FFFD and 1, so for any pos inside s the length is at least
// 1 and callers always move forward.
size_t DecodeRune(std::string_view s, size_t pos, char32_t* rune) {
  if (pos >= s.size()) {
    *rune = kRuneError;
    return 0;
  }
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const size_t avail = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *rune = c0;
    return 1;
  }
  size_t need;
  // lo and hi bound only the second byte; they narrow for E0, ED, F0 and F4 to refuse overlong
  // forms, surrogates and values above 0x10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 could only start overlong two-byte forms, so they fall to the invalid branch, as do
  // lone continuation bytes and F5 up.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    *rune = kRuneError;
    return 1;
  }
  if (avail < need) {
    // A truncated sequence is still one invalid byte.
    *rune = kRuneError;
    return 1;
  }
  const unsigned char c1 = b(1);
  if (c1 < lo || c1 > hi) {
    *rune = kRuneError;
    return 1;
  }
  // Example: C3 A9 gives r 0x03 from the lead byte, then (0x03 << 6) | 0x29 = 0xE9.
  r = (r << 6) | (c1 & 0x3F);
  for (size_t i = 2; i < need; i++) {
    const unsigned char c = b(i);
    // Later continuation bytes need only the plain 0x80..0xBF range.
    if (c < 0x80 || c > 0xBF) {
      *rune = kRuneError;
      return 1;
    }
    r = (r << 6) | (c & 0x3F);
  }
  *rune = r;
  return need;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past 0x10FFFF have no UTF-8 form and are written as U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // A real U+FFFD decodes with length 3 and counts as valid; only the one-byte invalid case
    // fails.
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

// An invalid byte decodes as U+FFFD, which is not in the list, so it never counts as space.
bool IsSpaceRune(char32_t r) {
  if (r < 0x80) return IsAsciiSpace(static_cast<unsigned char>(r));
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into s, so the result is valid only as long as the storage behind s.
std::string_view TrimSpaceView(std::string_view s) {
  // An ASCII byte is a rune of its own: only the ends that are not ASCII
  // are decoded.
  size_t start = 0;
  while (start < s.size()) {
    const auto c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      ++start;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, start, &r);
    if (!IsSpaceRune(r) || (r == kRuneError && n == 1)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      --end;
      continue;
    }
    // Steps back over at most three continuation bytes, never before start, to find the lead byte
    // of the last rune.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) b--;
    char32_t r;
    size_t n = DecodeRune(s.substr(0, end), b, &r);
    // If the decoded rune does not end exactly at end, the tail is invalid and trimming stops
    // there.
    if (b + n != end || !IsSpaceRune(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

// True for an empty string and for one made only of whitespace.
bool IsBlank(std::string_view s) { return TrimSpaceView(s).empty(); }

// Returns the first value that is not blank, already trimmed, or an empty string when all are
// blank.
std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = TrimSpaceView(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Only A..Z change; every byte of a multi-byte rune is 0x80 or above and passes through.
std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Letters outside ToLowerRune's table keep their case, and a lowered rune may take a different
// number of bytes, so the reserve is only a size hint.
std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (r == kRuneError && n == 1) {
      out += s[i];  // invalid bytes pass through unchanged
    } else {
      AppendRune(out, ToLowerRune(r));
    }
    i += n;
  }
  return out;
}

// Compares rune by rune, so the strings may differ in byte length when folded letters encode to
// different lengths; both must run out together. EqualFold("Go", "GO") is true, EqualFold("Go",
// "Gopher") is false.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    size_t na = DecodeRune(a, i, &ra);
    size_t nb = DecodeRune(b, j, &rb);
    if (ra != rb && ToLowerRune(ra) != ToLowerRune(rb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

// substr clamps a prefix longer than s, and the comparison then fails.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string TrimPrefix(std::string_view s, std::string_view prefix) {
  if (HasPrefix(s, prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  if (HasSuffix(s, suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

// An empty string or cutset returns s unchanged without decoding anything.
std::string TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return std::string(s);
  return std::string(s.substr(0, TrimRightEnd(s, Runes(cutset))));
}

std::string TrimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return std::string(s);
  return std::string(s.substr(TrimLeftLen(s, Runes(cutset))));
}

std::string Trim(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return std::string(s);
  const auto runes = Runes(cutset);
  s = s.substr(TrimLeftLen(s, runes));
  // The right trim works on the already left-trimmed view, so a string made only of cutset runes
  // ends up empty.
  return std::string(s.substr(0, TrimRightEnd(s, runes)));
}

// Split("a,,b", ",") gives a, an empty string and b; an empty s gives one empty string with a
// separator but no parts at all without one.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Go splits into UTF-8 sequences; an invalid byte stands alone.
    for (size_t i = 0; i < s.size();) {
      char32_t r;
      size_t n = DecodeRune(s, i, &r);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    // Skipping the whole separator means matches never overlap: splitting "aaa" on "aa" gives an
    // empty string and a.
    start = pos + sep.size();
  }
  return out;
}

// Splits at runs of whitespace and drops empty fields: "  a b " gives a and b. An invalid byte is
// never space, so it joins a field.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t field_start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    const bool space = IsSpaceRune(r) && !(r == kRuneError && n == 1);
    if (space) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += n;
  }
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // ReplaceAll("ab", "", "-") gives "-a-b-", and an empty s gives just to; otherwise matches are
  // taken left to right without overlap, so "aa" to "b" in "aaa" gives "ba".
  if (from.empty()) {
    // Go inserts to before every rune and at the end.
    for (size_t i = 0; i < s.size();) {
      char32_t r;
      size_t n = DecodeRune(s, i, &r);
      out += to;
      out += s.substr(i, n);
      i += n;
    }
    out += to;
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out += s.substr(start, pos - start);
    out += to;
    start = pos + from.size();
  }
  out += s.substr(start);
  return out;
}

// Each invalid byte becomes its own U+FFFD, so two bad bytes in a row give two replacement
// characters.
std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (r == kRuneError && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out += s.substr(i, n);
    }
    i += n;
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (r == kRuneError && n == 1) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    i += n;
    // Quotes and backslashes are escaped before the printable test, which would otherwise copy
    // them as they are.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += kHex[(r >> 4) & 15];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

// Errors name strconv.ParseInt and the full input, e.g. ParseInt("x", 64) fails with
// strconv.ParseInt: parsing "x": invalid syntax.
Result<int64_t> ParseInt(std::string_view s, int bits) { return ParseIntImpl("strconv.ParseInt", s, bits); }

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  // ParseUintImpl builds its limit from bits, so the size is checked here before calling it.
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) {
    return Result<uint64_t>(
        0, Error::New(QuotePrefix("strconv.ParseUint", s) + ": invalid bit size " + std::to_string(bits)));
  }
  return ParseUintImpl("strconv.ParseUint", s, s, bits);
}

// Same as ParseInt with 64 bits, but messages name strconv.Atoi.
Result<int64_t> Atoi(std::string_view s) { return ParseIntImpl("strconv.Atoi", s, 64); }

}  // namespace larkspindle::base
