#include "desktop-app/internal/logging/redactor.h"

#include <cctype>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace larkspindle::logging {
namespace {

struct RedactCase {
  const char* name;
  std::string in;
  std::string want;
};

class RedactLineTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactLineTest, WithHomeUsersDev) {
  const Redactor r("/Users/dev");
  EXPECT_EQ(r.RedactLine(GetParam().in), GetParam().want) << GetParam().name;
}

const RedactCase kCases[] = {
    {"empty", "", ""},
    {"nothing_to_hide", "backend started on 127.0.0.1:8787 (pid 42)", "backend started on 127.0.0.1:8787 (pid 42)"},
    {"bearer_header_keeps_case", "Authorization: Bearer abc.DEF-123", "Authorization: Bearer [REDACTED]"},
    {"bearer_equals_upper", "AUTHORIZATION=bEaReR   xyz tail", "AUTHORIZATION=bEaReR   [REDACTED] tail"},
    {"bearer_value_ends_at_quote", R"({"h":"authorization: bearer t0k"})", R"({"h":"authorization: bearer [REDACTED]"})"},
    {"bearer_alone_untouched", "Bearer abc", "Bearer abc"},
    {"bearer_without_separator_untouched", "authorization bearer abc", "authorization bearer abc"},
    {"json_token_keeps_quotes", R"({"token":"abc123"})", R"({"token":"[REDACTED]"})"},
    {"json_token_spaced", R"({"token" : "abc123", "x": 1})", R"({"token" : "[REDACTED]", "x": 1})"},
    {"pairs_end_at_comma", "token=abc,deviceToken=def, mode=x", "token=[REDACTED],deviceToken=[REDACTED], mode=x"},
    {"key_at_end_of_longer_word", "csrftoken=abc mytoken: secret", "csrftoken=[REDACTED] mytoken: [REDACTED]"},
    {"token_hash", R"("tokenHash": "ab12cd")", R"("tokenHash": "[REDACTED]")"},
    {"access_token_variants", "access_token=a accessToken=b ACCESSTOKEN=c", "access_token=[REDACTED] accessToken=[REDACTED] ACCESSTOKEN=[REDACTED]"},
    {"tunnel_keys", R"("TunnelSecret" : "s3cr", tunnelToken=t cloudflare_tunnel_secret=z)",
     R"("TunnelSecret" : "[REDACTED]", tunnelToken=[REDACTED] cloudflare_tunnel_secret=[REDACTED])"},
    {"codes", "inviteCode=1 configCode=2 tunnelCode=3 redeemCode=4 pairingCode=5",
     "inviteCode=[REDACTED] configCode=[REDACTED] tunnelCode=[REDACTED] redeemCode=[REDACTED] pairingCode=[REDACTED]"},
    {"cjk_key_ascii_colon", "配置码:AB12", "配置码:[REDACTED]"},
    {"cjk_key_equals", "配置码 = AB12", "配置码 = [REDACTED]"},
    {"cjk_key_fullwidth_colon_untouched", "配置码：AB12", "配置码：AB12"},
    {"pairing_code_two_passes", "Pairing Code: 123456", "Pairing Code: [REDACTED]"},
    {"pairing_code_prose_only", "pairing  code=778899 ok", "pairing  code=[REDACTED] ok"},
    {"empty_quoted_value_untouched", R"({"token": ""})", R"({"token": ""})"},
    {"value_on_next_line", "token:\n  abc\nnext", "token:\n  [REDACTED]\nnext"},
    // White space is space, tab, line feed, form feed and carriage return;
    // a vertical tab belongs to the value.
    {"form_feed_ends_separator", "token=\fabc d", "token=\f[REDACTED] d"},
    {"vertical_tab_is_part_of_value", "token=\vabc d", "token=[REDACTED] d"},
    {"several_lines", "a\nAuthorization: Bearer x\nb token=y", "a\nAuthorization: Bearer [REDACTED]\nb token=[REDACTED]"},
    {"home_replaced", "/Users/dev/x", "~/x"},
    {"home_prefix_of_longer_name", "/Users/dev2/x", "~2/x"},
    {"home_case_sensitive", "/users/dev/x", "/users/dev/x"},
    {"home_everywhere", "cd /Users/dev && ls /Users/dev/a", "cd ~ && ls ~/a"},
    // A value holding bytes that are not UTF-8 is hidden completely.
    {"invalid_utf8_value", "token=ab\xff" "cd end", "token=[REDACTED] end"},
    {"non_ascii_value", "token=密钥abc end", "token=[REDACTED] end"},
    // Unicode case folding: KELVIN SIGN folds onto k, LONG S onto s.
    {"kelvin_sign_key", "TO\xe2\x84\xaa" "EN=abc", "TO\xe2\x84\xaa" "EN=[REDACTED]"},
    {"long_s_key", "tunnel\xc5\xbf" "ecret=abc", "tunnel\xc5\xbf" "ecret=[REDACTED]"},
    // Case folding stays within what Unicode folds: a Latin-1 look-alike is not a key.
    {"latin1_lookalike_not_key", "t\xc3\xb6ken=abc", "t\xc3\xb6ken=abc"},
    // Keys in any ASCII letter case, at the very start and end of the text.
    {"upper_case_keys", "SECRET TUNNELSECRET=x PAIRING CODE: 7 REDEEMCODE=8", "SECRET TUNNELSECRET=[REDACTED] PAIRING CODE: [REDACTED] REDEEMCODE=[REDACTED]"},
    {"key_at_end_no_value", "no value after token", "no value after token"},
    {"short_text", "t", "t"},
    {"home_only_at_end", "cwd=/Users/dev", "cwd=~"},
};

