#include "desktop-app/internal/logging/redactor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <re2/re2.h>

#include "internal/base/text.h"

namespace larkspindle::logging {

namespace {

// The patterns run in Latin-1 mode so that every byte of the text is a
// character: a value holding bytes that are not valid UTF-8 is still covered
// completely by the value classes below instead of ending at the first such
// byte. Case-insensitivity is therefore spelled out per letter, with the two
// Unicode letters that fold onto ASCII ones (KELVIN SIGN onto k, LATIN SMALL
// LETTER LONG S onto s) added as their UTF-8 bytes, so a key matches exactly
// the spellings a Unicode case-insensitive match would accept.
std::string ByteLiteral(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\\x{";
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
  out += '}';
  return out;
}

std::string FoldCase(std::string_view word) {
  std::string out;
  for (char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      const char lower = static_cast<char>(c | 0x20);
      const char upper = static_cast<char>(lower & ~0x20);
      std::string cls = std::string("[") + lower + upper + "]";
      if (lower == 'k') {
        out += "(?:" + cls + "|\\x{e2}\\x{84}\\x{aa})";
      } else if (lower == 's') {
        out += "(?:" + cls + "|\\x{c5}\\x{bf})";
      } else {
        out += cls;
      }
    } else if (c >= 0x80 || c == 0) {
      out += ByteLiteral(c);
    } else {
      out += RE2::QuoteMeta(std::string(1, ch));
    }
  }
  return out;
}

RE2::Options PatternOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_case_sensitive(true);
  opts.set_log_errors(false);
  return opts;
}

// What a byte of a line can start, for FindTriggers.
constexpr unsigned char kTriggerToken = 1;
constexpr unsigned char kTriggerSecret = 2;
constexpr unsigned char kTriggerCode = 4;
constexpr unsigned char kTriggerAuthorization = 8;
constexpr unsigned char kTriggerHome = 16;
constexpr unsigned char kTriggerNonAscii = 32;
constexpr unsigned char kTriggerAll = 63;

// Characters that end a value: ASCII white space (RE2's \s is space, tab, line
// feed, form feed and carriage return), the double quote and the comma.
constexpr const char* kValue = R"re(([^\s",]+))re";

std::string TokenKeys() {
  static const char* const kKeys[] = {
      "deviceToken", "token",       "tokenHash",    "access_token", "accessToken",
      "tunnelToken", "tunnelSecret", "TunnelSecret", "cloudflare_tunnel_secret",
      "pairingCode", "pairing code", "inviteCode",   "configCode",   "tunnelCode",
      "redeemCode",  "配置码",
  };
  std::string alts;
  for (const char* key : kKeys) {
    if (!alts.empty()) alts += '|';
    alts += FoldCase(key);
  }
  return alts;
}

}  // namespace

Redactor::Redactor(std::string_view home) {
  const RE2::Options opts = PatternOptions();
  // A line with bytes that are not ASCII runs every pattern. Otherwise a
  // pattern runs only where the words it needs were found in the line as
  // given: the replacements put in "[REDACTED]" or "~", which hold none of
  // them and cannot join with the text around them into one, so a word
  // missing from the line is missing after each earlier pattern too.
  auto add = [&](const std::string& pattern, std::string rewrite, unsigned char needs) {
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) std::abort();  // the patterns are fixed; a bad one is a build defect
    const auto runs_on = static_cast<unsigned char>(needs | kTriggerNonAscii);
    patterns_.push_back(Pattern{std::move(re), std::move(rewrite), runs_on});
  };

  // Bearer credentials: header name, separator and "bearer" stay as written.
  add("(" + FoldCase("authorization") + R"re(\s*[:=]\s*)re" + FoldCase("bearer") + R"re(\s+))re" + kValue,
      "\\1[REDACTED]", kTriggerAuthorization);
  // Token-like values: key, optional quotes and separator stay. Group 1 wraps
  // group 2 (the whole prefix); group 3 is the value. Every ASCII key holds
  // token, secret or code.
  add(R"re((("?(?:)re" + TokenKeys() + R"re()"?\s*[:=]\s*"?)))re" + kValue, "\\2[REDACTED]",
      kTriggerToken | kTriggerSecret | kTriggerCode);
  // Pairing codes in prose.
  add("(" + FoldCase("pairing") + R"re(\s*)re" + FoldCase("code") + R"re(\s*[=:]\s*))re" + kValue,
      "\\1[REDACTED]", kTriggerCode);
  // The home directory, as literal case-sensitive text.
  const std::string trimmed = base::TrimSpace(home);
  if (!trimmed.empty()) add(RE2::QuoteMeta(trimmed), "~", kTriggerHome);
  home_ = trimmed;

  for (int c = 0x80; c < 0x100; ++c) triggers_[c] = kTriggerNonAscii;
  const std::pair<char, unsigned char> firsts[] = {
      {'t', kTriggerToken}, {'s', kTriggerSecret}, {'c', kTriggerCode}, {'a', kTriggerAuthorization}};
  for (const auto& [letter, trigger] : firsts) {
    triggers_[static_cast<unsigned char>(letter)] |= trigger;
    triggers_[static_cast<unsigned char>(letter - 'a' + 'A')] |= trigger;
  }
  if (!home_.empty()) triggers_[static_cast<unsigned char>(home_[0])] |= kTriggerHome;
}

