#include "desktop-app/internal/widget/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>

#include "desktop-app/internal/widget/locator.h"
#include "desktop-app/internal/widgettransport/endpoint.h"
#include "testing/wait.h"

namespace larkspindle::widget {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;
using TimePoint = std::chrono::system_clock::time_point;

const std::string kToken = std::string(42, 'A') + "Q";
// What the status says once the helper has ended too often.
const std::string kGaveUpText = "悬浮球已连续退出，已停止自动重试";
const std::string kEndpoint = "http://127.0.0.1:9000";

}  // namespace

void PrintTo(const Status& s, std::ostream* os) { *os << base::ToJson(s).dump(); }

namespace {

// A helper that runs until killed, or ends as soon as it has started.
class FakeProcess final : public Process {
 public:
  explicit FakeProcess(bool exits_at_once, base::Error kill_err = {})
      : exited_(exits_at_once), kill_err_(std::move(kill_err)) {}
  // Ends the helper; kill_err stands for a kill that reports a failure.
  base::Error Kill() override {
    std::lock_guard lock(mu_);
    killed_ = true;
    exited_ = true;
    cv_.notify_all();
    return kill_err_;
  }
  base::Error Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
    return {};
  }
  bool killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  bool killed_ = false;
  const base::Error kill_err_;
};

// A clock that moves only when a sleep passes, and sleeps that either pass at
// once or wait until the test lets them. Shared with the manager's tasks,
// which may outlive a test; Close lets every sleep pass.
class FakeTime {
 public:
  explicit FakeTime(bool hold_sleeps) : hold_(hold_sleeps) {}
  TimePoint Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    if (hold_) {
      ++waiting_;
      cv_.wait(lock, [&] { return released_ > 0 || closed_; });
      if (released_ > 0) --released_;
      --waiting_;
    }
    now_ += d;
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const bool hold_;
  TimePoint now_ = TimePoint(std::chrono::seconds(1'700'000'000));
  int waiting_ = 0;
  int released_ = 0;
  bool closed_ = false;
  std::vector<std::chrono::milliseconds> sleeps_;
};

struct Start {
  TimePoint at;
  std::string path;
  std::string token;
  std::vector<std::string> args;
  std::shared_ptr<FakeProcess> process;
};

// What the fake locator and starter share with the test.
struct Shared {
  explicit Shared(bool hold_sleeps, bool exits_at_once) : time(hold_sleeps), exits_at_once(exits_at_once) {}
  FakeTime time;
  const bool exits_at_once;
  std::atomic<bool> missing_helper{false};
  std::atomic<bool> kills_fail{false};
  std::mutex mu;
  std::condition_variable cv;
  bool hold_starts = false;
  int entered = 0;
  std::vector<Start> starts;
};

struct Fixture {
  explicit Fixture(bool hold_sleeps = false, bool exits_at_once = false)
      : shared(std::make_shared<Shared>(hold_sleeps, exits_at_once)), time(shared->time), mu(shared->mu) {
    auto s = shared;
    manager = NewManagerWithDependencies(
        [s]() -> base::Result<Program> {
          if (s->missing_helper) return ErrHelperNotFound;
          return Program("/bundle/larkspindle-widget");
        },
        [s](const Program& program, const std::string& token,
            const std::vector<std::string>& args) -> base::Result<std::shared_ptr<Process>> {
          const std::string& path = program.path;
          std::unique_lock lock(s->mu);
          ++s->entered;
          s->cv.wait(lock, [&] { return !s->hold_starts; });
          auto p = std::make_shared<FakeProcess>(
              s->exits_at_once, s->kills_fail ? base::Error::New("kill: operation not permitted") : base::Error{});
          s->starts.push_back(Start{s->time.Now(), path, token, args, p});
          return std::shared_ptr<Process>(p);
        },
        []() -> base::Result<std::string> { return kToken; },
        [s](std::chrono::milliseconds d) { s->time.Sleep(d); }, [s] { return s->time.Now(); });
  }
  ~Fixture() {
    (void)manager->Stop();
    time.Close();
    HoldStarts(false);
  }
  size_t StartCount() {
    std::lock_guard lock(mu);
    return shared->starts.size();
  }
  Start StartAt(size_t i) {
    std::lock_guard lock(mu);
    return shared->starts.at(i);
  }
  int Entered() {
    std::lock_guard lock(mu);
    return shared->entered;
  }
  void HoldStarts(bool hold) {
    std::lock_guard lock(mu);
    shared->hold_starts = hold;
    shared->cv.notify_all();
  }

  std::shared_ptr<Shared> shared;
  FakeTime& time;
  std::mutex& mu;
  std::shared_ptr<Manager> manager;
};

TEST(WidgetManager, HelperExitingAtOnceIsRetriedAfter1And5And15SecondsThenGivenUp) {
  Fixture f(/*hold_sleeps=*/false, /*exits_at_once=*/true);
  const TimePoint t0 = f.time.Now();
  EXPECT_FALSE(f.manager->Enable(kEndpoint));
  ASSERT_TRUE(WaitUntil([&] { return f.manager->GetStatus().message == kGaveUpText; }))
      << f.manager->GetStatus().message;
  ASSERT_EQ(f.StartCount(), 4u);
  const std::chrono::seconds want[] = {0s, 1s, 6s, 21s};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f.StartAt(i).at - t0, want[i]) << "start " << i;

  Status st = f.manager->GetStatus();
  EXPECT_TRUE(st.enabled);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.restart_attempts, 3);
  EXPECT_EQ(st.endpoint, kEndpoint);