INSTANTIATE_TEST_SUITE_P(Table, RedactLineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each key on a line of its own, so that no other key on the line can make
// the text look suspicious: every key is found in every letter case and with
// both separators, quoted or not.
TEST(RedactorKeys, EveryKeyAloneIsRedacted) {
  const std::string keys[] = {
      "deviceToken", "token",       "tokenHash",    "access_token", "accessToken",
      "tunnelToken", "tunnelSecret", "TunnelSecret", "cloudflare_tunnel_secret",
      "pairingCode", "pairing code", "inviteCode",   "configCode",   "tunnelCode",
      "redeemCode",  "配置码",
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const Redactor r("/Users/dev");
  for (const std::string& key : keys) {
    for (const std::string& spelling : {key, upper(key), lower(key)}) {
      const std::pair<std::string, std::string> cases[] = {
          {spelling + "=v4lue", spelling + "=[REDACTED]"},
          {spelling + ": v4lue", spelling + ": [REDACTED]"},
          {"{\"" + spelling + "\": \"v4lue\"}", "{\"" + spelling + "\": \"[REDACTED]\"}"},
      };
      for (const auto& [in, want] : cases) EXPECT_EQ(r.RedactLine(in), want) << in;
    }
  }
}

TEST(RedactorHome, LiteralTrimmedAndSkippedWhenBlank) {
  struct Case {
    std::string home, in, want;
  } cases[] = {
      {"/home/a.b+c", "/home/a.b+c/x", "~/x"},
      {"/home/a.b+c", "/home/aXb+c/x", "/home/aXb+c/x"},  // the dot is literal
      {"  /Users/dev \n", "/Users/dev/x", "~/x"},
      {"/Users/李雷", "/Users/李雷/x", "~/x"},
      {"", "/Users/dev/x token=1", "/Users/dev/x token=[REDACTED]"},
      {"   ", "a   b", "a   b"},  // a blank home must not replace white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Redactor(c.home).RedactLine(c.in), c.want) << "home=" << c.home << " in=" << c.in;
  }
}

// The pre-filter looks for key words and the home directory in one pass: a
// home that starts with a key word's first letter, or with a byte that is
// not ASCII, must still be found, and a line ending in part of it is safe.
// The home is replaced last: a home that ends in a key word still has the
// value after it hidden.
TEST(RedactorHome, HomeStartingLikeAKeyOrNotAscii) {
  struct Case {
    std::string home, in, want;
  } cases[] = {
      {"cache", "dir=cache/x", "dir=~/x"},
      {"cache", "dir=CACHE/x cach", "dir=CACHE/x cach"},
      {"Secrets", "Secrets/x secret=1 token=2", "~/x secret=1 token=[REDACTED]"},
      {"tok", "tok/x", "~/x"},
      {"李雷", "/李雷/x", "/~/x"},
      {"/home/token", "/home/token:abc /home/token/x", "~:[REDACTED] ~/x"},
      {"/srv/Pairing Code", "/srv/Pairing Code=778899", "~=[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Redactor(c.home).RedactLine(c.in), c.want) << "home=" << c.home << " in=" << c.in;
  }
}

// RedactInto writes the same text as RedactLine over whatever out held.
TEST(RedactorInto, OverwritesWhatOutHeld) {
  const Redactor r("/Users/dev");
  std::string out = "a much longer line that was kept here before, token=old";
  for (const RedactCase& c : kCases) {
    r.RedactInto(c.in, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The pre-filter looks at long lines in blocks of bytes: whatever it looks
// for is found at every offset from the start and the end of a line, across
// block edges included.
TEST(RedactorPrefilter, FindsKeysAndHomeAtEveryOffset) {
  const Redactor r("/Users/dev");
  const std::pair<std::string, std::string> secrets[] = {
      {"token=v4lue", "token=[REDACTED]"},
      {"TunnelSecret=v4lue", "TunnelSecret=[REDACTED]"},
      {"Pairing Code: v4lue", "Pairing Code: [REDACTED]"},
      {"AUTHORIZATION: Bearer v4lue", "AUTHORIZATION: Bearer [REDACTED]"},
      {"TO\xe2\x84\xaa" "EN=v4lue", "TO\xe2\x84\xaa" "EN=[REDACTED]"},
      {"配置码=v4lue", "配置码=[REDACTED]"},
      {"/Users/dev/x", "~/x"},
  };
  for (const auto& [secret, hidden] : secrets) {
    for (size_t before = 0; before < 40; ++before) {
      for (const size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}}) {
        const std::string pad_before(before, 'x'), pad_after(after, 'y');
        const std::string in = pad_before + (before ? " " : "") + secret + (after ? " " : "") + pad_after;
        const std::string want = pad_before + (before ? " " : "") + hidden + (after ? " " : "") + pad_after;
        EXPECT_EQ(r.RedactLine(in), want) << in;
      }
    }
  }
}

TEST(RedactorHome, NewRedactorReadsHome) {
  {
    testing::TempHome home;
    auto r = NewRedactor();
    EXPECT_EQ(r->RedactLine(home.path() + "/Library/x"), "~/Library/x");
  }
  {
    testing::ScopedEnv env("HOME", " ");
    EXPECT_EQ(NewRedactor()->RedactLine(" x "), " x ");
  }
  {
    auto unset = testing::ScopedEnv::Unset("HOME");
    EXPECT_EQ(NewRedactor()->RedactLine("/root/x token=2"), "/root/x token=[REDACTED]");
  }
}

TEST(RedactorConcurrency, SharedInstanceFromManyThreads) {
  const Redactor r("/Users/dev");
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string last;
      for (int n = 0; n < 200; ++n) last = r.RedactLine("/Users/dev token=" + std::to_string(i));
      got[i] = last;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "~ token=[REDACTED]");
}

}  // namespace
}  // namespace larkspindle::logging
