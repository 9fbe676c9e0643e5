/*
 * Produces and reads JSON the way Go's encoding/json does, on top of nlohmann's Json value.
 * EncodeJson walks a value recursively, writing Go-style escapes, shortest float digits, base64
 * for binary data and optional indentation. ParseJson first runs Checker, which scans the text
 * like Go's scanner to produce Go's error wording and, when a string needs it, builds a rewritten
 * copy with replacement characters; only then does nlohmann parse the text. JsonObjectReader pulls
 * fields out of a parsed object into C++ variables using Go's key matching and null handling. It
 * keeps only the first error, and every read does nothing once an error is held, so callers can
 * chain reads and check once.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/base/text.h"

namespace larkspindle::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------- encoding

void EncodeString(std::string_view s, bool escape_html, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      i++;
      if (b >= 0x20 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'))) {
        out += static_cast<char>(b);
        continue;
      }
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      continue;
    }
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON but line terminators for JavaScript.
      out += "\\u202";
      out += kHex[r & 15];
    } else {
      out += s.substr(i, n);
    }
    i += n;
  }
  out += '"';
}

// Go's float encoding: shortest round-trip digits, plain notation for
// 1e-6 <= |f| < 1e21, otherwise exponent form with "e-7" rather than "e-07".
std::string FormatFloat(double f) {
  if (!std::isfinite(f)) return "null";  // Go refuses these; we never throw
  const double abs = std::fabs(f);
  // Zero always takes plain notation. Examples: 1e20 is written 100000000000000000000, 1e21 is
  // written 1e+21, and 1e-7 uses the exponent form.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  // With a format but no precision, to_chars writes the shortest digits that read back to the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    const size_t n = s.size();
    // Drops the leading zero of a two-digit negative exponent: "1e-07" has n = 5 with s[1] 'e',
    // s[2] '-' and s[3] '0', so the 7 moves into s[3], the last byte is removed and the result is
    // "1e-7". Positive exponents are left as written.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

// Writes padded standard base64 inside quotes: each full 3-byte group gives 4 characters; a
// leftover single byte gives 2 characters and ==, a leftover pair gives 3 characters and =.
// Example: 4 bytes encode to 8 characters, the last two being ==.
void EncodeBase64(const std::vector<std::uint8_t>& data, std::string& out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < data.size()) {
    uint32_t v = data[i] << 16;
    if (i + 1 < data.size()) v |= data[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// Starts a new line indented by indent * depth spaces; indent 2 at depth 3 gives 6 spaces.
void Newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

void EncodeValue(const Json& v, const JsonEncodeOptions& opt, int depth, std::string& out) {
  // Any indent of 0 or more turns on pretty output; 0 gives line breaks and ": " but no leading
  // spaces. With indent 2, {"a":[1]} comes out as five lines: {, then "a": [ after two spaces, 1
  // after four, ] after two, and }.
  const bool pretty = opt.indent >= 0;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += FormatFloat(v.get<double>());
      return;
    case Json::value_t::string:
      EncodeString(v.get_ref<const std::string&>(), opt.escape_html, out);
      return;
    case Json::value_t::binary:
      // Go writes a byte slice as standard base64.
      EncodeBase64(v.get_binary(), out);
      return;
    case Json::value_t::array: {
      // Empty containers stay [] and {} even in pretty mode, with no line breaks.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, opt.indent, depth + 1);
        EncodeValue(item, opt, depth + 1, out);
      }
      if (pretty) Newline(out, opt.indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // Members are written in the order the Json object iterates them; keys get the same escaping
      // as string values.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, opt.indent, depth + 1);
        EncodeString(it.key(), opt.escape_html, out);
        out += pretty ? ": " : ":";
        EncodeValue(it.value(), opt, depth + 1, out);
      }
      if (pretty) Newline(out, opt.indent, depth);
      out += '}';
      return;
    }
  }
  // Reached only for a type value that none of the cases names.
  out += "null";
}

// ---------------------------------------------------------------- checking

// Go's quoteChar for scanner errors.
std::string QuoteChar(unsigned char c) {
  // Quote characters get fixed forms. Any other byte is turned into the rune of the same value and
  // quoted with Quote, whose first and last characters are then replaced by single quotes.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);  // Go converts the byte to the rune of the same value
  const std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Builds Go scanner-style text such as: invalid character 'x' looking for beginning of value.
Error InvalidChar(unsigned char c, std::string_view context) {
  return Error::New("invalid character " + QuoteChar(c) + " " + std::string(context));
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Upper bound on open containers: trying to open one more while 10000 are open fails with
// "exceeded max depth".
constexpr size_t kMaxDepth = 10000;

// Checks text the way Go's scanner does and, when it is valid, returns a copy
// fit for nlohmann: invalid UTF-8 bytes and unpaired surrogate escapes become
// U+FFFD, as Go's decoder reads them.
class Checker {
 public:
  // Keeps only a view of text, so the text must outlive the Checker and any use of fixed().
  explicit Checker(std::string_view text) : s_(text) {}

  // Drives the scan as a loop over an explicit stack, so nesting is bounded by kMaxDepth rather
  // than by the call stack. In the stack, '{' means a key has just been read and a colon must
  // follow, and ':' means a member value is due or done and a comma or } must follow. Trace for
  // {"a":1}: Value pushes '{' and reads "a", the colon turns it into ':', 1 is read, } pops it,
  // and the empty stack ends the scan.
  Error Run() {
    // Stack of open containers: '{' expecting key, ':' expecting value in an
    // object, '[' in an array.
    std::vector<char> stack;
    SkipSpace();
    while (true) {
      // Expect a value.
      if (Error err = Value(stack)) return err;
      // After a value: close containers or go on to the next element.
      while (true) {
        if (stack.empty()) {
          SkipSpace();
          // With every container closed only whitespace may remain; "1 2" fails as invalid
          // character '2' after top-level value.
          if (pos_ < s_.size()) return InvalidChar(Byte(), "after top-level value");
          return {};
        }
        SkipSpace();
        if (pos_ >= s_.size()) return Eof();
        const char c = s_[pos_];
        char& top = stack.back();
        if (top == '{') {
          // Just read a key.
          if (c != ':') return InvalidChar(Byte(), "after object key");
          pos_++;
          top = ':';
          SkipSpace();
          break;  // read the member's value
        }
        if (top == ':') {
          if (c == ',') {
            pos_++;
            top = '{';
            SkipSpace();
            // After a comma the next key is read here, and continue goes back to the '{' branch to
            // demand its colon.
            if (Error err = Key()) return err;
            continue;  // back to "after a value" with the key read
          }
          if (c == '}') {
            pos_++;
            stack.pop_back();
            continue;
          }
          return InvalidChar(Byte(), "after object key:value pair");
        }
        // Array.
        if (c == ',') {
          pos_++;
          SkipSpace();
          break;
        }
        if (c == ']') {
          pos_++;
          stack.pop_back();
          continue;
        }
        return InvalidChar(Byte(), "after array element");
      }
    }
  }

  const std::string& fixed() const { return fixed_; }
  bool needs_fix() const { return needs_fix_; }

 private:
  // Callers check that pos_ is inside the text before calling this.
  unsigned char Byte() const { return static_cast<unsigned char>(s_[pos_]); }

  static Error Eof() { return Error::New("unexpected end of JSON input"); }

  // Only the four JSON whitespace characters are skipped.
  void SkipSpace() {
    while (pos_ < s_.size() && IsJsonSpace(s_[pos_])) pos_++;
  }

  // Reads one value; an opened container is pushed with its first key read
  // (objects) or with nothing read (arrays), and the caller continues.
  Error Value(std::vector<char>& stack) {
    // Loops only to open nested arrays: [[1]] pushes '[' twice before reading 1. An object returns
    // after its first key, and an empty {} or [] returns without pushing anything.
    while (true) {
      if (pos_ >= s_.size()) return Eof();
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return Error::New("exceeded max depth");
        pos_++;
        SkipSpace();
        if (c == '{') {
          if (pos_ < s_.size() && s_[pos_] == '}') {
            pos_++;
            return {};
          }
          stack.push_back('{');
          return Key();
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          pos_++;
          return {};
        }
        stack.push_back('[');
        continue;  // the first element
      }
      if (c == '"') return String();
      if (c == '-' || IsDigit(c)) return Number();
      if (c == 't') return Literal("true");
      if (c == 'f') return Literal("false");
      if (c == 'n') return Literal("null");
      return InvalidChar(Byte(), "looking for beginning of value");
    }
  }

  // Object keys must be strings; {1:2} fails as invalid character '1' looking for beginning of
  // object key string.
  Error Key() {
    if (pos_ >= s_.size()) return Eof();
    if (s_[pos_] != '"') return InvalidChar(Byte(), "looking for beginning of object key string");
    return String();
  }

  // Value has already matched the first letter, so checking starts at index 1. "tru" at the end of
  // input is an end-of-input error, while "trux" gives invalid character 'x' in literal true
  // (expecting 'e').
  Error Literal(std::string_view word) {
    for (size_t i = 1; i < word.size(); i++) {
      const size_t p = pos_ + i;
      if (p >= s_.size()) return Eof();
      if (s_[p] != word[i]) {
        return InvalidChar(static_cast<unsigned char>(s_[p]),
                           "in literal " + std::string(word) + " (expecting " + QuoteChar(word[i]) + ")");
      }
    }
    pos_ += word.size();
    return {};
  }

  // Follows the JSON number grammar: optional minus, a single 0 or a run of digits, an optional
  // fraction with at least one digit, and an optional exponent with optional sign and at least one
  // digit. A leading zero ends the integer part, so 01 reads 0 and then fails at 1 after top-level
  // value.
  Error Number() {
    const size_t start = pos_;
    if (s_[pos_] == '-') {
      pos_++;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return InvalidChar(Byte(), "in numeric literal");
    }
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return InvalidChar(Byte(), "after decimal point in numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return InvalidChar(Byte(), "in exponent of numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    // A literal beyond float64 cannot be held, as Go's decoder reports.
    const std::string literal(s_.substr(start, pos_ - start));
    // The literal is converted only to see whether it overflows: 1e400 becomes infinity and is
    // refused with the float64 message, while 1e-400 underflows to zero and is accepted.
    const double v = std::strtod(literal.c_str(), nullptr);
    if (std::isinf(v)) {
      return Error::New("json: cannot unmarshal number " + literal + " into Go value of type float64");
    }
    return {};
  }

  // Scans a string from its opening quote, refusing raw control bytes and unknown escapes. Text
  // that must change is rebuilt in fixed_part: replace copies the untouched bytes from copied up
  // to from, appends the replacement and moves copied past the replaced bytes.
  Error String() {
    const size_t start = pos_;
    pos_++;  // opening quote
    std::string fixed_part;
    bool fixed_here = false;
    size_t copied = start;  // s_[copied, pos_) not yet copied to fixed_part
    auto replace = [&](size_t from, size_t to, std::string_view with) {
      fixed_part.append(s_.substr(copied, from - copied));
      fixed_part += with;
      copied = to;
      fixed_here = true;
    };
    while (true) {
      if (pos_ >= s_.size()) return Eof();
      const auto c = Byte();
      if (c == '"') {
        pos_++;
        break;
      }
      if (c < 0x20) return InvalidChar(c, "in string literal");
      if (c == '\\') {
        // A backslash as the last byte is an end-of-input error rather than a bad escape.
        if (pos_ + 1 >= s_.size()) return Eof();
        const char e = s_[pos_ + 1];
        switch (e) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            pos_ += 2;
            continue;
          case 'u':
            break;
          default:
            return InvalidChar(static_cast<unsigned char>(e), "in string escape code");
        }
        int value = 0;
        for (size_t k = 0; k < 4; k++) {
          const size_t p = pos_ + 2 + k;
          if (p >= s_.size()) return Eof();
          const int h = HexValue(s_[p]);
          if (h < 0) return InvalidChar(static_cast<unsigned char>(s_[p]), "in \\u hexadecimal character escape");
          value = value * 16 + h;
        }
        const size_t esc_start = pos_;
        pos_ += 6;
        if (value >= 0xD800 && value <= 0xDBFF) {
          // Must be followed by a low surrogate escape.
          bool paired = false;
          if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            int low = 0;
            bool hex = true;
            for (size_t k = 0; k < 4; k++) {
              const int h = HexValue(s_[pos_ + 2 + k]);
              if (h < 0) {
                hex = false;
                break;
              }
              low = low * 16 + h;
            }
            paired = hex && low >= 0xDC00 && low <= 0xDFFF;
          }
          if (paired) {
            pos_ += 6;
          } else {
            replace(esc_start, pos_, "\\ufffd");
          }
        } else if (value >= 0xDC00 && value <= 0xDFFF) {
          // A low surrogate with no high one before it is replaced the same way.
          replace(esc_start, pos_, "\\ufffd");
        }
        continue;
      }
      if (c < 0x80) {
        pos_++;
        continue;
      }
      char32_t r;
      const size_t n = DecodeRune(s_, pos_, &r);
      // An invalid UTF-8 byte is replaced on its own by U+FFFD; valid multi-byte sequences are
      // skipped whole.
      if (r == 0xFFFD && n == 1) replace(pos_, pos_ + 1, "\xEF\xBF\xBD");
      pos_ += n;
    }
    // Only a changed string touches fixed_: the input from fixed_upto_ up to this string's opening
    // quote is copied unchanged, then the rebuilt string, and fixed_upto_ moves past it. Strings
    // that need no change cost no copying.
    if (fixed_here) {
      fixed_part.append(s_.substr(copied, pos_ - copied));
      fixed_.append(s_.substr(fixed_upto_, start - fixed_upto_));
      fixed_ += fixed_part;
      fixed_upto_ = pos_;
      needs_fix_ = true;
    }
    return {};
  }

 public:
  // Appends the input after the last rebuilt string; call once, after Run succeeds, before reading
  // fixed().
  void FinishFix() { fixed_.append(s_.substr(fixed_upto_)); }

 private:
  std::string_view s_;
  // Index of the next byte to read.
  size_t pos_ = 0;
  // The rebuilt input, complete only after FinishFix.
  std::string fixed_;
  // End of the input already carried into fixed_.
  size_t fixed_upto_ = 0;
  // Set once any string needed rebuilding.
  bool needs_fix_ = false;
};

// Keeps what follows the last dot: pkg.Config gives Config, and a name with no dot is kept whole.
std::string StructName(std::string_view type_name) {
  const size_t dot = type_name.rfind('.');
  return std::string(dot == std::string_view::npos ? type_name : type_name.substr(dot + 1));
}

}  // namespace

// trailing_newline appends a single line break after the whole encoded text.
std::string EncodeJson(const Json& value, const JsonEncodeOptions& options) {
  std::string out;
  EncodeValue(value, options, 0, out);
  if (options.trailing_newline) out += '\n';
  return out;
}

// Checking first gives errors Go's wording; only then is the text, or its rebuilt copy when a
// string needed changing, handed to nlohmann's parser.
Result<Json> ParseJson(std::string_view text) {
  Checker checker(text);
  // On failure the result holds a null Json alongside the error.
  if (Error err = checker.Run()) return Result<Json>(Json(), std::move(err));
  std::string_view input = text;
  if (checker.needs_fix()) {
    checker.FinishFix();
    input = checker.fixed();
  }
  // With allow_exceptions false, a parse failure yields a discarded value instead of throwing.
  Json value = Json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // The checker accepts only what the parser accepts; this is a safety net.
    return Result<Json>(Json(), Error::New("invalid JSON input"));
  }
  return Result<Json>(std::move(value));
}

// Names a value's kind as Go error messages do. Binary counts as string because it encodes as a
// base64 string; null, discarded and any other type fall to null.
std::string JsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
    case Json::value_t::binary:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// A null value leaves obj_ unset with no error, so every later read finds nothing and leaves its
// target unchanged. Any other non-object records an error such as: cannot unmarshal array into Go
// value of type T.
JsonObjectReader::JsonObjectReader(const Json& value, std::string type_name) : type_name_(std::move(type_name)) {
  if (value.is_object()) {
    obj_ = &value;
  } else if (!value.is_null()) {
    Fail(Error::New("json: cannot unmarshal " + JsonKindName(value) + " into Go value of type " + type_name_));
  }
}

// Keeps only the first error; later ones, and empty ones, are dropped.
void JsonObjectReader::Fail(Error err) {
  if (!err_ && err) err_ = std::move(err);
}

// An exact key match wins; only when there is none are keys compared case-insensitively with
// EqualFold.
const Json* JsonObjectReader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  auto exact = obj_->find(key);
  if (exact != obj_->end()) return &exact.value();
  // Go lets a later key override an earlier one for the same field.
  const Json* found = nullptr;
  // The loop runs to the end, so the last matching key is the one returned.
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

const Json* JsonObjectReader::Raw(std::string_view key) const { return Find(key); }

// No case-insensitive fallback, unlike Find.
bool JsonObjectReader::HasExactKey(std::string_view key) const {
  return obj_ != nullptr && obj_->find(key) != obj_->end();
}

// Records a type mismatch in Go's form. For a number read into int, int64 or float64 the value is
// added: 1.5 read into int under key max, with path limits. in a reader for pkg.Config, gives:
// json: cannot unmarshal number 1.5 into Go struct field Config.limits.max of type int.
void JsonObjectReader::TypeError(std::string_view key, const Json& value, std::string_view go_type) {
  std::string kind = JsonKindName(value);
  if (value.is_number() && (go_type == "int" || go_type == "int64" || go_type == "float64")) {
    // A number that does not fit the field is named with its value.
    kind += ' ';
    // The float is written by EncodeJson and e+ is shortened to e, so 1e100 appears as 1e100
    // rather than 1e+100.
    if (value.is_number_float()) {
      // Go quotes the literal; the value has lost it, so write the shortest
      // form, with an exponent as a literal usually has it ("1e100").
      kind += ReplaceAll(EncodeJson(value), "e+", "e");
    } else {
      // dump writes an integer's digits, e.g. 3000000000.
      kind += value.dump();
    }
  }
  std::string text = "json: cannot unmarshal " + kind + " into Go struct field " + StructName(type_name_) + ".";
  text += path_;
  text += key;
  text += " of type ";
  text += go_type;
  Fail(Error::New(std::move(text)));
}

// Returns at once when an error is already held; a missing or null key leaves out unchanged, and
// only a wrong kind sets an error.
void JsonObjectReader::String(std::string_view key, std::string& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
}

void JsonObjectReader::Bool(std::string_view key, bool& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
}

void JsonObjectReader::Int64(std::string_view key, int64_t& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  // nlohmann reports unsigned values as integers too, hence the explicit exclusion; its parser
  // stores non-negative integers as unsigned, so those go to the next branch.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return;
  }
  // Unsigned values up to 9223372036854775807 fit; 9223372036854775808 falls through to the type
  // error.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return;
  }
  // Not a number, or one with a fraction, an exponent or beyond int64.
  TypeError(key, *v, "int64");
}

void JsonObjectReader::Int(std::string_view key, int& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  // int gets its own range check: -5 is accepted and 3000000000 is not, and a float such as 2.0 is
  // refused even though it is whole.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= std::numeric_limits<int>::min() &&
      v->get<int64_t>() <= std::numeric_limits<int>::max()) {
    out = static_cast<int>(v->get<int64_t>());
    return;
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    out = static_cast<int>(v->get<uint64_t>());
    return;
  }
  TypeError(key, *v, "int");
}

// An empty key keeps the current path; otherwise the path gains the key and a dot, so path limits.
// with key max becomes limits.max. for the child.
JsonObjectReader JsonObjectReader::Nested(const Json& value, std::string_view key, std::string type_name) const {
  JsonObjectReader child(value, std::move(type_name));
  child.path_ = key.empty() ? path_ : path_ + std::string(key) + ".";
  return child;
}

void JsonObjectReader::Double(std::string_view key, double& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  // Accepts any number kind, integer or float, converted to double.
  if (!v->is_number()) return TypeError(key, *v, "float64");
  out = v->get<double>();
}

// Reads a nested object through read with a child reader whose error messages carry the full path;
// type_name serves both in the mismatch message and as the child's struct name.
void JsonObjectReader::Object(std::string_view key, std::string_view type_name,
                              const std::function<void(JsonObjectReader&)>& read, bool* present) {
  if (err_) return;
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return TypeError(key, *v, type_name);
  JsonObjectReader child(*v, std::string(type_name));
  child.path_ = path_ + std::string(key) + ".";
  // present is set only when the key holds an object, and before read runs, so it stays true even
  // if read then fails.
  if (present) *present = true;
  read(child);
  // The child's first error becomes this reader's, unless this reader already holds one.
  if (child.err_) Fail(child.err_);
}

void JsonObjectReader::StringList(std::string_view key, std::vector<std::string>& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (v == nullptr) return;
  // An explicit null empties the list, while a missing key leaves it untouched.
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      // A null element becomes an empty string.
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      // A non-string element is reported under the list's key with type string. out keeps its
      // previous contents, since the list is built aside and moved in only on success.
      return TypeError(key, item, "string");
    }
  }
  out = std::move(list);
}

void JsonObjectReader::StringMap(std::string_view key, std::map<std::string, std::string>& out) {
  if (err_) return;
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_object()) return TypeError(key, *v, "map[string]string");
  // Go keeps the entries a map already has and adds or replaces the decoded ones.
  std::map<std::string, std::string> merged = out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      merged[it.key()] = "";
    } else if (it.value().is_string()) {
      merged[it.key()] = it.value().get<std::string>();
    } else {
      return TypeError(key, it.value(), "string");
    }
  }
  out = std::move(merged);
}

}  // namespace larkspindle::base