unsigned char Redactor::FindTriggers(std::string_view text) const {
  // Every key the patterns look for contains one of the key words (ASCII,
  // any letter case), or is 配置码; the Unicode spellings that fold onto
  // ASCII letters are multi-byte. So a line of ASCII bytes without any of
  // these words and without the home directory is left as it is by every
  // pattern; otherwise the patterns run that need what was found. One pass
  // over the bytes looks for all of them at once, without a copy: this runs
  // for every line a service logs.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // For a byte c, c | 0x20 is a lower-case ASCII letter exactly when c is an
  // ASCII letter, of either case.
  auto word_at = [&](size_t i, std::string_view lower_word) {
    if (n - i < lower_word.size()) return false;
    for (size_t k = 1; k < lower_word.size(); ++k) {
      if ((s[i + k] | 0x20) != static_cast<unsigned char>(lower_word[k])) return false;
    }
    return true;
  };
  const auto* home = reinterpret_cast<const unsigned char*>(home_.data());
  const size_t home_size = home_.size();
  // What starts at position i.
  auto found_at = [&](size_t i) -> unsigned char {
    const unsigned char t = triggers_[s[i]];
    if (t == 0) return 0;
    if (t & kTriggerNonAscii) return kTriggerAll;
    unsigned char f = 0;
    if ((t & kTriggerToken) && word_at(i, "token")) f |= kTriggerToken;
    if ((t & kTriggerSecret) && word_at(i, "secret")) f |= kTriggerSecret;
    if ((t & kTriggerCode) && word_at(i, "code")) f |= kTriggerCode;
    if ((t & kTriggerAuthorization) && word_at(i, "authorization")) f |= kTriggerAuthorization;
    if ((t & kTriggerHome) && n - i >= home_size && std::memcmp(s + i, home, home_size) == 0) f |= kTriggerHome;
    return f;
  };
  unsigned char found = 0;
  // Sixteen positions at a time, a position is looked at only where it
  // could start something: a byte that is not ASCII, or the first two
  // letters of a key word (to, se, co, au in either case), or the first two
  // bytes of the home directory. Log lines are full of t, s, c, a and '/',
  // much less of those pairs.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  using Mask = signed char __attribute__((vector_size(16)));
  const unsigned char h0 = home_size > 0 ? home[0] : 0;
  const unsigned char h1 = home_size > 1 ? home[1] : 0;
  Mask home_on, second_matters;
  for (int k = 0; k < 16; ++k) {
    home_on[k] = home_size > 0 ? -1 : 0;
    second_matters[k] = home_size > 1 ? -1 : 0;
  }
  size_t i = 0;
  for (; i + 17 <= n; i += 16) {
    Bytes a, b;
    std::memcpy(&a, s + i, 16);
    std::memcpy(&b, s + i + 1, 16);
    const Bytes la = a | 0x20, lb = b | 0x20;
    const Mask word = ((la == 't') & (lb == 'o')) | ((la == 's') & (lb == 'e')) | ((la == 'c') & (lb == 'o')) |
                      ((la == 'a') & (lb == 'u'));
    const Mask at_home = home_on & (a == h0) & ((b == h1) | ~second_matters);
    const Mask any = word | at_home | (a >= 0x80);
    uint64_t halves[2];
    std::memcpy(halves, &any, sizeof halves);
    if ((halves[0] | halves[1]) == 0) continue;
    for (size_t k = 0; k < 16; ++k) {
      if (any[k]) found |= found_at(i + k);
    }
    if (found & kTriggerNonAscii) return kTriggerAll;
  }
  for (; i < n; ++i) found |= found_at(i);
  return found;
}

Redactor::~Redactor() = default;

std::string Redactor::RedactLine(std::string_view text) const {
  std::string out;
  RedactInto(text, out);
  return out;
}

void Redactor::RedactInto(std::string_view text, std::string& out) const {
  out.assign(text);
  if (out.empty()) return;
  const unsigned char found = FindTriggers(text);
  if (found == 0) return;
  for (const Pattern& p : patterns_) {
    if (p.needs & found) RE2::GlobalReplace(&out, *p.re, p.rewrite);
  }
}

std::shared_ptr<Redactor> NewRedactor() {
  const char* home = std::getenv("HOME");
  return std::make_shared<Redactor>(home ? home : "");
}

}  // namespace larkspindle::logging
