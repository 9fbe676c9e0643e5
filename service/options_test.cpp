/*
 * Table tests of ParseCommandLine. The first table expects every case to parse as serve and
 * compares the whole ServeOptions through its defaulted operator==, so a field set by mistake also
 * fails. The second table checks only the command kind for the cases that parse, and the exact
 * error text for the cases that fail.
 */
#include "service/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspindle::service {
namespace {

TEST(ParseCommandLine, ServeFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ServeOptions want;
  } cases[] = {
      {"no flags", {"serve"}, {}},
      {"separate values",
       {"serve", "--config", "/c/config.json", "--listen", "127.0.0.1:8787", "--public-base-url", "http://x/",
        "--pairing-slot", "dev", "--widget-listen", "127.0.0.1:0"},
       {"/c/config.json", "127.0.0.1:8787", "http://x/", "dev", "127.0.0.1:0"}},
      {"values after =",
       {"serve", "--config=/c.json", "--listen=:9000", "--public-base-url=http://a=b/", "--pairing-slot=beta",
        "--widget-listen=127.0.0.1:0"},
       {"/c.json", ":9000", "http://a=b/", "beta", "127.0.0.1:0"}},
      {"single dash and empty value", {"serve", "-listen", "127.0.0.1:1", "--config="}, {"", "127.0.0.1:1"}},
      {"last one wins", {"serve", "--listen", "127.0.0.1:1", "--listen=127.0.0.1:2"}, {"", "127.0.0.1:2"}},
      {"value that looks like a flag", {"serve", "--config", "--listen"}, {"--listen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCommandLine(c.args);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.kind, CommandKind::kServe);
    EXPECT_EQ(got.value.serve, c.want);
  }
}

// For failing cases kind is left as {} and is never checked. Only the message is compared,
// character for character.
TEST(ParseCommandLine, OtherCommandsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    CommandKind kind;
    std::string err;
  } cases[] = {
      {{"codex-compact-hook"}, true, CommandKind::kCodexCompactHook, ""},
      {{"--help"}, true, CommandKind::kHelp, ""},
      {{"serve", "-h"}, true, CommandKind::kHelp, ""},
      {{"--version"}, true, CommandKind::kVersion, ""},
      {{"version"}, true, CommandKind::kVersion, ""},
      {{}, false, {}, "no command given"},
      {{"start"}, false, {}, "unknown command \"start\""},
      {{"--listen", "x"}, false, {}, "unknown command \"--listen\""},
      {{"serve", "--port", "1"}, false, {}, "flag provided but not defined: -port"},
      {{"serve", "--port=1"}, false, {}, "flag provided but not defined: -port"},
      {{"serve", "--listen"}, false, {}, "flag needs an argument: -listen"},
      {{"serve", "extra"}, false, {}, "serve: unexpected argument \"extra\""},
      {{"serve", "---listen", "x"}, false, {}, "bad flag syntax: ---listen"},
      {{"serve", "--=x"}, false, {}, "bad flag syntax: --=x"},
      {{"codex-compact-hook", "x"}, false, {}, "codex-compact-hook: unexpected argument \"x\""},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Joins the arguments so a failure names its case in the trace; the empty list shows as an
    // empty trace.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto got = ParseCommandLine(c.args);
    EXPECT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.value.kind, c.kind);
    } else {
      EXPECT_EQ(got.err.message(), c.err);
    }
  }
}

}  // namespace
}  // namespace larkspindle::service
