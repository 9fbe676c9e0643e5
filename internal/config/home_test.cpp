/*
 * Table tests for the lookup order of the config and Codex paths and for home abbreviation. Each
 * case sets or clears LARKSPINDLE_CONFIG, CODEX_HOME and HOME through ScopedEnv objects that live
 * for one loop iteration. Failing cases also check that the value is empty and that
 * ResolvePathOrEmpty and Load both report an empty path.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "testing/temp_dir.h"

namespace larkspindle::config {
namespace {

using testing::ScopedEnv;

TEST(ConfigHome, ResolvePath) {
  struct Case {
    const char* name;
    const char* explicit_path;
    std::optional<std::string> env;   // LARKSPINDLE_CONFIG; nullopt: unset
    std::optional<std::string> home;  // HOME; nullopt: unset
    const char* want;                 // nullptr: an error is wanted
  };
  // The explicit path comes back unchanged even when blank or uncleaned, and an environment value
  // keeps its leading space. An empty variable counts as unset, and a trailing slash on HOME
  // disappears from the joined result.
  const Case cases[] = {
      {"explicit wins", "/x/c.json", "/env/c.json", "/h", "/x/c.json"},
      {"explicit blanks kept as they are", "  ", "/env/c.json", "/h", "  "},
      {"explicit not cleaned", "a//b/../c.json", std::nullopt, std::nullopt, "a//b/../c.json"},
      {"environment next", "", " /env/c.json", "/h", " /env/c.json"},
      {"empty environment ignored", "", "", "/h", "/h/.larkspindle/config.json"},
      {"home last", "", std::nullopt, "/h/", "/h/.larkspindle/config.json"},
      {"no home", "", std::nullopt, std::nullopt, nullptr},
      {"empty home", "", std::nullopt, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or cleared on every iteration, so a value from an earlier case, or
    // from the machine running the tests, cannot change the lookup.
    ScopedEnv env = c.env ? ScopedEnv("LARKSPINDLE_CONFIG", *c.env) : ScopedEnv::Unset("LARKSPINDLE_CONFIG");
    ScopedEnv home = c.home ? ScopedEnv("HOME", *c.home) : ScopedEnv::Unset("HOME");
    auto r = ResolvePath(c.explicit_path);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.err);
      EXPECT_EQ(r.value, "");
      EXPECT_EQ(ResolvePathOrEmpty(c.explicit_path), "");
      // Load reports the same failure with an empty path.
      LoadResult loaded = Load(c.explicit_path);
      EXPECT_TRUE(loaded.err);
      EXPECT_EQ(loaded.path, "");
    } else {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, c.want);
      EXPECT_EQ(ResolvePathOrEmpty(c.explicit_path), c.want);
    }
  }
}

TEST(ConfigHome, ResolveCodexHome) {
  struct Case {
    const char* name;
    const char* explicit_dir;
    std::optional<std::string> env;
    std::optional<std::string> home;
    const char* want;
  };
  // The explicit directory keeps its surrounding spaces, and an empty CODEX_HOME falls through to
  // $HOME/.codex.
  const Case cases[] = {
      {"explicit", " /c ", "/env", "/h", " /c "},
      {"environment", "", "/env/codex", "/h", "/env/codex"},
      {"home", "", "", "/h", "/h/.codex"},
      {"no home", "", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env = c.env ? ScopedEnv("CODEX_HOME", *c.env) : ScopedEnv::Unset("CODEX_HOME");
    ScopedEnv home = c.home ? ScopedEnv("HOME", *c.home) : ScopedEnv::Unset("HOME");
    auto r = ResolveCodexHome(c.explicit_dir);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.err);
      EXPECT_EQ(r.value, "");
    } else {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, c.want);
    }
  }
}

TEST(ConfigHome, ResolveUserHome) {
  {
    ScopedEnv home("HOME", "/Users/dev");
    auto r = ResolveUserHome();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, "/Users/dev");
  }
  // An unset HOME and an empty HOME are the same failure with the same message.
  for (bool unset : {true, false}) {
    ScopedEnv home = unset ? ScopedEnv::Unset("HOME") : ScopedEnv("HOME", "");
    auto r = ResolveUserHome();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "$HOME is not defined");
  }
}

TEST(ConfigHome, TrimHomePath) {
  struct Case {
    std::optional<std::string> home;
    const char* path;
    const char* want;
  };
  // HOME=/Users/dev/ trims to the root /Users/dev, so /Users/dev becomes ~. HOME=/ and a blank
  // HOME trim to an empty root and leave paths alone, though the path itself is still trimmed.
  // /other/Users/dev/c is unchanged because only a leading match counts.
  const Case cases[] = {
      {"/Users/dev", "/Users/dev/c.json", "~/c.json"},
      {"/Users/dev", "  /Users/dev/a/b  ", "~/a/b"},
      {"/Users/dev", "/Users/dev", "~"},
      {"/Users/dev", "/Users/dev/", "~/"},
      {"/Users/dev", "/Users/dev2/c.json", "/Users/dev2/c.json"},
      {"/Users/dev", "/Users/devx", "/Users/devx"},
      {"/Users/dev", "/other/Users/dev/c", "/other/Users/dev/c"},
      {"/Users/dev", "relative/path", "relative/path"},
      {"/Users/dev", "", ""},
      {"/Users/dev", "   ", ""},
      {"/Users/dev/", "/Users/dev/c.json", "~/c.json"},
      {"/Users/dev/", "/Users/dev", "~"},
      {"/", "/etc/hosts", "/etc/hosts"},
      {"", "/Users/dev/c.json", "/Users/dev/c.json"},
      {"   ", " /Users/dev/c.json", "/Users/dev/c.json"},
      {std::nullopt, "/Users/dev/c.json", "/Users/dev/c.json"},
  };
  for (const auto& c : cases) {
    ScopedEnv home = c.home ? ScopedEnv("HOME", *c.home) : ScopedEnv::Unset("HOME");
    // The message names the HOME value, or <unset>, because this loop has no SCOPED_TRACE.
    EXPECT_EQ(TrimHomePath(c.path), c.want) << "home='" << c.home.value_or("<unset>") << "' path='" << c.path << "'";
  }
}

}  // namespace
}  // namespace larkspindle::config
