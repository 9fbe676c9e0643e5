/*
 * Tests for the developer-workspace helpers: how a base URL becomes the loopback probe and listen
 * address, which listen addresses answer on loopback, how a configuration is normalised and when a
 * change needs a restart, how a start-script exit is worded, and the PATH, label and repository
 * helpers. It also pins the JSON shape of the records the page reads. The GoLookupTest fixture
 * points PATH at an empty directory and writes a fake go script, so each lookup test decides by
 * itself where go can be found: on PATH, in a candidate file or through a login shell.
 */
#include "desktop-app/internal/devenv/workspace.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "testing/fake_exec.h"
#include "testing/temp_dir.h"

namespace larkspindle::devenv {
namespace {

TEST(Workspace, LoopbackEndpointIsTheBaseURLPortOnLoopback) {
  struct Case {
    const char* base_url;
    const char* endpoint;
    const char* listen;
  };
  // The bracketed IPv6 case is padded with spaces and has trailing slashes, yet its port 19001 is
  // still taken.
  const Case cases[] = {
      {"http://10.0.2.2:18787", "http://127.0.0.1:18787/healthz", "127.0.0.1:18787"},
      {"http://192.168.1.5", "http://127.0.0.1:18787/healthz", "127.0.0.1:18787"},
      {"https://dev.example.test", "http://127.0.0.1:18787/healthz", "127.0.0.1:18787"},
      {"https://dev.example.test:19000/base/?q=1#f", "http://127.0.0.1:19000/healthz", "127.0.0.1:19000"},
      {" http://[fd00::1]:19001/// ", "http://127.0.0.1:19001/healthz", "127.0.0.1:19001"},
      {"", "http://127.0.0.1:18787/healthz", "127.0.0.1:18787"},
      {"http://bad host:1", "http://127.0.0.1:18787/healthz", "127.0.0.1:18787"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    EXPECT_EQ(LoopbackHealthEndpoint(c.base_url), c.endpoint);
    EXPECT_EQ(LoopbackListenForBaseURL(c.base_url), c.listen);
  }
}

// Hosts compare without regard to case and ports compare by value: "LOCALHOST:08787" reaches 8787.
// "[::1]" is not one of the accepted hosts, so it does not reach loopback. A listen address with
// no port, or an empty one, never matches.
TEST(Workspace, AServiceReachesTheLoopbackListenOnlyOnItsPortAndAHostThatServesLoopback) {
  struct Case {
    const char* listen;
    bool reaches;  // 127.0.0.1:8787
  };
  const Case cases[] = {
      {"0.0.0.0:8787", true},   {"127.0.0.1:8787", true},    {" localhost:8787 ", true}, {"[::]:8787", true},
      {":8787", true},          {"LOCALHOST:08787", true},   {"0.0.0.0:8788", false},    {"192.168.1.5:8787", false},
      {"127.0.0.2:8787", false}, {"[::1]:8787", false},      {"127.0.0.1", false},       {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(ListenReachesLoopback(c.listen, "127.0.0.1:8787"), c.reaches);
  }
}

// Validation runs even when enabled is false: a blank repository fails first. The unknown mode is
// reported trimmed. A base URL without a scheme, with a bad host, or with a fragment right after
// the port is rejected with the same message.
TEST(Workspace, NormalizeValidatesEnabledOrNot) {
  testing::TempDir repo;
  struct Case {
    const char* name;
    Config in;
    std::string error;
  };
  const Case cases[] = {
      {"blank repository", {.enabled = false, .repo_path = "  "}, "请先选择开发仓库"},
      {"missing repository", {.enabled = true, .repo_path = repo.Join("nope")}, "开发仓库路径不存在"},
      {"a file as repository", {.enabled = true, .repo_path = repo.WriteFile("f", "")}, "开发仓库路径不存在"},
      {"unknown mode", {.enabled = true, .mode = " external ", .repo_path = repo.path()}, "未知开发环境模式：external"},
      {"not a request target", {.enabled = true, .repo_path = repo.path(), .base_url = "10.0.2.2:18787"},
       "开发环境地址不合法"},
      {"bad URL", {.enabled = true, .repo_path = repo.path(), .base_url = "http://bad host"}, "开发环境地址不合法"},
      {"a fragment where the port ends",
       {.enabled = true, .repo_path = repo.path(), .base_url = "http://10.0.2.2:18787#dev"},
       "开发环境地址不合法"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeConfig(c.in).err.message(), c.error);
  }
  // In the accepted case the mode defaults to "workspace", the trailing slashes of the base URL
  // are dropped and the host alias is trimmed. repo_path and device_name come back exactly as
  // given, spaces included.
  auto ok = NormalizeConfig({.enabled = true, .repo_path = " " + repo.path() + " ", .base_url = " http://h:1/// ",
                             .device_name = " w ", .host_alias = " 10.0.3.2 "});
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.value.mode, "workspace");
  EXPECT_EQ(ok.value.base_url, "http://h:1");
  EXPECT_EQ(ok.value.host_alias, "10.0.3.2");
  EXPECT_EQ(ok.value.repo_path, " " + repo.path() + " ");
  EXPECT_EQ(ok.value.device_name, " w ");
  // A config with an empty base URL gets the default developer URL.
  EXPECT_EQ(NormalizeConfig({.repo_path = repo.path()}).value.base_url, "http://10.0.2.2:18787");
}

// ConfigChanged compares the configs after normalising them. "/src/app/./" counts as the same
// checkout, and a padded host alias counts as the same alias. The managed-tunnel flag does count
// as a change.
TEST(Workspace, OnlyTheDeviceNameChangesNothing) {
  const Config base{.enabled = true, .mode = "workspace", .repo_path = "/src/app", .base_url = "http://h:1",
                    .device_name = "watch", .host_alias = "10.0.2.2"};
  // Copies base, applies one change and compares, so each expectation tests a single field.
  auto with = [&](auto change) {
    Config c = base;
    change(c);
    return ConfigChanged(base, c);
  };
  EXPECT_FALSE(with([](Config& c) { c.device_name = "other"; }));
  EXPECT_FALSE(with([](Config& c) { c.repo_path = "/src/app/./"; }));
  EXPECT_FALSE(with([](Config& c) { c.host_alias = " 10.0.2.2 "; }));
  EXPECT_TRUE(with([](Config& c) { c.managed_tunnel_enabled = true; }));
  EXPECT_TRUE(with([](Config& c) { c.base_url = "http://h:2"; }));
  EXPECT_TRUE(with([](Config& c) { c.repo_path = "/src/other"; }));
  EXPECT_TRUE(with([](Config& c) { c.enabled = false; }));
  EXPECT_TRUE(with([](Config& c) { c.host_alias = "10.0.3.2"; }));
}

// An exit code of 127 with "go: command not found" maps to kGoNotFound. An unset
// LARKSPINDLE_GO_BIN, or a missing go binary path, maps to the toolchain message. Any other "No
// such file" line keeps the error text, trimmed. The error text is matched without regard to case.
TEST(Workspace, ExitClassification) {
  // The same text as kGoToolchainUnusable, written out in full.
  const char* kNoToolchain = "未找到可用的 Go 工具链。请确认 Go 已安装，并重新打开 Desktop。";
  struct Case {
    const char* err;
    std::vector<std::string> lines;
    const char* want;
  };
  const Case cases[] = {
      {"exit status 127", {"start-local.sh: line 3: go: command not found"}, kGoNotFound},
      {"exit status 1", {"exec: LARKSPINDLE_GO_BIN unset"}, kNoToolchain},
      {"exit status 1", {"/usr/local/go/bin/go: No such file or directory"}, kNoToolchain},
      {"exit status 1", {"cat: x: No such file or directory"}, "exit status 1"},
      {" signal: killed ", {"building"}, "signal: killed"},
      // The error text is looked at before the lines.
      {"GO: Command Not Found", {"no such file or directory: go.mod"}, kGoNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ClassifyWorkspaceError(c.err, c.lines), c.want);
  }
}

// PrependPathDir trims dir and does not add it twice. An empty PATH becomes dir alone, and a blank
// dir leaves PATH as it is. StartCommandLabel is relative only when the script lies under the
// repo. EnvFilePath trims the checkout first.
TEST(Workspace, PathsAndLabels) {
  EXPECT_EQ(PrependPathDir("/usr/bin:/bin", " /opt/go/bin "), "/opt/go/bin:/usr/bin:/bin");
  EXPECT_EQ(PrependPathDir("/usr/bin:/opt/go/bin", "/opt/go/bin"), "/usr/bin:/opt/go/bin");
  EXPECT_EQ(PrependPathDir("", "/opt/go/bin"), "/opt/go/bin");
  EXPECT_EQ(PrependPathDir("/usr/bin", "  "), "/usr/bin");
  EXPECT_EQ(StartCommandLabel("/src/app", "/src/app/scripts/start-local.sh"), "scripts/start-local.sh");
  EXPECT_EQ(StartCommandLabel("/src/app", "/elsewhere/start-local.sh"), "/elsewhere/start-local.sh");
  EXPECT_EQ(StartCommandLabel("", "/src/app/scripts/start-local.sh"), "");
  EXPECT_EQ(EnvFilePath(" /src/app "), "/src/app/.env.development");
  EXPECT_EQ(EnvFilePath(" "), "");
}

// Without the script, the single entry is autoDetected but invalid, with a message. Once an
// executable script exists, the padded path is trimmed and the entry becomes valid.
TEST(Workspace, RepositoriesAreTheGivenCheckoutOnly) {
  testing::TempDir dir;
  EXPECT_TRUE(DetectRepositories("  ").empty());
  auto without = DetectRepositories(dir.path());
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0], (Repository{dir.path(), base::BaseName(dir.path()), true, false,
                                    "所选仓库缺少 scripts/start-local.sh"}));
  dir.WriteFile("scripts/start-local.sh", "#!/bin/sh\n", 0755);
  auto with = DetectRepositories(" " + dir.path() + " ");
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0], (Repository{dir.path(), base::BaseName(dir.path()), true, true, "start-local.sh"}));
}