  // Failures were recorded at 0, 1 and 6 s; each leaves the window exactly
  // 300 s later, and not a moment before.
  f.time.Advance(300s - 21s - 1ms);  // 299.999 s after the first
  EXPECT_EQ(f.manager->GetStatus().restart_attempts, 3);
  f.time.Advance(1ms);  // 300 s after the first
  EXPECT_EQ(f.manager->GetStatus().restart_attempts, 2);
  f.time.Advance(6s);  // 300 s after the third
  EXPECT_EQ(f.manager->GetStatus().restart_attempts, 0);
  EXPECT_EQ(f.StartCount(), 4u) << "nothing is started after giving up";

  // Enable starts over with the full budget.
  EXPECT_FALSE(f.manager->Enable(kEndpoint));
  ASSERT_TRUE(WaitUntil([&] { return f.StartCount() == 8 && f.manager->GetStatus().message == kGaveUpText; }));
}

// Only a new activation leaves the given-up state. Resume and UpdateEndpoint
// keep the failures of the last five minutes, so a helper that fails again
// at once gives up at once, without another retry.
TEST(WidgetManager, AfterGivingUpResumeAndUpdateEndpointKeepTheHistory) {
  Fixture f(/*hold_sleeps=*/false, /*exits_at_once=*/true);
  ASSERT_FALSE(f.manager->Enable(kEndpoint));
  ASSERT_TRUE(WaitUntil([&] { return f.manager->GetStatus().message == kGaveUpText; }));
  ASSERT_EQ(f.StartCount(), 4u);
  const struct {
    const char* name;
    std::function<base::Error()> activate;
    std::string endpoint;
  } cases[] = {
      {"resume", [&] { return f.manager->Resume(kEndpoint); }, kEndpoint},
      {"same endpoint", [&] { return f.manager->UpdateEndpoint(kEndpoint + "/"); }, kEndpoint},
      {"new endpoint", [&] { return f.manager->UpdateEndpoint("http://127.0.0.1:9001"); }, "http://127.0.0.1:9001"},
  };
  size_t starts = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.activate());
    ++starts;
    ASSERT_EQ(f.StartCount(), starts);
    EXPECT_EQ(f.StartAt(starts - 1).args, (std::vector<std::string>{"--endpoint", c.endpoint}));
    ASSERT_TRUE(WaitUntil([&] {
      const Status st = f.manager->GetStatus();
      return !st.running && st.message == kGaveUpText;
    }));
    // Give a stray retry every chance to show itself.
    EXPECT_FALSE(WaitUntil([&] { return f.StartCount() > starts; }, 200ms));
    EXPECT_EQ(f.manager->GetStatus(), (Status{true, false, c.endpoint, 3, kGaveUpText}));
  }
  EXPECT_EQ(f.time.Sleeps(), (std::vector<std::chrono::milliseconds>{1s, 5s, 15s}));
}

