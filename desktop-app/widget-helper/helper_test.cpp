/*
 * Tests the helper end to end by starting the built larkspindle-widget binary through
 * HelperProcess with both display variables empty, so each run takes the headless path and polls
 * every 100 ms. The process tests check exit codes for bad arguments, bad credentials, refusal,
 * unreachability and SIGTERM, and check the output lines while a test WidgetService answers.
 * StatusClient is also called in-process against the same service, and Place and the position file
 * are tested as plain functions.
 */
#include "desktop-app/widget-helper/helper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "desktop-app/internal/widgetauth/token.h"
#include "desktop-app/widget-helper/helper_process_test.h"
#include "desktop-app/widget-helper/position.h"
#include "desktop-app/widget-helper/status_client.h"
#include "desktop-app/widget-helper/window.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/process.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/widget_service.h"

namespace larkspindle::widgethelper {
namespace {

using namespace std::chrono_literals;

// The credential each WidgetService below is built with; the cases expect one character fewer, a
// trailing "=" or a leading blank to be rejected.
const std::string kCredential = std::string(42, 'A') + "Q";

// Headless: the window has tests of its own.
struct Helper : HelperProcess {
  // Empty DISPLAY and WAYLAND_DISPLAY make RunWindow return kNoWindow at once, so the headless
  // loop runs even on a machine with a display.
  Helper(std::vector<std::string> args, const std::string& input)
      : HelperProcess(std::move(args), input, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}) {}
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
  // Each case starts a fresh process; the argument and credential checks end the process before
  // any poll is made.
  for (const Case& c : cases) {
    Helper h(c.args, c.input);
    EXPECT_EQ(h.ExitWithin(5s), c.want) << c.name;
  }
}

TEST(WidgetHelper, NothingListeningEndsAfterTwoFailures) {
  // FreePort gives a port the test expects nothing to listen on, so two failed polls 100 ms apart
  // end the helper with kExitUnreachable well within 5 s.
  Helper h({"--endpoint", "http://127.0.0.1:" + std::to_string(testing::FreePort())}, kCredential + "\n");
  EXPECT_EQ(h.ExitWithin(5s), kExitUnreachable);
}

TEST(WidgetHelper, RightCredentialKeepsRunningUntilTheServiceGoes) {
  testing::WidgetService service(kCredential);
  ASSERT_FALSE(service.start_err()) << service.start_err().message();
  const std::string endpoint = service.Endpoint();
  ASSERT_FALSE(endpoint.empty());

  Helper h({"--endpoint", endpoint}, kCredential + "\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return h.LineCount() >= 2; })) << "the first status is written";
  {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.lines[0], kFaceHeadlessLine) << "without a display it says so first";
    EXPECT_TRUE(base::HasPrefix(h.lines[1], R"({"ok":true,)")) << h.lines[1];
  }
  // Several polls later it still runs.
  EXPECT_EQ(h.ExitWithin(600ms), -100);

  // With the service gone each poll fails, and the second failure in a row ends the helper.
  service.Kill();
  EXPECT_EQ(h.ExitWithin(5s), kExitUnreachable);
}

TEST(WidgetHelper, WrongCredentialExitsAtOnce) {
  testing::WidgetService service(kCredential);
  const std::string endpoint = service.Endpoint();
  ASSERT_FALSE(endpoint.empty());
  // A freshly generated token passes the credential check but is not the service's, so the first
  // poll gets 401 and the helper exits without a second poll.
  Helper h({"--endpoint", endpoint}, widgetauth::GenerateToken().value + "\n");
  EXPECT_EQ(h.ExitWithin(1s), kExitRefused);
}

TEST(WidgetHelper, TerminateEndsItCleanly) {
  testing::WidgetService service(kCredential);
  const std::string endpoint = service.Endpoint();
  ASSERT_FALSE(endpoint.empty());
  Helper h({"--endpoint", endpoint}, kCredential + "\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return h.LineCount() >= 2; }));
  // SIGTERM reaches the handler installed in main, which calls _exit with kExitStopped.
  ASSERT_FALSE(h.proc->Signal(SIGTERM));
  EXPECT_EQ(h.ExitWithin(5s), kExitStopped);
}

TEST(StatusClient, ReadsWhatTheServiceAnswersOnlyWithItsCredential) {
  testing::WidgetService service(kCredential);
  const std::string endpoint = service.Endpoint();
  ASSERT_FALSE(endpoint.empty());

  // Called in-process: the answer must parse into WidgetStatus and come back as a line without a
  // line feed.
  const Poll answered = StatusClient(endpoint, kCredential).Ask();
  ASSERT_EQ(answered.outcome, Poll::Outcome::kAnswered);
  EXPECT_TRUE(answered.state.ok);
  EXPECT_FALSE(answered.state.paired);
  EXPECT_TRUE(answered.state.codex.home_detected);
  EXPECT_TRUE(base::HasPrefix(answered.state.service.listen, "127.0.0.1:")) << answered.line;
  EXPECT_FALSE(answered.state.service.version.empty());
  EXPECT_FALSE(answered.state.service.started_at.empty());
  EXPECT_EQ(answered.line.find('\n'), std::string::npos);

  EXPECT_EQ(StatusClient(endpoint, widgetauth::GenerateToken().value).Ask().outcome, Poll::Outcome::kRefused);
  service.Kill();
  // After Kill the request gets no response at all, which is kFailed rather than kRefused.
  EXPECT_EQ(StatusClient(endpoint, kCredential).Ask().outcome, Poll::Outcome::kFailed);
}

TEST(Place, KeepsTheWidgetWhollyOnTheScreen) {
  const Area screen{0, 0, 1366, 768};
  // A ball with no saved place goes 24 px in from the top right; one past the bottom right corner
  // is pulled back to the edges; negative coordinates go to 0; a 300×220 panel near the right edge
  // moves left; a window larger than the screen keeps its corner at the origin.
  struct Case {
    std::optional<Position> wanted;
    int w, h;
    Position want;
  } cases[] = {
      {std::nullopt, 64, 64, {1366 - 64 - 24, 24}},  // first start: top right
      {Position{100, 200}, 64, 64, {100, 200}},
      {Position{1350, 760}, 64, 64, {1366 - 64, 768 - 64}},
      {Position{-40, -10}, 64, 64, {0, 0}},
      {Position{1300, 40}, 300, 220, {1366 - 300, 40}},  // the panel opens inward
      {Position{10, 10}, 2000, 900, {0, 0}},             // too big: its corner stays on screen
  };
  for (const auto& c : cases) EXPECT_EQ(Place(c.wanted, c.w, c.h, screen), c.want);
  // The area need not start at 0: x = 5 is lifted to the second monitor's left edge at 1366, while
  // y = 5 stays.
  EXPECT_EQ(Place(Position{5, 5}, 64, 64, {1366, 0, 1920, 1080}), (Position{1366, 5})) << "a second monitor";
}

TEST(Position, IsKeptAcrossStarts) {
  testing::TempDir dir;
  const std::string path = dir.Join("cfg/widget-position.json");
  EXPECT_FALSE(LoadPosition(path));
  // SavePosition creates the missing cfg directory; the expected text shows two-space indentation
  // and a final newline.
  ASSERT_FALSE(SavePosition(path, {320, 240}));
  EXPECT_EQ(LoadPosition(path), (Position{320, 240}));
  EXPECT_EQ(base::ReadFile(path).value, "{\n  \"x\": 320,\n  \"y\": 240\n}\n");
  // Empty text, a non-object, a missing y, a string x and text that is no JSON each read as no
  // position.
  for (const char* bad : {"", "[]", "{\"x\":1}", "{\"x\":\"1\",\"y\":2}", "not json"}) {
    dir.WriteFile("cfg/widget-position.json", bad);
    EXPECT_FALSE(LoadPosition(path)) << bad;
  }
  // An empty path stands for no configuration directory: loading gives none and saving returns an
  // error.
  EXPECT_FALSE(LoadPosition(""));
  EXPECT_TRUE(SavePosition("", {1, 2}));
}

}  // namespace
}  // namespace larkspindle::widgethelper