// The records as the page reads them: keys in their places, empty texts left
// out where they may be.
TEST(Workspace, RecordsAsThePageReadsThem) {
  // An empty Health keeps only ok and message. An empty Config keeps enabled, mode and
  // managedTunnelEnabled. A Repository drops only an empty message.
  struct Case {
    const char* name;
    std::string json;
    const char* want;
  };
  const Case cases[] = {
      {"an answered probe",
       base::ToJson(Health{true, "HTTP 200", "http://127.0.0.1:18787/healthz", "127.0.0.1:18787",
                           "http://10.0.2.2:18787", "2026-01-02T03:04:05+08:00"})
           .dump(),
       R"({"ok":true,"message":"HTTP 200","endpoint":"http://127.0.0.1:18787/healthz","listen":"127.0.0.1:18787",)"
       R"("publicBaseUrl":"http://10.0.2.2:18787","checkedAt":"2026-01-02T03:04:05+08:00"})"},
      {"an empty probe", base::ToJson(Health{}).dump(), R"({"ok":false,"message":""})"},
      {"an empty configuration", base::ToJson(Config{}).dump(),
       R"({"enabled":false,"mode":"","managedTunnelEnabled":false})"},
      {"a log line", base::ToJson(LogLine{"2026-01-02T03:04:05+08:00", "开发环境已停止"}).dump(),
       R"({"at":"2026-01-02T03:04:05+08:00","message":"开发环境已停止"})"},
      {"a valid checkout", base::ToJson(Repository{"/src/app", "app", true, true, "start-local.sh"}).dump(),
       R"({"path":"/src/app","label":"app","autoDetected":true,"valid":true,"message":"start-local.sh"})"},
      {"a checkout without a message", base::ToJson(Repository{"", "", false, false, ""}).dump(),
       R"({"path":"","label":"","autoDetected":false,"valid":false})"},
  };
  // The dumped text is compared as a whole, so key order is part of each expectation.
  for (const Case& c : cases) EXPECT_EQ(c.json, c.want) << c.name;
}

// Members initialise in declaration order. That order lets empty_ exist before path_ sets PATH to
// it, and dir_ exist before go_ is written into it.
class GoLookupTest : public ::testing::Test {
 protected:
  // PATH without go.
  testing::TempDir empty_;
  testing::ScopedEnv path_{"PATH", empty_.path()};
  testing::TempDir dir_;
  std::string go_ = testing::WriteScript(dir_.path(), "go", "exit 0");
};

// The first three candidates are skipped: one is missing, one has no execute bit, one is a
// directory. So go_ is chosen. Once bin supplies a go on PATH, it beats the whole list.
TEST_F(GoLookupTest, CandidateFilesInOrderAfterPath) {
  const std::string not_executable = dir_.WriteFile("plain/go", "", 0644);
  GoLookupOptions o;
  o.candidate_files = {dir_.Join("missing/go"), not_executable, dir_.path(), go_};
  EXPECT_EQ(DiscoverGoBinary(o).value, go_);
  // go on PATH wins.
  testing::FakeBinDir bin;
  const std::string on_path = bin.Add("go", "exit 0");
  EXPECT_EQ(DiscoverGoBinary(o).value, on_path);
}

// The sleeping shell is killed at the limit, and the missing one is passed over. The wrong one
// prints something that is not a usable path. The good one prints go_ padded with spaces and
// records its arguments. The answer is trimmed before it is used.
TEST_F(GoLookupTest, LoginShellsAreAskedAndASleepingOneIsPassedOver) {
  const std::string sleeping = testing::WriteScript(dir_.path(), "sleepy-sh", "exec sleep 60");
  const std::string wrong = testing::WriteScript(dir_.path(), "wrong-sh", "echo not-a-path");
  const std::string args = dir_.Join("args.txt");
  const std::string good = testing::WriteScript(
      dir_.path(), "good-sh", "printf '%s\\n' \"$@\" > '" + args + "'\necho '  " + go_ + "  '");
  GoLookupOptions o;
  o.shells = {sleeping, dir_.Join("missing-sh"), wrong, good};
  // A short limit keeps the sleeping shell (sleep 60) from holding up the test.
  o.shell_limit = std::chrono::milliseconds(300);
  auto found = DiscoverGoBinary(o);
  ASSERT_FALSE(found.err) << found.err.message();
  EXPECT_EQ(found.value, go_);
  // printf writes one argument per line: the shell is run as a login shell with "-lc".
  EXPECT_EQ(base::ReadFile(args).value, "-lc\ncommand -v go\n");
  o.shells = {sleeping, wrong};
  // With no shell answering usefully, the lookup ends in kGoNotFound.
  EXPECT_EQ(DiscoverGoBinary(o).err.message(), kGoNotFound);
}

// $SHELL is trimmed and asked first. bash then appears only once in the shell list. Candidate
// files are the fixed locations, followed by two under the temporary HOME.
TEST(GoLookupDefaults, ShellsFollowShellWithoutRepeats) {
  testing::ScopedEnv shell("SHELL", " /bin/bash ");
  testing::TempHome home;
  GoLookupOptions o = DefaultGoLookupOptions();
  EXPECT_EQ(o.shells, (std::vector<std::string>{"/bin/bash", "/bin/zsh", "/bin/sh"}));
  EXPECT_EQ(o.candidate_files,
            (std::vector<std::string>{"/opt/homebrew/bin/go", "/usr/local/bin/go", "/usr/local/go/bin/go",
                                      home.Join(".asdf/shims/go"), home.Join(".local/bin/go")}));
}

}  // namespace
}  // namespace larkspindle::devenv
