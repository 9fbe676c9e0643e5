#pragma once

// Runs the current test case again in a child process inside wrappers of its
// own (dbus-run-session, xvfb-run ...), with a HOME and XDG directories of
// its own and a PATH that holds only the wrappers' programs. A test that
// needs a session bus or a display starts with
//   if (!testing::InOwnSession({"dbus-run-session", "--"})) return;
// the outer run then waits for the inner one and fails when it fails.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/temp_dir.h"
#include "testing/tool_dir.h"

namespace larkspindle::testing {

inline constexpr const char* kInOwnSessionEnv = "LS_TEST_IN_OWN_SESSION";

// xvfb-run with a free display number, looked for from a number of this
// process's own: test processes that start at the same moment would
// otherwise all try the same number first, and all but one would fail.
inline std::vector<std::string> XvfbRun() {
  return {"xvfb-run", "-a", "-n", std::to_string(100 + ::getpid() % 800)};
}

// True in the inner run. In the outer one: runs the inner one (wrap, then
// this binary filtered to this test, with env added) and returns false.
inline bool InOwnSession(const std::vector<std::string>& wrap,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
  if (const char* inside = std::getenv(kInOwnSessionEnv); inside && *inside) return true;
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    ADD_FAILURE() << "no /proc/self/exe";
    return false;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ToolDir tools(WindowTools());
  TempDir home;
  base::ProcessOptions opts;
  opts.argv = wrap;
  // The first wrapper is found on the test's own PATH.
  if (!opts.argv.empty() && opts.argv[0].find('/') == std::string::npos) opts.argv[0] = tools.path() + "/" + opts.argv[0];
  opts.argv.push_back(self);
  opts.argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  opts.env = {{kInOwnSessionEnv, "1"},
              {"PATH", tools.path()},
              {"HOME", home.path()},
              {"XDG_CACHE_HOME", home.Join(".cache")},
              {"XDG_CONFIG_HOME", home.Join(".config")},
              {"XDG_DATA_HOME", home.Join(".local/share")},
              {"XDG_RUNTIME_DIR", home.Join("run")},
              {"DBUS_SESSION_BUS_ADDRESS", ""}};
  (void)base::MkdirAll(home.Join("run"), 0700);
  // Under LeakSanitizer the GUI libraries' own caches are no leak of ours.
  opts.env.emplace_back("LSAN_OPTIONS", std::string("suppressions=") + LS_SOURCE_DIR +
                                            "/testing/lsan-system-libraries.supp:print_suppressions=0");
  for (auto& kv : env) opts.env.push_back(std::move(kv));
  auto r = base::Run(std::move(opts), std::chrono::seconds(240));
  EXPECT_EQ(r.exit_code, 0) << r.combined;
  EXPECT_NE(r.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r.combined;
  return false;
}

}  // namespace larkspindle::testing