// A helper that is replaced or started too late is killed, and the kill's
// failure is no concern of the caller; only Stop reports it.
TEST(WidgetManager, OnlyStopReportsAFailedKill) {
  Fixture f;
  f.shared->kills_fail = true;
  ASSERT_FALSE(f.manager->Enable(kEndpoint));
  EXPECT_FALSE(f.manager->UpdateEndpoint("http://127.0.0.1:9001"));
  EXPECT_FALSE(f.manager->Resume("http://127.0.0.1:9002"));
  EXPECT_FALSE(f.manager->Enable(kEndpoint));
  ASSERT_EQ(f.StartCount(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(f.StartAt(i).process->killed()) << "helper " << i;
  EXPECT_EQ(f.manager->GetStatus(), (Status{true, true, kEndpoint, 0, ""}));

  EXPECT_EQ(f.manager->Stop().message(), "kill: operation not permitted");
  EXPECT_TRUE(f.StartAt(3).process->killed());
  EXPECT_EQ(f.manager->GetStatus(), (Status{false, false, "", 0, ""}));

  // A start that ends after a newer Stop: its helper is killed, quietly.
  f.HoldStarts(true);
  std::thread enabling([&] { EXPECT_FALSE(f.manager->Enable("http://127.0.0.1:9003")); });
  ASSERT_TRUE(WaitUntil([&] { return f.Entered() == 5; }));
  EXPECT_FALSE(f.manager->Stop()) << "nothing was held";
  f.HoldStarts(false);
  enabling.join();
  ASSERT_EQ(f.StartCount(), 5u);
  EXPECT_TRUE(f.StartAt(4).process->killed());
  EXPECT_EQ(f.manager->GetStatus(), (Status{false, false, "", 0, ""}));
}

TEST(WidgetManager, MissingHelperIsRetriedThenGivenUp) {
  Fixture f(/*hold_sleeps=*/true);
  f.shared->missing_helper = true;
  base::Error err = f.manager->Enable(kEndpoint);
  EXPECT_TRUE(err == ErrHelperNotFound);
  Status st = f.manager->GetStatus();
  EXPECT_EQ(st.message, "LarkSpindle 悬浮球辅助程序未找到，正在重试");
  EXPECT_EQ(st.restart_attempts, 1);
  EXPECT_TRUE(st.enabled);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return f.time.Waiting() == 1; }));
    f.time.ReleaseOne();
  }
  ASSERT_TRUE(WaitUntil([&] { return f.manager->GetStatus().message == kGaveUpText; }));
  EXPECT_EQ(f.manager->GetStatus().restart_attempts, 3);
  EXPECT_EQ(f.time.Sleeps(), (std::vector<std::chrono::milliseconds>{1s, 5s, 15s}));
  EXPECT_EQ(f.StartCount(), 0u);
}

TEST(WidgetManager, RefusedEndpointChangesNothing) {
  Fixture f;
  base::Error err = f.manager->Enable("http://example.com:9000");
  EXPECT_TRUE(err == widgettransport::ErrInvalidEndpoint);
  EXPECT_FALSE(f.manager->GetStatus().enabled);
  EXPECT_EQ(f.StartCount(), 0u);
}

