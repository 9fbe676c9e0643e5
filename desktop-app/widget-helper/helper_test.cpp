#include "desktop-app/widget-helper/helper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "desktop-app/internal/widgetauth/token.h"
#include "internal/base/process.h"
#include "testing/service_fixture.h"
#include "testing/wait.h"
#include "testing/widget_service.h"

namespace larkspindle::widgethelper {
namespace {

using namespace std::chrono_literals;

const std::string kCredential = std::string(42, 'A') + "Q";

std::string HelperBinary() { return testing::BuildDir() + "/bin/larkspindle-widget"; }

struct Helper {
  std::shared_ptr<base::Process> proc;
  std::mutex mu;
  std::vector<std::string> lines;

  Helper(std::vector<std::string> args, const std::string& input) {
    base::ProcessOptions opts;
    opts.argv = {HelperBinary()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.stdin_mode = base::ProcessStdin::kText;
    opts.stdin_text = input;
    opts.env = {{std::string(kPollIntervalEnv), "100"}};
    opts.stdout_to = base::ProcessOutput::Pipe();
    opts.on_stdout_line = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    auto started = base::Process::Start(std::move(opts));
    EXPECT_FALSE(started.err) << started.err.message();
    proc = started.value;
  }
  ~Helper() {
    if (proc) {
      (void)proc->Kill();
      (void)proc->Wait();
    }
  }
  size_t LineCount() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  // The exit code once it has ended within the limit; -100 when it still runs.
  int ExitWithin(std::chrono::milliseconds limit) {
    if (!testing::WaitUntil([&] { return proc->Finished(); }, limit)) return -100;
    (void)proc->Wait();
    return proc->exit_code();
  }
};

TEST(WidgetHelper, RefusesBadArgumentsAndCredentials) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int want;
  } cases[] = {
      {"no arguments", {}, kCredential + "\n", kExitUsage},
      {"endpoint missing", {"--endpoint"}, kCredential + "\n", kExitUsage},
      {"other flag", {"--url", "http://127.0.0.1:9000"}, kCredential + "\n", kExitUsage},
      {"extra argument", {"--endpoint", "http://127.0.0.1:9000", "x"}, kCredential + "\n", kExitUsage},
      {"not loopback", {"--endpoint", "http://example.com:9000"}, kCredential + "\n", kExitUsage},
      {"https", {"--endpoint", "https://127.0.0.1:9000"}, kCredential + "\n", kExitUsage},
      {"with path", {"--endpoint", "http://127.0.0.1:9000/x"}, kCredential + "\n", kExitUsage},
      {"no input", {"--endpoint", "http://127.0.0.1:9000"}, "", kExitBadCredential},
      {"padded", {"--endpoint", "http://127.0.0.1:9000"}, kCredential + "=\n", kExitBadCredential},
      {"leading blank", {"--endpoint", "http://127.0.0.1:9000"}, " " + kCredential + "\n", kExitBadCredential},
      {"short", {"--endpoint", "http://127.0.0.1:9000"}, kCredential.substr(1) + "\n", kExitBadCredential},
  };
  for (const Case& c : cases) {
    Helper h(c.args, c.input);
    EXPECT_EQ(h.ExitWithin(5s), c.want) << c.name;
  }
}

TEST(WidgetHelper, NothingListeningEndsAfterTwoFailures) {
  Helper h({"--endpoint", "http://127.0.0.1:" + std::to_string(testing::FreePort())}, kCredential + "\n");
  EXPECT_EQ(h.ExitWithin(5s), kExitUnreachable);
}

TEST(WidgetHelper, RightCredentialKeepsRunningUntilTheServiceGoes) {
  testing::WidgetService service(kCredential);
  ASSERT_FALSE(service.start_err()) << service.start_err().message();
  const std::string endpoint = service.Endpoint();
  ASSERT_FALSE(endpoint.empty());

  Helper h({"--endpoint", endpoint}, kCredential + "\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return h.LineCount() >= 1; })) << "the first status is written";
  // Several polls later it still runs.
  EXPECT_EQ(h.ExitWithin(600ms), -100);

  service.Kill();
  EXPECT_EQ(h.ExitWithin(5s), kExitUnreachable);
}

TEST(WidgetHelper, WrongCredentialExitsAtOnce) {
  testing::WidgetService service(kCredential);
  const std::string endpoint = service.Endpoint();
  ASSERT_FALSE(endpoint.empty());
  Helper h({"--endpoint", endpoint}, widgetauth::GenerateToken().value + "\n");
  EXPECT_EQ(h.ExitWithin(1s), kExitRefused);
}

TEST(WidgetHelper, TerminateEndsItCleanly) {
  testing::WidgetService service(kCredential);
  const std::string endpoint = service.Endpoint();
  ASSERT_FALSE(endpoint.empty());
  Helper h({"--endpoint", endpoint}, kCredential + "\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return h.LineCount() >= 1; }));
  ASSERT_FALSE(h.proc->Signal(SIGTERM));
  EXPECT_EQ(h.ExitWithin(5s), kExitStopped);
}

}  // namespace
}  // namespace larkspindle::widgethelper