TEST(WidgetManager, StartsWithTheCredentialAndOnlyTheEndpointArguments) {
  Fixture f;
  ASSERT_FALSE(f.manager->Enable("http://127.0.0.1:9000/"));
  ASSERT_EQ(f.StartCount(), 1u);
  EXPECT_EQ(f.StartAt(0).path, "/bundle/larkspindle-widget");
  EXPECT_EQ(f.StartAt(0).token, kToken);
  EXPECT_EQ(f.StartAt(0).args, (std::vector<std::string>{"--endpoint", kEndpoint}));
  Status st = f.manager->GetStatus();
  EXPECT_EQ(st, (Status{true, true, kEndpoint, 0, ""}));
}

TEST(WidgetManager, EnableTwiceWithTheSameEndpointKeepsTheHelperAndClearsHistory) {
  Fixture f(/*hold_sleeps=*/true);
  ASSERT_FALSE(f.manager->Enable(kEndpoint));
  f.StartAt(0).process->Kill();  // stands for an exit nobody asked for
  // The watcher recorded it; the retry is held, then runs.
  ASSERT_TRUE(WaitUntil([&] { return f.time.Waiting() == 1; }));
  EXPECT_EQ(f.manager->GetStatus().message, "悬浮球意外退出，正在重试");
  f.time.ReleaseOne();
  ASSERT_TRUE(WaitUntil([&] { return f.manager->GetStatus().running; }));
  EXPECT_EQ(f.manager->GetStatus().restart_attempts, 1);

  ASSERT_FALSE(f.manager->Enable(kEndpoint));
  EXPECT_EQ(f.StartCount(), 2u);
  EXPECT_FALSE(f.StartAt(1).process->killed());
  EXPECT_EQ(f.manager->GetStatus(), (Status{true, true, kEndpoint, 0, ""}));
}

TEST(WidgetManager, UpdateEndpoint) {
  // Disabled: nothing happens.
  {
    Fixture f;
    EXPECT_FALSE(f.manager->UpdateEndpoint(kEndpoint));
    EXPECT_EQ(f.StartCount(), 0u);
    EXPECT_FALSE(f.manager->GetStatus().enabled);
  }
  // Same endpoint while running: nothing happens; another endpoint moves it.
  {
    Fixture f;
    ASSERT_FALSE(f.manager->Resume(kEndpoint));
    EXPECT_FALSE(f.manager->UpdateEndpoint("http://127.0.0.1:9000/"));
    EXPECT_EQ(f.StartCount(), 1u);
    EXPECT_FALSE(f.manager->UpdateEndpoint("http://127.0.0.1:9001"));
    EXPECT_EQ(f.StartCount(), 2u);
    EXPECT_TRUE(f.StartAt(0).process->killed());
    EXPECT_EQ(f.manager->GetStatus().endpoint, "http://127.0.0.1:9001");
  }
  // Same endpoint while a retry waits: a helper starts at once, the retry then does nothing.
  {
    Fixture f(/*hold_sleeps=*/true);
    ASSERT_FALSE(f.manager->Enable(kEndpoint));
    f.StartAt(0).process->Kill();
    ASSERT_TRUE(WaitUntil([&] { return f.time.Waiting() == 1; }));
    EXPECT_FALSE(f.manager->UpdateEndpoint(kEndpoint));
    EXPECT_EQ(f.StartCount(), 2u);
    f.time.ReleaseOne();
    ASSERT_TRUE(WaitUntil([&] { return f.time.Waiting() == 0; }));
    // Give a stray retry every chance to show itself.
    EXPECT_FALSE(WaitUntil([&] { return f.StartCount() > 2; }, 200ms));
    EXPECT_TRUE(f.manager->GetStatus().running);
    EXPECT_EQ(f.manager->GetStatus().restart_attempts, 1) << "the history stays";
  }
}

TEST(WidgetManager, StopDuringARetry) {
  Fixture f(/*hold_sleeps=*/true);
  ASSERT_FALSE(f.manager->Enable(kEndpoint));
  f.StartAt(0).process->Kill();
  ASSERT_TRUE(WaitUntil([&] { return f.time.Waiting() == 1; }));
  EXPECT_FALSE(f.manager->Stop());
  f.time.ReleaseOne();
  ASSERT_TRUE(WaitUntil([&] { return f.time.Waiting() == 0; }));
  EXPECT_FALSE(WaitUntil([&] { return f.StartCount() > 1; }, 200ms));
  EXPECT_EQ(f.manager->GetStatus(), (Status{false, false, "", 1, ""}));
}

TEST(WidgetManager, StopKillsTheHelperAndItsExitIsNotAFailure) {
  Fixture f;
  ASSERT_FALSE(f.manager->Enable(kEndpoint));
  EXPECT_FALSE(f.manager->Stop());
  EXPECT_TRUE(f.StartAt(0).process->killed());
  EXPECT_FALSE(WaitUntil([&] { return f.manager->GetStatus().restart_attempts > 0; }, 200ms));
  EXPECT_EQ(f.manager->GetStatus(), (Status{false, false, "", 0, ""}));
}

TEST(WidgetManager, StartFinishingAfterStopIsKilled) {
  Fixture f;
  f.HoldStarts(true);
  std::thread enabling([&] { EXPECT_FALSE(f.manager->Enable(kEndpoint)); });
  ASSERT_TRUE(WaitUntil([&] { return f.Entered() == 1; }));
  EXPECT_FALSE(f.manager->Stop());
  f.HoldStarts(false);
  enabling.join();
  ASSERT_EQ(f.StartCount(), 1u);
  EXPECT_TRUE(f.StartAt(0).process->killed());
  EXPECT_EQ(f.manager->GetStatus(), (Status{false, false, "", 0, ""}));
}

// A manager whose sleeps wait for the test, with the given source and starter.
std::shared_ptr<Manager> HeldManager(const std::shared_ptr<FakeTime>& time, TokenSource tokens, Starter start) {
  return NewManagerWithDependencies([] { return base::Result<Program>(Program("/x")); }, std::move(start),
                                    std::move(tokens), [time](std::chrono::milliseconds d) { time->Sleep(d); },
                                    [time] { return time->Now(); });
}

TEST(WidgetManager, CredentialAndStartProblemsAreRetried) {
  auto time = std::make_shared<FakeTime>(/*hold_sleeps=*/true);
  // No source at all.
  auto none = HeldManager(time, nullptr, nullptr);
  EXPECT_EQ(none->Enable(kEndpoint).message(), "悬浮球凭据不可用");
  EXPECT_EQ(none->GetStatus().message, "悬浮球凭据不可用，正在重试");
  EXPECT_EQ(none->GetStatus().restart_attempts, 1);

  // A source that fails: its own error is returned, the status says what the user needs.
  auto failing = HeldManager(
      time, [] { return base::Result<std::string>(base::Error::New("keychain says no")); }, nullptr);
  EXPECT_EQ(failing->Enable(kEndpoint).message(), "keychain says no");
  EXPECT_EQ(failing->GetStatus().message, "悬浮球凭据不可用，正在重试");

  // A start that fails.
  auto refused = HeldManager(
      time, [] { return base::Result<std::string>(kToken); },
      [](const Program&, const std::string&, const std::vector<std::string>&)
          -> base::Result<std::shared_ptr<Process>> { return base::Error::New("fork/exec /x: permission denied"); });
  EXPECT_EQ(refused->Enable(kEndpoint).message(), "fork/exec /x: permission denied");
  EXPECT_EQ(refused->GetStatus().message, "悬浮球启动失败，正在重试");

  for (auto& m : {none, failing, refused}) EXPECT_FALSE(m->Stop());
  time->Close();
}

}  // namespace
}  // namespace larkspindle::widget
