/*
 * Tests the tunnel Manager end to end: redeeming a configuration code against an HTTP service,
 * storing the binding, launching cloudflared in token or credentials form, classifying its exits,
 * probing public health and keeping a bounded log ring. The fixture points each manager at a local
 * redeem endpoint whose answer the test sets with Answer, and at a shell script under a temporary
 * home that plays cloudflared. The script and the tests talk through files in bin_dir_: "mode"
 * picks its behaviour for the next launch, and pids.txt, argv.txt and child.pid report what ran.
 * Most tests follow Make, RedeemToken, Start or StartAndWait, then read Status and GetLogs and
 * finish with Stop.
 */
#include "desktop-app/internal/tunnel/manager.h"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "testing/fd_headroom.h"
#include "testing/fake_exec.h"
#include "testing/http_fixture.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::tunnel {
namespace {

using testing::WaitUntil;

// A stand-in for cloudflared. It appends its pid to pids.txt, then records
// its arguments (one per line) in argv.txt, and behaves as the file "mode" in its
// directory says. By default it starts a grandchild, writes kFakeUpLine as its
// last output and runs on.
constexpr const char* kFakeCloudflared = R"SH(
dir="$(dirname "$0")"
echo "$$" >> "$dir/pids.txt"
printf '%s\n' "$@" > "$dir/argv.$$" && mv "$dir/argv.$$" "$dir/argv.txt"
mode="$(cat "$dir/mode" 2>/dev/null)"
tokfile=""
prev=""
for a in "$@"; do
  [ "$prev" = "--token-file" ] && tokfile="$a"
  prev="$a"
done
echo "fake cloudflared $*"
[ -n "$tokfile" ] && echo "loaded tunnelToken=$(cat "$tokfile")"
case "$mode" in
  unauthorized) echo 'ERR Register tunnel error error="Unauthorized: Failed to get tunnel"' >&2; exit 1 ;;
  permission) echo 'ERR open credentials: permission denied' >&2; exit 1 ;;
  crash) echo 'ERR lost connection to the edge' >&2; exit 3 ;;
  clean) exit 0 ;;
  longline) head -c 70000 /dev/zero | tr '\0' 'a'; echo; echo 'ERR Unauthorized'; exit 1 ;;
  many) i=1; while [ $i -le 301 ]; do echo "line $i"; i=$((i+1)); done; exit 0 ;;
  *) sleep 1000 & echo $! > "$dir/child.pid"; echo "fake cloudflared up"; wait ;;
esac
)SH";

// The default mode prints this only after the grandchild is running, so StartAndWait counts it in
// the manager's log to know a launch's output has been captured.
constexpr const char* kFakeUpLine = "fake cloudflared up";

// The status message every successful redemption leaves, whatever state came before.
constexpr const char* kRedeemSuccess = "配置码兑换成功，已保存托管隧道绑定。";
// Both the status message of an expired tunnel and the text after "managed tunnel exited: " in the
// log when the run ends that way.
constexpr const char* kExpired = "远程访问隧道已失效，请联系管理员重新绑定设备。";

// Values that must never show in a log line or a status.
constexpr const char* kPlantedToken = "tok-PLANTED-7f3a91";
// Lands in TunnelSecret of a credentials answer, so it sits in the credentials file on disk.
constexpr const char* kPlantedSecret = "sec-PLANTED-c0ffee";
// Sent as the redeem code, so it appears in the request body the service records.
constexpr const char* kPlantedCode = "CODE-PLANTED-55aa";

// Builds a compact (indent -1) successful token-form answer; the manager reports tunnelId as
// tunnel_id, tokenVersion as token_version and issuedAt as redeemed_at, which is why the first
// test expects "T1", 2 and this timestamp.
std::string TokenAnswer(const std::string& url, const std::string& token, const std::string& id = "T1") {
  base::Json j = {{"ok", true},          {"publicBaseUrl", url},  {"tunnelToken", token},
                  {"tunnelId", id},      {"tokenVersion", 2},     {"issuedAt", "2026-05-01T10:00:00Z"}};
  return base::EncodeJson(j, {.indent = -1});
}

// A credentials-form answer: the token is empty and the tunnel is described by the credentials
// object, so the manager writes credentials and a runner config instead of a token file.
std::string CredentialsAnswer(const std::string& url, const std::string& secret, const std::string& id = "T2") {
  base::Json j = {{"ok", true},
                  {"publicBaseUrl", url},
                  {"tunnelToken", ""},
                  {"tunnelCredentials", {{"AccountTag", "acct"}, {"TunnelSecret", secret}, {"TunnelID", id}}},
                  {"tunnelId", id},
                  {"tokenVersion", 3},
                  {"issuedAt", "2026-05-02T10:00:00Z"}};
  return base::EncodeJson(j, {.indent = -1});
}

using testing::ProcessGone;

// Exact match on the whole message, for lines whose full text is known.
bool HasLine(const std::vector<LogLine>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.message == text) return true;
  }
  return false;
}

// Substring match, for prefixes such as "managed tunnel exited" or lines whose tail is redacted.
bool HasLineContaining(const std::vector<LogLine>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (base::Contains(l.message, text)) return true;
  }
  return false;
}

// Each test gets a fresh temporary home and app root, so stores of different tests never meet;
// managers built within one test share the same home and so the same store directories.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This pgrep finds nothing, so managers report no other cloudflared and shared_process_notice
    // stays empty unless a test installs another pgrep.
    bin_.Add("pgrep", "exit 1\n");
    // The downloaded-runtime location under the home; a binary found here is reported with
    // binary_source "runtime/cloudflared/" plus the platform tag.
    bin_dir_ = home_.Join(".local/share/larkspindle/runtime/cloudflared/" LS_PLATFORM_TAG);
    ASSERT_FALSE(base::MkdirAll(bin_dir_, 0755));
    testing::WriteScript(bin_dir_, "cloudflared", kFakeCloudflared);
    // The handler runs on the server's own thread, so it reads the answer and records the request
    // body under mu_; tests count the recorded bodies to tell whether a redemption reached the
    // service.
    service_.server().Post("/v1/tunnel/redeem", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(req.body);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
  }

  // A null prober leaves the manager its own public health probe, and a null preparer skips
  // runtime preparation; the client always targets this fixture's service.
  std::shared_ptr<Manager> Make(const Flavour& flavour = RegularFlavour(), PublicHealthProber prober = nullptr,
                                TunnelBinaryPreparer prepare = nullptr) {
    ManagerOptions o;
    o.app_root = app_.path();
    o.prepare_tunnel = std::move(prepare);
    o.redactor = redactor_;
    o.flavour = flavour;
    o.client = NewClientWithBaseURL(service_.base_url());
    o.probe_public_health = std::move(prober);
    return std::make_shared<Manager>(std::move(o));
  }

  // Sets the answer for every following redemption until called again.
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock, so the caller can read it while the server thread
  // appends.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  // The script reads this file at each launch, so a new mode only affects the next start; an empty
  // mode falls to the default long-running branch.
  void Mode(const std::string& mode) { ASSERT_FALSE(base::WriteFile(bin_dir_ + "/mode", mode, 0644)); }

  // Redeems a token answer for this manager; the tunnel then has a binding.
  void RedeemToken(Manager& m, const std::string& token = "tok-1", const std::string& url = "https://h.example") {
    // The code "CODE-1" and version "0.2.0" are fixed here; the ASSERT returns from this helper
    // only, marking the test failed.
    Answer(200, TokenAnswer(url, token));
    auto r = m.Redeem(base::Context::Background(), "CODE-1", "0.2.0");
    ASSERT_TRUE(r.ok()) << r.err.message();
  }

  // Starts and waits until the fake has recorded its arguments and the
  // manager has logged all of its output, which otherwise may arrive after
  // whatever the test logs next.
  void StartAndWait(Manager& m, const std::string& origin, const base::ContextPtr& ctx = base::Context::Background()) {
    // Removing argv.txt first means its reappearance proves this launch ran; the script writes
    // argv.$$ and then renames it, so argv.txt is never seen half written.
    ASSERT_FALSE(base::RemoveIfExists(bin_dir_ + "/argv.txt"));
    // Counts up-lines over the whole log; comparing with the count taken before Start lets a
    // restart wait for one more line rather than be satisfied by the earlier run's.
    auto ups = [&] {
      const auto logs = m.GetLogs(0);
      return std::count_if(logs.begin(), logs.end(), [](const LogLine& l) { return l.message == kFakeUpLine; });
    };
    const auto before = ups();
    base::Error err = m.Start(ctx, origin);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(WaitUntil([&] { return base::PathExists(bin_dir_ + "/argv.txt"); }));
    // Waits longer than the default because captured output may reach the log well after the
    // process wrote it.
    ASSERT_TRUE(WaitUntil([&] { return ups() == before + 1; }, std::chrono::seconds(60)));
  }

  // Returns the recorded arguments one per element, or nothing if no launch wrote argv.txt; in
  // token form index 7 is the --url value and index 10 the token file path.
  std::vector<std::string> Argv() {
    auto text = base::ReadFile(bin_dir_ + "/argv.txt");
    if (!text.ok()) return {};
    auto lines = base::Split(base::TrimRight(text.value, "\n"), "\n");
    return lines;
  }
  // Each launch appends its pid, so the count is the number of processes ever started in this bin
  // directory; the trailing newline leaves a blank last element, which is skipped.
  std::vector<int> Pids() {
    std::vector<int> out;
    auto text = base::ReadFile(bin_dir_ + "/pids.txt");
    if (!text.ok()) return out;
    for (const auto& l : base::Split(text.value, "\n")) {
      if (!base::IsBlank(l)) out.push_back(std::stoi(l));
    }
    return out;
  }

  // Requiring !running as well as the state keeps a state seen while the process still lives from
  // counting; the wait ends only after the exit has been handled.
  bool WaitState(Manager& m, const std::string& state) {
    return WaitUntil([&] {
      auto s = m.Status();
      return s.state == state && !s.running;
    });
  }

  testing::TempHome home_;
  testing::TempDir app_;
  testing::FakeBinDir bin_;
  testing::HttpFixture service_;
  // One redactor shared by every manager built through Make.
  std::shared_ptr<const logging::Redactor> redactor_ = logging::NewRedactor();
  std::string bin_dir_;
  // Guards status_, body_ and requests_, which the server handler touches from its own thread.
  std::mutex mu_;
  // Until Answer is called the service replies 200 with an empty body.
  int status_ = 200;
  std::string body_;
  std::vector<std::string> requests_;
};

TEST_F(ManagerTest, TokenFormRunsAndStops) {
  auto m = Make();
  std::atomic<int> observed{0};
  // Counts exit notifications; the test expects none, because a Stop is not reported as an exit.
  m->SetExitObserver([&](uint64_t, const std::string&) { ++observed; });
  auto s = m->Status();
  EXPECT_EQ(s.state, "unconfigured");
  EXPECT_EQ(s.message, "尚未兑换 LarkSpindle 托管隧道配置码。");

  RedeemToken(*m, "tok-1");
  s = m->Status();
  EXPECT_EQ(s.state, "ready");
  EXPECT_EQ(s.message, kRedeemSuccess);
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.public_base_url, "https://h.example");
  EXPECT_EQ(s.tunnel_id, "T1");
  EXPECT_EQ(s.token_version, 2);
  EXPECT_EQ(s.redeemed_at, "2026-05-01T10:00:00Z");
  // The fingerprint is the first 8 hex characters of the SHA-256 of the token.
  EXPECT_EQ(s.token_fingerprint, base::Sha256Hex("tok-1").substr(0, 8));
  // The health endpoint is the public base URL with "/healthz" appended.
  EXPECT_EQ(s.health_probe_path, "https://h.example/healthz");

  StartAndWait(*m, "http://127.0.0.1:8787/");
  EXPECT_EQ(Argv(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "--loglevel", "info",
                                              "--transport-loglevel", "warn", "--url", "http://127.0.0.1:8787", "run",
                                              "--token-file", m->store().TokenPath()}));
  s = m->Status();
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.message, "托管隧道正在运行。");
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.started_at.empty());
  EXPECT_EQ(s.binary_source, "runtime/cloudflared/" LS_PLATFORM_TAG);
  // Empty because the fixture's pgrep exits 1.
  EXPECT_EQ(s.shared_process_notice, "");
  auto logs = m->GetLogs(0);
  EXPECT_TRUE(HasLine(logs, "托管隧道启动请求。"));
  EXPECT_TRUE(HasLine(logs, "托管隧道进程已启动。"));
  // The script echoes the token file's contents; the manager's redactor replaces the value before
  // the line is stored.
  ASSERT_TRUE(WaitUntil([&] { return HasLine(m->GetLogs(0), "loaded tunnelToken=[REDACTED]"); }));

  // The same start again changes nothing.
  const auto before = m->GetLogs(0);
  // Surrounding spaces and trailing slashes normalise to the running origin, so this start neither
  // logs nor launches a second process.
  ASSERT_FALSE(m->Start(base::Context::Background(), " http://127.0.0.1:8787// "));
  EXPECT_EQ(m->GetLogs(0), before);
  EXPECT_EQ(Pids().size(), 1u);

  const int pid = Pids().front();
  ASSERT_FALSE(m->Stop());
  // Stop returns once the kill is issued; the process may take a moment to disappear.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
  s = m->Status();
  EXPECT_EQ(s.state, "ready");
  EXPECT_EQ(s.message, "已保存托管隧道配置，等待启动。");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.started_at, "");
  // GetLogs(1) returns only the newest line.
  EXPECT_EQ(m->GetLogs(1).front().message, "managed tunnel stopped");

  // Stop with nothing running: no error, nothing logged.
  const size_t count = m->GetLogs(0).size();
  EXPECT_FALSE(m->Stop());
  EXPECT_EQ(m->GetLogs(0).size(), count);
  EXPECT_EQ(observed.load(), 0) << "a stop is no exit to tell of";
}

TEST_F(ManagerTest, CredentialsFormUsesRunnerConfig) {
  auto m = Make();
  // The trailing slash is dropped and only the host, "c.example", goes into the ingress rule
  // below.
  Answer(200, CredentialsAnswer("https://c.example/", "sec-1", "T2"));
  ASSERT_TRUE(m->Redeem(base::Context::Background(), "CODE", "0.2.0").ok());
  // The credentials form writes no token file.
  EXPECT_FALSE(base::PathExists(m->store().TokenPath()));

  StartAndWait(*m, "http://127.0.0.1:9000");
  EXPECT_EQ(Argv(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "--loglevel", "info",
                                              "--transport-loglevel", "warn", "--config",
                                              m->store().RunnerConfigPath(), "run", "T2"}));
  // The runner config names the tunnel, quotes the credentials path and the origin, and ends with
  // a catch-all rule answering 404 for any other host.
  EXPECT_EQ(base::ReadFile(m->store().RunnerConfigPath()).value,
            "# LarkSpindle 托管隧道运行时配置\n"
            "tunnel: T2\n"
            "credentials-file: \"" + m->store().CredentialsPath() + "\"\n"
            "ingress:\n"
            "  - hostname: c.example\n"
            "    service: \"http://127.0.0.1:9000\"\n"
            "  - service: http_status:404\n");
  // The credentials form has no token: the fingerprint is that of "".
  EXPECT_EQ(m->Status().token_fingerprint, base::Sha256Hex("").substr(0, 8));
}

TEST_F(ManagerTest, NewOriginRestartsTheProcess) {
  auto m = Make();
  RedeemToken(*m);
  StartAndWait(*m, "http://127.0.0.1:8787");
  // Reading the pid before the second start, while pids.txt holds one line.
  const int first = Pids().front();

  StartAndWait(*m, "http://127.0.0.1:8788");
  // Index 7 of the token-form arguments is the --url value.
  EXPECT_EQ(Argv()[7], "http://127.0.0.1:8788");
  ASSERT_EQ(Pids().size(), 2u);
  EXPECT_NE(Pids()[1], first);
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(first); }));
  // A start with a different origin stops the old process first and logs why.
  EXPECT_TRUE(HasLine(m->GetLogs(0), "managed tunnel stopped before switching binding"));
  EXPECT_EQ(m->Status().state, "running");
  // The stopped process's exit is not recorded against the new run.
  EXPECT_FALSE(HasLineContaining(m->GetLogs(0), "managed tunnel exited"));
}

TEST_F(ManagerTest, ConcurrentStartsRunOneProcess) {
  constexpr int kStarts = 4;
  // Every start prepares before it takes the manager's lock: each waits here
  // until all of them have arrived, which a preparation under the lock would
  // never see.
  std::mutex prep_mu;
  std::condition_variable prep_cv;
  int preparing = 0;
  std::atomic<int> met{0};
  auto prepare = [&](const base::ContextPtr&) {
    std::unique_lock lock(prep_mu);
    ++preparing;
    prep_cv.notify_all();
    // wait_for with a predicate returns true only if all four starts arrived within ten seconds,
    // so met reaches kStarts only when every preparation overlapped the others.
    if (prep_cv.wait_for(lock, std::chrono::seconds(10), [&] { return preparing == kStarts; })) ++met;
    return base::Error();
  };
  auto m = Make(RegularFlavour(), nullptr, prepare);
  RedeemToken(*m);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&] {
      // Start returns an Error that is true when set, so any failed start is counted.
      if (m->Start(base::Context::Background(), "http://127.0.0.1:8787")) ++failures;
    });
  }
  // Status and log reads meanwhile see a consistent manager.
  for (int i = 0; i < 20; ++i) {
    (void)m->Status();
    (void)m->GetLogs(5);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(met.load(), kStarts);
  ASSERT_TRUE(WaitUntil([&] { return HasLine(m->GetLogs(0), kFakeUpLine); }, std::chrono::seconds(60)));
  // Only the first start to take the lock launched; the rest saw the same origin running.
  EXPECT_EQ(Pids().size(), 1u);
  EXPECT_TRUE(m->Status().running);
  // One start went through; the others found its process and did nothing.
  const auto logs = m->GetLogs(0);
  for (const char* line : {"托管隧道启动请求。", "托管隧道进程已启动。"}) {
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [&](const LogLine& l) { return l.message == line; }), 1)
        << line;
  }
  EXPECT_FALSE(HasLine(logs, "managed tunnel stopped before switching binding"));
}

TEST_F(ManagerTest, UnauthorizedExitIsExpiredEveryTime) {
  int probes = 0;
  // The prober counts its calls so the test can show an expired tunnel is never probed.
  auto m = Make(RegularFlavour(),
                [&](const base::ContextPtr&, std::string_view, std::string_view) {
                  ++probes;
                  return base::Result<health::HealthStatus>(health::HealthStatus{});
                });
  RedeemToken(*m);
  Mode("unauthorized");
  // Fifty runs check that the unauthorized stderr line leads to expiry on every run, not just the
  // first.
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(m->Start(base::Context::Background(), "http://127.0.0.1:8787"));
    ASSERT_TRUE(WaitState(*m, "expired"));
    auto s = m->Status();
    EXPECT_TRUE(s.token_expired);
    EXPECT_EQ(s.message, kExpired);
  }
  // The exit log line is the prefix followed by the classified message.
  EXPECT_EQ(m->GetLogs(1).front().message, std::string("managed tunnel exited: ") + kExpired);

  // An expired tunnel answers PublicHealth with the expiry message and no error, without calling
  // the prober.
  auto health = m->PublicHealth(base::Context::Background());
  EXPECT_FALSE(health.err);
  EXPECT_FALSE(health.value.ok);
  EXPECT_EQ(health.value.message, kExpired);
  EXPECT_EQ(probes, 0);

  // A new binding starts afresh: neither the expiry nor the failed check stays.
  Answer(200, TokenAnswer("https://h.example", "tok-2"));
  auto fresh = m->Redeem(base::Context::Background(), "CODE-2", "0.2.0");
  ASSERT_TRUE(fresh.ok()) << fresh.err.message();
  EXPECT_FALSE(fresh.value.token_expired);
  EXPECT_FALSE(fresh.value.last_health.has_value());
  EXPECT_EQ(fresh.value.state, "ready");
  EXPECT_EQ(fresh.value.message, kRedeemSuccess);

  // A later run that fails for another reason is judged by its own lines:
  // the old "Unauthorized" lines no longer mark the token as expired.
  Mode("crash");
  ASSERT_FALSE(m->Start(base::Context::Background(), "http://127.0.0.1:8787"));
  // The crash mode prints a line that matches no expiry pattern and exits 3, so only the generic
  // abnormal-exit message applies.
  ASSERT_TRUE(WaitState(*m, "error"));
  auto s = m->Status();
  EXPECT_FALSE(s.token_expired);
  EXPECT_EQ(s.message, "托管隧道进程异常退出，请检查网络或稍后重试。");
}

TEST_F(ManagerTest, ExitsAreClassified) {
  struct Case {
    const char* mode;
    const char* message;
    bool expired;
  };
  // Each mode's stderr line picks the message; "longline" reaches the expiry only because the
  // reader survives the long line before it.
  const Case cases[] = {
      {"permission", "读取托管隧道凭据失败，请检查 Desktop 配置目录权限。", false},
      {"crash", "托管隧道进程异常退出，请检查网络或稍后重试。", false},
      // A 70000-byte line is cut, and the reader goes on to the next line.
      {"longline", kExpired, true},
  };
  auto m = Make();
  RedeemToken(*m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    ASSERT_FALSE(m->Start(base::Context::Background(), "http://127.0.0.1:8787"));
    // Every case exits non-zero, so the state is "expired" or "error", never "ready".
    ASSERT_TRUE(WaitState(*m, c.expired ? "expired" : "error"));
    auto s = m->Status();
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.token_expired, c.expired);
    EXPECT_EQ(m->GetLogs(1).front().message, std::string("managed tunnel exited: ") + c.message);
  }
  // The truncated line should be kept as exactly kMaxProcessLine 'a' characters, proving it was
  // cut rather than dropped.
  bool cut = false;
  for (const auto& l : m->GetLogs(0)) {
    if (l.message.size() == base::kMaxProcessLine && l.message.find_first_not_of('a') == std::string::npos) cut = true;
  }
  EXPECT_TRUE(cut);
}

TEST_F(ManagerTest, CleanExitReadsStoppedForBothManagers) {
  // With exit 0 both flavours end in state "error" with the stopped message, and no exit line is
  // logged.
  Mode("clean");
  auto regular = Make();
  auto dev = Make(DeveloperFlavour());
  for (auto* m : {regular.get(), dev.get()}) {
    SCOPED_TRACE(m->label());
    RedeemToken(*m);
    ASSERT_FALSE(m->Start(base::Context::Background(), "http://127.0.0.1:8787"));
    ASSERT_TRUE(WaitState(*m, "error"));
    EXPECT_EQ(m->Status().message, "托管隧道已停止。");
    EXPECT_FALSE(HasLineContaining(m->GetLogs(0), "managed tunnel exited"));
  }
}

TEST_F(ManagerTest, RedeemWhileRunningStopsTheProcess) {
  auto m = Make();
  RedeemToken(*m, "tok-1");
  StartAndWait(*m, "http://127.0.0.1:8787");
  const int pid = Pids().front();

  // A different tunnel id and host, so the status shows the new binding replaced the old one.
  Answer(200, TokenAnswer("https://h2.example", "tok-2", "T9"));
  auto r = m->Redeem(base::Context::Background(), "CODE-2", "0.2.0");
  ASSERT_TRUE(r.ok()) << r.err.message();
  // A successful redemption while running stops the process and leaves the tunnel ready but not
  // running.
  EXPECT_EQ(r.value.state, "ready");
  EXPECT_EQ(r.value.message, kRedeemSuccess);
  EXPECT_FALSE(r.value.running);
  EXPECT_EQ(r.value.tunnel_id, "T9");
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
  EXPECT_TRUE(HasLine(m->GetLogs(0), "managed tunnel stopped after new binding"));

  // The killed process's waiter records nothing against the new binding.
  StartAndWait(*m, "http://127.0.0.1:8787");
  EXPECT_FALSE(HasLineContaining(m->GetLogs(0), "managed tunnel exited"));
  // The new launch reads the token file rewritten by the second redemption.
  EXPECT_EQ(Argv()[10], m->store().TokenPath());
  ASSERT_FALSE(m->Stop());
  EXPECT_EQ(m->Status().message, "已保存托管隧道配置，等待启动。");
}

TEST_F(ManagerTest, FailedRedemptionKeepsBindingAndTunnel) {
  auto m = Make();
  RedeemToken(*m, "tok-1");
  StartAndWait(*m, "http://127.0.0.1:8787");

  // A 410 with code "code_expired" maps to the localised expiry-of-code message, which also
  // becomes the status message.
  Answer(410, R"({"code":"code_expired","message":"expired"})");
  auto r = m->Redeem(base::Context::Background(), "CODE-2", "0.2.0");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "配置码已过期，请联系管理员重新发码。");
  EXPECT_EQ(r.value.last_redeem_error_code, "code_expired");
  // The failed redemption leaves the process running; the state shows the failure while running
  // stays true.
  EXPECT_TRUE(r.value.running);
  EXPECT_EQ(r.value.state, "error");
  EXPECT_EQ(r.value.message, "配置码已过期，请联系管理员重新发码。");
  // The stored token is unchanged; the file holds the token followed by a newline.
  EXPECT_EQ(base::ReadFile(m->store().TokenPath()).value, "tok-1\n");

  // A service that cannot be reached.
  std::string dead_url;
  {
    testing::HttpFixture gone;
    dead_url = gone.base_url();
  }
  ManagerOptions o;
  o.app_root = app_.path();
  o.client = NewClientWithBaseURL(dead_url);
  // Built without redactor or flavour, to show those are not needed for a network failure to be
  // reported.
  Manager offline(std::move(o));
  auto off = offline.Redeem(base::Context::Background(), "CODE-3", "0.2.0");
  ASSERT_TRUE(off.err);
  // A connection failure is reported with the code "network_error", and the status message equals
  // the error text.
  EXPECT_EQ(off.value.last_redeem_error_code, "network_error");
  EXPECT_EQ(off.value.message, off.err.message());

  // A successful redemption clears the code again.
  Answer(200, TokenAnswer("https://h.example", "tok-3"));
  auto ok = m->Redeem(base::Context::Background(), "CODE-4", "0.2.0");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value.last_redeem_error_code, "");
  EXPECT_EQ(ok.value.message, kRedeemSuccess);
}

TEST_F(ManagerTest, AnAnswerThatCannotBeSavedKeepsTheTunnelAndTheLastMessage) {
  auto m = Make();
  RedeemToken(*m, "tok-1");
  StartAndWait(*m, "http://127.0.0.1:8787");
  const int pid = Pids().front();
  Answer(410, R"({"code":"code_expired","message":"expired"})");
  ASSERT_TRUE(m->Redeem(base::Context::Background(), "CODE-2", "0.2.0").err);

  // The service accepts, but the answer names no tunnel: nothing is saved.
  Answer(200, TokenAnswer("https://h2.example", "tok-2", ""));
  auto r = m->Redeem(base::Context::Background(), "CODE-3", "0.2.0");
  // The service accepted the code, but an answer with an empty tunnelId is rejected before
  // anything is written.
  EXPECT_EQ(r.err.message(), "managed tunnel binding is incomplete");
  // Three requests: the first redemption, the 410 and this one, so the incomplete answer did reach
  // the service.
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_TRUE(r.value.running);
  // The earlier refusal's message and code survive, because the incomplete answer changed nothing.
  EXPECT_EQ(r.value.message, "配置码已过期，请联系管理员重新发码。");
  EXPECT_EQ(r.value.last_redeem_error_code, "code_expired");
  EXPECT_EQ(r.value.public_base_url, "https://h.example");
  EXPECT_EQ(r.value.tunnel_id, "T1");
  EXPECT_EQ(base::ReadFile(m->store().TokenPath()).value, "tok-1\n");
  EXPECT_FALSE(ProcessGone(pid));
  EXPECT_FALSE(HasLine(m->GetLogs(0), "managed tunnel stopped after new binding"));
  ASSERT_FALSE(m->Stop());
}

TEST_F(ManagerTest, PublicHealthProbesTheLoopbackURL) {
  testing::HttpFixture site;
  std::atomic<int> code{200};
  // The handler replies with whatever `code` holds, which is atomic because the test thread
  // changes it while the server thread reads it.
  site.server().Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    res.status = code.load();
    res.set_content(R"({"ok":true})", "application/json");
  });
  auto m = Make();  // the real public probe
  // The trailing slash in the base URL is collapsed, so the endpoint is site.url("/healthz") with
  // a single slash.
  RedeemToken(*m, "tok-1", site.base_url() + "/");

  // Not running yet: no probe, the not-running message.
  auto idle = m->PublicHealth(base::Context::Background());
  EXPECT_FALSE(idle.err);
  EXPECT_FALSE(idle.value.ok);
  EXPECT_EQ(idle.value.message, "托管隧道进程尚未启动，请先启动本机服务。");
  EXPECT_EQ(idle.value.endpoint, site.url("/healthz"));

  StartAndWait(*m, "http://127.0.0.1:8787");
  auto h = m->PublicHealth(base::Context::Background());
  ASSERT_FALSE(h.err) << h.err.message();
  EXPECT_TRUE(h.value.ok);
  EXPECT_EQ(h.value.message, "HTTP 200");
  auto s = m->Status();
  ASSERT_TRUE(s.last_health.has_value());
  EXPECT_TRUE(s.last_health->ok);
  EXPECT_EQ(s.last_health->message, "HTTP 200");
  EXPECT_EQ(s.last_health->endpoint, site.url("/healthz"));
  EXPECT_FALSE(s.last_health->checked_at.empty());
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(m->GetLogs(1).front().message, "托管隧道健康检查通过：HTTP 200");

  // A 503 sets the state to "error" with "HTTP 503" as the message even though the process still
  // runs.
  code = 503;
  h = m->PublicHealth(base::Context::Background());
  EXPECT_FALSE(h.value.ok);
  s = m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "HTTP 503");
  EXPECT_EQ(m->GetLogs(1).front().message, "托管隧道健康检查失败：HTTP 503");

  // ClearLogs also forgets the last health result, so the state falls back to "running".
  m->ClearLogs();
  s = m->Status();
  EXPECT_FALSE(s.last_health.has_value());
  EXPECT_EQ(s.recent_log_count, 0);
  EXPECT_EQ(s.state, "running");
}

TEST_F(ManagerTest, PublicHealthWithoutBindingOrProcess) {
  int probes = 0;
  auto prober = [&](const base::ContextPtr&, std::string_view, std::string_view) {
    ++probes;
    return base::Result<health::HealthStatus>(health::HealthStatus{true, "HTTP 200"});
  };
  // The developer flavour uses its own label in every message and log line.
  auto dev = Make(DeveloperFlavour(), prober);
  auto none = dev->PublicHealth(base::Context::Background());
  // Without a binding the check fails with ErrBindingNotFound, names no endpoint and logs the
  // failure.
  EXPECT_TRUE(base::Is(none.err, ErrBindingNotFound));
  EXPECT_EQ(none.value.message, "请先输入配置码并完成兑换，再测试开发环境托管隧道。");
  EXPECT_EQ(none.value.endpoint, "");
  EXPECT_EQ(dev->GetLogs(1).front().message,
            "开发环境托管隧道健康检查失败：请先输入配置码并完成兑换，再测试开发环境托管隧道。");

  RedeemToken(*dev, "tok-1", "https://d.example//");
  auto idle = dev->PublicHealth(base::Context::Background());
  EXPECT_EQ(idle.value.message, "开发环境托管隧道进程尚未启动，请先启动开发环境，或重新打开开发隧道开关。");
  EXPECT_EQ(idle.value.endpoint, "https://d.example/healthz");
  EXPECT_EQ(dev->Status().state, "error");  // a failed check of a configured tunnel

  StartAndWait(*dev, "http://127.0.0.1:8787");
  auto ran = dev->PublicHealth(base::Context::Background());
  EXPECT_TRUE(ran.value.ok);
  // Only the check with a running process reached the prober.
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(dev->GetLogs(1).front().message, "开发环境托管隧道健康检查通过：HTTP 200");
  EXPECT_EQ(dev->Status().state, "running");
}

TEST_F(ManagerTest, ProberGetsLabelAndBaseURL) {
  std::string seen;
  bool ok = true;
  auto m = Make(RegularFlavour(),
                [&](const base::ContextPtr&, std::string_view url, std::string_view label) {
                  // Records what the prober was given: the label and the public base URL without
                  // its trailing slash or "/healthz".
                  seen = std::string(label) + "|" + std::string(url);
                  // A blank message: success is logged as "OK" and failure with a fallback text,
                  // as the next checks show.
                  return base::Result<health::HealthStatus>(health::HealthStatus{ok, " "});
                });
  RedeemToken(*m, "tok-1", "https://p.example/");
  StartAndWait(*m, "http://127.0.0.1:8787");
  ASSERT_FALSE(m->PublicHealth(base::Context::Background()).err);
  EXPECT_EQ(seen, "托管隧道公网地址|https://p.example");
  EXPECT_EQ(m->GetLogs(1).front().message, "托管隧道健康检查通过：OK");

  // A failed check without a message of its own.
  ok = false;
  ASSERT_FALSE(m->PublicHealth(base::Context::Background()).err);
  EXPECT_EQ(m->GetLogs(1).front().message, "托管隧道健康检查失败：未知错误");
  auto s = m->Status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.state, "error");
  // A failed check without its own text leaves a generic status message.
  EXPECT_EQ(s.message, "托管隧道公网健康检查失败。");

  // A later failure text of the manager's own takes the message over.
  Answer(410, R"({"code":"code_expired"})");
  ASSERT_TRUE(m->Redeem(base::Context::Background(), "CODE-2", "0.2.0").err);
  s = m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "配置码已过期，请联系管理员重新发码。");
  ASSERT_FALSE(m->Stop());
}

TEST_F(ManagerTest, RegularAndDeveloperManagersSideBySide) {
  // This pgrep reports other cloudflared processes, so both managers carry the shared-process
  // notice; the blank line between them is part of the output to parse.
  bin_.Add("pgrep", "echo '101 /usr/local/bin/cloudflared tunnel run'\necho\necho '102 cloudflared'\n");
  // What the shell creates (nothing is touched at construction).
  auto shell_regular = NewManager(app_.path(), nullptr, redactor_);
  auto shell_dev = NewDevManager(app_.path(), nullptr, redactor_);
  EXPECT_EQ(shell_regular->label(), "托管隧道");
  EXPECT_EQ(shell_dev->label(), "开发环境托管隧道");
  EXPECT_FALSE(base::PathExists(shell_regular->store().RootDir()));
  // The same, talking to the test's service.
  auto regular = Make(RegularFlavour());
  auto dev = Make(DeveloperFlavour());
  // Make and the shell's constructors resolve the same store directories for each flavour.
  EXPECT_EQ(regular->store().RootDir(), shell_regular->store().RootDir());
  EXPECT_EQ(dev->store().RootDir(), shell_dev->store().RootDir());

  RedeemToken(*regular, "tok-regular", "https://r.example");
  RedeemToken(*dev, "tok-dev", "https://d.example");
  EXPECT_EQ(regular->store().RootDir(), home_.Join(".config/larkspindle/managed-tunnel"));
  EXPECT_EQ(dev->store().RootDir(), home_.Join(".config/larkspindle/managed-dev-tunnel"));
  // Each flavour keeps its own identity, so the two install ids differ.
  EXPECT_NE(regular->EnsureIdentity().value.install_id, dev->EnsureIdentity().value.install_id);

  StartAndWait(*regular, "http://127.0.0.1:8787");
  // argv.txt is rewritten on each launch, so it is read straight after each start.
  EXPECT_EQ(Argv()[10], regular->store().TokenPath());
  StartAndWait(*dev, "http://127.0.0.1:18787");
  EXPECT_EQ(Argv()[10], dev->store().TokenPath());
  EXPECT_EQ(Argv()[7], "http://127.0.0.1:18787");

  auto rs = regular->Status();
  auto ds = dev->Status();
  EXPECT_EQ(rs.message, "托管隧道正在运行。");
  EXPECT_EQ(ds.message, "开发环境托管隧道正在运行。");
  EXPECT_EQ(rs.public_base_url, "https://r.example");
  EXPECT_EQ(ds.public_base_url, "https://d.example");
  const char* notice = "检测到系统里已有其他 cloudflared 进程。LarkSpindle 会继续使用独立实例，不会复用现有配置。";
  EXPECT_EQ(rs.shared_process_notice, notice);
  EXPECT_EQ(ds.shared_process_notice, notice);
  EXPECT_TRUE(HasLine(dev->GetLogs(0), "开发环境托管隧道进程已启动。"));
  EXPECT_FALSE(HasLine(regular->GetLogs(0), "开发环境托管隧道进程已启动。"));

  // Stopping one flavour leaves the other's process and status untouched.
  ASSERT_FALSE(regular->Stop());
  EXPECT_EQ(regular->Status().state, "ready");
  EXPECT_EQ(dev->Status().state, "running");
  EXPECT_EQ(dev->Status().message, "开发环境托管隧道正在运行。");
}

TEST_F(ManagerTest, CancelledContextKillsTheProcessTree) {
  auto m = Make();
  RedeemToken(*m);
  // Start is handed a cancellable context; cancelling it must end the process and everything it
  // started.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  StartAndWait(*m, "http://127.0.0.1:8787", ctx);
  ASSERT_TRUE(WaitUntil([&] { return base::PathExists(bin_dir_ + "/child.pid"); }));
  const int pid = Pids().front();
  // child.pid holds the pid of the script's sleep, a grandchild of the manager.
  const int child = std::stoi(base::TrimSpace(base::ReadFile(bin_dir_ + "/child.pid").value));
  EXPECT_FALSE(ProcessGone(pid));
  EXPECT_FALSE(ProcessGone(child));

  cancel();
  // Cancelling kills both the script and its grandchild, and the run is recorded as an abnormal
  // exit.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid) && ProcessGone(child); }));
  ASSERT_TRUE(WaitState(*m, "error"));
  EXPECT_EQ(m->Status().message, "托管隧道进程异常退出，请检查网络或稍后重试。");
}

TEST_F(ManagerTest, AKilledCloudflaredIsRecordedOnceAndLeavesNothingRunning) {
  auto m = Make();
  std::atomic<int> observed{0};
  std::string why;
  m->SetExitObserver([&](uint64_t, const std::string& w) {
    why = w;
    ++observed;
  });
  RedeemToken(*m);
  StartAndWait(*m, "http://127.0.0.1:8787");
  ASSERT_TRUE(WaitUntil([&] { return base::PathExists(bin_dir_ + "/child.pid"); }));
  const int pid = Pids().front();
  const int child = std::stoi(base::TrimSpace(base::ReadFile(bin_dir_ + "/child.pid").value));

  // Only the script is killed; its sleep child must still be cleaned up by the manager.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitState(*m, "error"));
  EXPECT_EQ(m->Status().message, "托管隧道进程异常退出，请检查网络或稍后重试。");
  // What cloudflared started went with it.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid) && ProcessGone(child); }));
  const auto logs = m->GetLogs(0);
  // The exit is logged exactly once and as the newest line, though the script and its waiter both
  // end.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const LogLine& l) { return base::HasPrefix(l.message, "managed tunnel exited: "); }),
            1);
  EXPECT_EQ(logs.back().message, "managed tunnel exited: 托管隧道进程异常退出，请检查网络或稍后重试。");
  // Nothing is left to stop.
  EXPECT_FALSE(m->Stop());
  EXPECT_FALSE(HasLine(m->GetLogs(0), "managed tunnel stopped"));
  // The observer hears this exit once, with the same message as the status.
  ASSERT_EQ(observed.load(), 1);
  EXPECT_EQ(why, "托管隧道进程异常退出，请检查网络或稍后重试。");
}

TEST_F(ManagerTest, DestroyingTheManagerEndsItsProcess) {
  int pid = 0;
  {
    // The manager is destroyed at the end of this block, when its last shared_ptr goes.
    auto m = Make();
    RedeemToken(*m);
    StartAndWait(*m, "http://127.0.0.1:8787");
    pid = Pids().front();
  }
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
}

TEST_F(ManagerTest, StartFailuresAreReportedAndLogged) {
  auto m = Make();
  // Before any redemption, Start fails with ErrBindingNotFound and logs the failure text.
  base::Error err = m->Start(base::Context::Background(), "http://127.0.0.1:8787");
  EXPECT_TRUE(base::Is(err, ErrBindingNotFound));
  EXPECT_EQ(err.message(), "managed tunnel binding not found");
  auto s = m->Status();
  EXPECT_EQ(s.state, "unconfigured");
  EXPECT_EQ(s.message, "请先输入配置码并完成兑换，再启动托管隧道。");
  EXPECT_EQ(m->GetLogs(1).front().message, "启动托管隧道失败：请先输入配置码并完成兑换，再启动托管隧道。");

  RedeemToken(*m);
  // Spaces and slashes trim to an empty origin, which is refused.
  err = m->Start(base::Context::Background(), "  //  ");
  EXPECT_EQ(err.message(), "managed tunnel origin url is empty");
  s = m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "缺少托管隧道本地转发地址。");
  EXPECT_EQ(m->GetLogs(1).front().message, "启动托管隧道失败：缺少托管隧道本地转发地址。");

  // Unreadable binding files.
  ASSERT_FALSE(base::WriteFile(m->store().BindingPath(), "{", 0600));
  err = m->Start(base::Context::Background(), "http://127.0.0.1:8787");
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrBindingNotFound));
  EXPECT_EQ(m->Status().message, "读取托管隧道配置失败。");

  // A cloudflared that is found but cannot be run: the start itself fails,
  // and the line logged is the message alone.
  RedeemToken(*m);
  // Dropping the execute bit makes the launch fail before the script runs, so no pid is written.
  ASSERT_EQ(::chmod((bin_dir_ + "/cloudflared").c_str(), 0644), 0);
  err = m->Start(base::Context::Background(), "http://127.0.0.1:8787");
  EXPECT_TRUE(err);
  EXPECT_TRUE(Pids().empty());
  s = m->Status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "启动托管隧道失败。");
  EXPECT_EQ(m->GetLogs(1).front().message, "启动托管隧道失败。");
}

TEST_F(ManagerTest, AnOutputPipeThatCannotBeMadeIsReportedAsSuch) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open a pipe to probe memory; with no
  // descriptor left they report objects they cannot read. The plain build
  // runs this test.
  GTEST_SKIP() << "needs descriptors the sanitizers' checks would take";
#endif
  auto m = Make();
  RedeemToken(*m);
  // Fewer and fewer descriptors left: the start fails at one pipe or the other.
  std::set<std::string> seen;
  // Raises the free descriptors from zero until a start succeeds; the counts in between fail at
  // the stdout pipe or the stderr pipe, and both messages must turn up.
  for (int free_fds = 0; free_fds < 24; ++free_fds) {
    base::Error err;
    {
      // The headroom is released at the end of this block, before Status and GetLogs run.
      testing::FdHeadroom headroom(free_fds);
      err = m->Start(base::Context::Background(), "http://127.0.0.1:8787");
    }
    // The first successful start ends the loop; its process is stopped at the end.
    if (!err) break;
    const auto s = m->Status();
    if (base::Is(err, base::ErrStdoutPipe) || base::Is(err, base::ErrStderrPipe)) {
      EXPECT_EQ(s.state, "error");
      seen.insert(s.message);
      EXPECT_EQ(m->GetLogs(1).front().message, "启动托管隧道失败：" + s.message);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"读取 cloudflared stdout 失败。", "读取 cloudflared stderr 失败。"}));
  (void)m->Stop();
}

TEST_F(ManagerTest, MissingCloudflaredAndPreparation) {
  const std::string fake = bin_dir_ + "/cloudflared";
  ASSERT_FALSE(base::RemoveIfExists(fake));
  // PATH holds only the fixture's pgrep, so no cloudflared elsewhere on the machine can be found;
  // the unique_ptr lets the test restore PATH later.
  auto path = std::make_unique<testing::ScopedEnv>("PATH", bin_.path());  // pgrep only

  auto m = Make();
  // The locator's own message for a missing binary is what status and logs must show.
  const std::string not_found = m->locator().FriendlyError();
  auto s = m->Status();
  // Before redemption the state is "unconfigured" but the missing-binary message already shows;
  // after redemption the same message marks an error.
  EXPECT_EQ(s.state, "unconfigured");
  EXPECT_EQ(s.message, not_found);

  RedeemToken(*m);
  s = m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, not_found);
  base::Error err = m->Start(base::Context::Background(), "http://127.0.0.1:8787");
  EXPECT_TRUE(base::Is(err, ErrBinaryNotFound));
  EXPECT_EQ(m->GetLogs(1).front().message, "启动托管隧道失败：" + not_found);

  // Preparation fails and nothing is there: its error is the answer.
  int prepared = 0;
  const base::Error download = base::Error::New("download failed");
  auto prepare = [&](const base::ContextPtr&) {
    ++prepared;
    return download;
  };
  // The preparer fails every time, and no binary is present yet.
  auto p = Make(RegularFlavour(), nullptr, prepare);
  err = p->Start(base::Context::Background(), "http://127.0.0.1:8787");
  EXPECT_TRUE(base::Is(err, download));
  EXPECT_EQ(p->GetLogs(1).front().message, "启动托管隧道失败：download failed");
  EXPECT_EQ(p->Status().state, "error");

  // Preparation fails but an earlier download is there: warn and go on.
  path.reset();  // the fake needs the usual tools
  testing::WriteScript(bin_dir_, "cloudflared", kFakeCloudflared);
  StartAndWait(*p, "http://127.0.0.1:8787");
  // Two preparations: the failed start's and this start's, which logged a warning and went on with
  // the existing binary.
  EXPECT_EQ(prepared, 2);
  EXPECT_TRUE(HasLine(p->GetLogs(0), "运行时资源检查失败，继续使用已存在的托管隧道组件：download failed"));
  EXPECT_EQ(p->Status().state, "running");
}

TEST_F(ManagerTest, WithoutHomeTheStoreLivesBelowTheAppRoot) {
  // Without HOME, stores move below the app root and the downloaded-runtime location is
  // unavailable.
  auto no_home = testing::ScopedEnv::Unset("HOME");
  // Without HOME there is no downloaded copy; a shipped one is found.
  const std::string bundled = app_.Join("bundled/cloudflared/" LS_PLATFORM_TAG);
  ASSERT_FALSE(base::MkdirAll(bundled, 0755));
  testing::WriteScript(bundled, "cloudflared", kFakeCloudflared);
  auto make = [&](const Flavour& flavour) {
    ManagerOptions o;
    o.app_root = app_.path();
    o.flavour = flavour;
    o.client = NewClientWithBaseURL(service_.base_url());
    return std::make_shared<Manager>(std::move(o));
  };
  auto regular = make(RegularFlavour());
  auto dev = make(DeveloperFlavour());
  EXPECT_EQ(regular->store().RootDir(), app_.Join("managed-tunnel"));
  EXPECT_EQ(dev->store().RootDir(), app_.Join("managed-dev-tunnel"));
  // Construction created nothing; only a redemption makes the store directory.
  EXPECT_FALSE(base::PathExists(app_.Join("managed-tunnel")));  // nothing touched at construction

  Answer(200, TokenAnswer("https://h.example", "tok-nohome"));
  auto r = regular->Redeem(base::Context::Background(), "CODE", "0.2.0");
  ASSERT_TRUE(r.ok()) << r.err.message();
  // One request, which went to this test's service.
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(r.value.state, "ready");
  EXPECT_TRUE(r.value.configured);
  EXPECT_EQ(r.value.binary_source, "bundled/cloudflared/" LS_PLATFORM_TAG);
  // The path is shown from its "bundled/" on.
  EXPECT_EQ(r.value.resolved_binary, "bundled/cloudflared/" LS_PLATFORM_TAG "/cloudflared");
  // The token file under the app root holds the token followed by a newline.
  EXPECT_EQ(base::ReadFile(app_.Join("managed-tunnel/tunnel-token.txt")).value, "tok-nohome\n");
  EXPECT_TRUE(base::PathExists(app_.Join("managed-tunnel/identity.json")));
  // Only the regular store was written; the developer store is still absent.
  EXPECT_EQ(dev->Status().state, "unconfigured");
  EXPECT_FALSE(base::PathExists(app_.Join("managed-dev-tunnel")));
}

TEST_F(ManagerTest, TimesAreLocalWithTheirZoneOffset) {
  // Declared before tz, so it is destroyed after tz restores TZ, and tzset then reloads the
  // restored zone.
  struct TzReset {
    ~TzReset() { ::tzset(); }
  } reset_after_restore;
  // A POSIX TZ eight hours east of UTC, so a UTC timestamp would not match kLocal.
  testing::ScopedEnv tz("TZ", "CST-8");  // eight hours east of UTC: a UTC stamp would differ
  ::tzset();
  // 2026-03-04 05:06:07 UTC
  auto clock = std::make_shared<base::FakeClock>(std::chrono::system_clock::from_time_t(1772600767));
  const std::string kLocal = "2026-03-04T13:06:07+08:00";
  ManagerOptions o;
  o.app_root = app_.path();
  o.redactor = redactor_;
  o.client = NewClientWithBaseURL(service_.base_url());
  o.probe_public_health = [](const base::ContextPtr&, std::string_view, std::string_view) {
    return base::Result<health::HealthStatus>(health::HealthStatus{true, "HTTP 200"});
  };
  o.clock = clock;
  auto m = std::make_shared<Manager>(std::move(o));
  RedeemToken(*m);
  StartAndWait(*m, "http://127.0.0.1:8787");
  ASSERT_TRUE(m->PublicHealth(base::Context::Background()).ok());

  const Status s = m->Status();
  EXPECT_EQ(s.started_at, kLocal);
  ASSERT_TRUE(s.last_health.has_value());
  EXPECT_EQ(s.last_health->checked_at, kLocal);
  const auto logs = m->GetLogs(0);
  ASSERT_FALSE(logs.empty());
  // Every log line is stamped by the same fake clock, so all carry the local time with its offset.
  for (const auto& l : logs) EXPECT_EQ(l.at, kLocal) << l.message;
  // escape_html is off, so the message characters appear as written.
  EXPECT_EQ(base::EncodeJson(ToJson(m->GetLogs(1)), {.indent = -1, .escape_html = false}),
            R"([{"at":"2026-03-04T13:06:07+08:00","message":"托管隧道健康检查通过：HTTP 200"}])");
  ASSERT_FALSE(m->Stop());
}

TEST_F(ManagerTest, UnreadableBindingSeenByStatusStaysUntilASuccess) {
  auto m = Make();
  RedeemToken(*m);
  const std::string good = base::ReadFile(m->store().BindingPath()).value;
  ASSERT_FALSE(base::WriteFile(m->store().BindingPath(), "{", 0600));
  auto s = m->Status();
  // An unreadable binding reads as not configured, with the read-failure message.
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(s.state, "unconfigured");
  EXPECT_EQ(s.message, "读取托管隧道配置失败。");

  // The file is readable again, but the failure text stays and now marks a
  // configured tunnel as failed; a successful start clears it.
  ASSERT_FALSE(base::WriteFile(m->store().BindingPath(), good, 0600));
  s = m->Status();
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "读取托管隧道配置失败。");
  StartAndWait(*m, "http://127.0.0.1:8787");
  EXPECT_EQ(m->Status().state, "running");
}

// Two hundred concurrent redemptions against a service that numbers its answers show that saving
// is serialised and the token and binding stay paired.
TEST_F(ManagerTest, ParallelRedemptionsLeaveTheLastAnswerWithItsOwnToken) {
  // Every answer carries its own number in the token and the token version.
  testing::HttpFixture numbered;
  std::atomic<int> handed_out{0};
  // handed_out is atomic because the server may run handlers concurrently; each answer uses its
  // number in both the token and tokenVersion.
  numbered.server().Post("/v1/tunnel/redeem", [&](const httplib::Request&, httplib::Response& res) {
    const int n = ++handed_out;
    base::Json j = {{"ok", true},
                    {"publicBaseUrl", "https://h.example"},
                    {"tunnelToken", "tok-" + std::to_string(n)},
                    {"tunnelId", "T1"},
                    {"tokenVersion", n},
                    {"issuedAt", "2026-05-01T10:00:00Z"}};
    res.set_content(base::EncodeJson(j, {.indent = -1}), "application/json");
  });
  ManagerOptions o;
  o.app_root = app_.path();
  o.redactor = redactor_;
  o.client = NewClientWithBaseURL(numbered.base_url());
  auto m = std::make_shared<Manager>(std::move(o));

  constexpr int kRedemptions = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRedemptions; ++i) {
    threads.emplace_back([&] {
      if (!m->Redeem(base::Context::Background(), "CODE-1", "0.2.0").ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(handed_out.load(), kRedemptions);

  auto loaded = m->store().LoadBinding();
  ASSERT_TRUE(loaded.ok()) << loaded.err.message();
  // The token and binding come from the same answer: a token "tok-7" goes only with tokenVersion
  // 7.
  EXPECT_EQ(loaded.value.token, "tok-" + std::to_string(loaded.value.binding.token_version));
  // Redemptions ran one after the other: the last answer is the one kept.
  EXPECT_EQ(loaded.value.binding.token_version, kRedemptions);
  const auto status = m->Status();
  EXPECT_TRUE(status.configured);
  // The fingerprint is computed from the last answer's token.
  EXPECT_EQ(status.token_fingerprint, base::Sha256Hex("tok-" + std::to_string(kRedemptions)).substr(0, 8));
}

TEST_F(ManagerTest, TornBindingReadsAsNotConfiguredWithItsReason) {
  auto m = Make();
  RedeemToken(*m, "tok-1");
  const std::string first = base::ReadFile(m->store().BindingPath()).value;
  Answer(200, TokenAnswer("https://h2.example", "tok-2", "T9"));
  ASSERT_TRUE(m->Redeem(base::Context::Background(), "CODE-2", "0.2.0").ok());
  // The first save's binding.json beside the second save's token.
  ASSERT_FALSE(base::WriteFile(m->store().BindingPath(), first, 0600));
  // Nothing is running, so Stop returns no error.
  ASSERT_FALSE(m->Stop());

  const auto s = m->Status();
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(s.state, "unconfigured");
  // A torn binding reads as unconfigured with no fingerprint.
  EXPECT_EQ(s.token_fingerprint, "");
  // A start on a torn binding is refused with ErrBindingNotFound and never launches.
  base::Error err = m->Start(base::Context::Background(), "http://127.0.0.1:8787");
  EXPECT_TRUE(base::Is(err, ErrBindingNotFound));
  EXPECT_TRUE(Pids().empty());
  EXPECT_EQ(m->Status().message, "托管隧道绑定与令牌不一致（上次保存被中断），请重新兑换配置码。");
}

// Whatever else the status would say (the last redemption, a missing
// cloudflared, an expired token, a running process), a torn binding shows the
// interrupted save: only a new redemption mends it.
TEST_F(ManagerTest, ATornBindingAlwaysShowsTheInterruptedSave) {
  // The same message is expected in every case below.
  const std::string torn_message = "托管隧道绑定与令牌不一致（上次保存被中断），请重新兑换配置码。";
  struct Case {
    // Names the case in the trace output.
    const char* name;
    // Runs with the second binding saved, before its binding.json is torn.
    std::function<void(Manager&)> before;
    // Runs after the tear.
    std::function<void(Manager&)> after;
    // Expected state after the tear; the message is expected to be the torn one regardless.
    std::string state;
    bool running = false;
    // Only the fakes on the search path: no cloudflared of the machine's.
    bool only_fakes = false;
  } cases[] = {
      {"right after the redemption", nullptr, nullptr, "unconfigured"},
      {"without cloudflared", nullptr,
       [this](Manager&) { ASSERT_FALSE(base::RemoveIfExists(bin_dir_ + "/cloudflared")); }, "unconfigured", false,
       true},
      {"after a refused start", nullptr,
       [](Manager& m) { EXPECT_TRUE(m.Start(base::Context::Background(), "http://127.0.0.1:8787")); },
       "unconfigured"},
      {"with an expired token",
       [this](Manager& m) {
         // The process exits unauthorized, so the status is expired before the tear.
         Mode("unauthorized");
         ASSERT_FALSE(m.Start(base::Context::Background(), "http://127.0.0.1:8787"));
         ASSERT_TRUE(WaitState(m, "expired"));
       },
       nullptr, "expired"},
      {"while cloudflared runs",
       [this](Manager& m) {
         // Resets the mode left by the previous case so the script runs in its default branch.
         Mode("");
         StartAndWait(m, "http://127.0.0.1:8787");
       },
       nullptr, "running", true},
  };
  // Each case gets a fresh manager over the same home, so stores carry over; rewriting the script
  // restores it after the case that deleted it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteScript(bin_dir_, "cloudflared", kFakeCloudflared);
    auto m = Make();
    RedeemToken(*m, "tok-1");
    // The first binding is kept so it can later be written back beside the second token.
    const std::string first = base::ReadFile(m->store().BindingPath()).value;
    RedeemToken(*m, "tok-2", "https://h2.example");
    if (c.before) c.before(*m);
    // The first save's binding.json beside the second save's token.
    ASSERT_FALSE(base::WriteFile(m->store().BindingPath(), first, 0600));
    // Scoped to one iteration, so PATH is restored before the next case.
    std::unique_ptr<testing::ScopedEnv> path;
    if (c.only_fakes) path = std::make_unique<testing::ScopedEnv>("PATH", bin_.path());
    if (c.after) c.after(*m);

    const auto s = m->Status();
    EXPECT_FALSE(s.configured);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.running, c.running);
    EXPECT_EQ(s.message, torn_message);
    // Ends the process of the running case before the next iteration.
    ASSERT_FALSE(m->Stop());
  }
}

TEST_F(ManagerTest, RedeemNeedsAnIdentity) {
  auto m = Make();
  RedeemToken(*m, "tok-1");
  // An installId of a single space counts as incomplete.
  ASSERT_FALSE(base::WriteFile(m->store().IdentityPath(), R"({"installId":" ","machineFingerprintHash":"mf_1"})", 0600));
  Answer(200, TokenAnswer("https://other.example", "tok-2"));
  // The incomplete identity stops the redemption before any request is sent.
  auto r = m->Redeem(base::Context::Background(), "CODE-2", "0.2.0");
  EXPECT_EQ(r.err.message(), "managed tunnel identity is incomplete");
  EXPECT_EQ(Requests().size(), 1u);  // only the first redemption reached the service
  EXPECT_EQ(r.value.message, kRedeemSuccess);  // nothing else changed
  EXPECT_EQ(r.value.public_base_url, "https://h.example");
  // The earlier token and binding stay in place.
  EXPECT_EQ(base::ReadFile(m->store().TokenPath()).value, "tok-1\n");
}

TEST_F(ManagerTest, HostlessBindingOnlyStartsInTokenForm) {
  auto m = Make();
  RedeemToken(*m);
  // A binding.json that did not come through a redemption.
  ASSERT_FALSE(base::WriteFile(m->store().BindingPath(),
                               R"({"publicBaseUrl":"https://","tunnelId":"T1","tokenVersion":1,"redeemedAt":""})", 0600));
  StartAndWait(*m, "http://127.0.0.1:8787");
  ASSERT_FALSE(m->Stop());

  // With a credentials file present the start takes the credentials form, whose runner config
  // needs the hostname, so it fails while writing that config.
  ASSERT_FALSE(base::WriteFile(m->store().CredentialsPath(), R"({"AccountTag":"a"})", 0600));
  base::Error err = m->Start(base::Context::Background(), "http://127.0.0.1:8787");
  EXPECT_EQ(err.message(), "managed tunnel public hostname is empty");
  EXPECT_EQ(m->Status().message, "写入托管隧道运行时配置失败。");
  EXPECT_EQ(m->GetLogs(1).front().message, "启动托管隧道失败：写入托管隧道运行时配置失败。");
}

TEST_F(ManagerTest, RingKeepsTheNewest300Lines) {
  auto m = Make();
  RedeemToken(*m);
  Mode("many");
  ASSERT_FALSE(m->Start(base::Context::Background(), "http://127.0.0.1:8787"));
  ASSERT_TRUE(WaitState(*m, "error"));
  // 305 lines were logged: the manager's two, the fake's two and its 301.
  auto all = m->GetLogs(0);
  ASSERT_EQ(all.size(), kMaxLogLines);
  EXPECT_FALSE(HasLine(all, "line 1"));
  EXPECT_FALSE(HasLine(all, "托管隧道启动请求。"));
  EXPECT_TRUE(HasLine(all, "line 5"));
  // recent_log_count matches the number of lines kept.
  EXPECT_EQ(m->Status().recent_log_count, 300);
  auto five = m->GetLogs(5);
  ASSERT_EQ(five.size(), 5u);
  // GetLogs(n) returns the newest n lines in their logged order, oldest first.
  EXPECT_EQ(five, std::vector<LogLine>(all.end() - 5, all.end()));
  EXPECT_TRUE(HasLine(five, "line 301"));
  EXPECT_TRUE(HasLine(five, "line 298"));
  // A count above the ring size returns the whole ring.
  EXPECT_EQ(m->GetLogs(1000).size(), kMaxLogLines);
  for (const auto& l : five) EXPECT_TRUE(base::ParseRFC3339(l.at).ok()) << l.at;
}

TEST_F(ManagerTest, SecretsNeverReachLogsOrStatus) {
  // Every probe fails, so each flavour logs a failed health check, giving the search below more
  // lines to inspect.
  auto prober = [](const base::ContextPtr&, std::string_view, std::string_view) {
    return base::Result<health::HealthStatus>(health::HealthStatus{false, "HTTP 502"});
  };
  auto regular = Make(RegularFlavour(), prober);
  auto dev = Make(DeveloperFlavour(), prober);

  Answer(200, TokenAnswer("https://r.example", kPlantedToken));
  ASSERT_TRUE(regular->Redeem(base::Context::Background(), kPlantedCode, "0.2.0").ok());
  Answer(200, CredentialsAnswer("https://d.example", kPlantedSecret));
  ASSERT_TRUE(dev->Redeem(base::Context::Background(), kPlantedCode, "0.2.0").ok());
  ASSERT_EQ(Requests().size(), 2u);
  // The planted code really went to the service, so its absence below shows it was kept out of
  // logs and status.
  EXPECT_TRUE(base::Contains(Requests()[0], kPlantedCode));

  StartAndWait(*regular, "http://127.0.0.1:8787");
  // Waits until the token line has been logged, redacted, before searching.
  ASSERT_TRUE(WaitUntil([&] { return HasLineContaining(regular->GetLogs(0), "tunnelToken="); }));
  StartAndWait(*dev, "http://127.0.0.1:8788");
  EXPECT_FALSE(regular->PublicHealth(base::Context::Background()).value.ok);
  EXPECT_FALSE(dev->PublicHealth(base::Context::Background()).value.ok);

  // A refused redemption with the planted code.
  Answer(400, R"({"code":"invalid_code","message":"bad"})");
  EXPECT_TRUE(regular->Redeem(base::Context::Background(), kPlantedCode, "0.2.0").err);

  // The secrets are really on disk, so the search below means something.
  EXPECT_TRUE(base::Contains(base::ReadFile(regular->store().TokenPath()).value, kPlantedToken));
  EXPECT_TRUE(base::Contains(base::ReadFile(dev->store().CredentialsPath()).value, kPlantedSecret));

  // The unauthorized run adds stderr lines and the expiry message to the regular manager's log.
  Mode("unauthorized");
  ASSERT_FALSE(regular->Stop());
  ASSERT_FALSE(regular->Start(base::Context::Background(), "http://127.0.0.1:8787"));
  ASSERT_TRUE(WaitState(*regular, "expired"));

  for (auto* m : {regular.get(), dev.get()}) {
    // Status and the whole log are encoded to JSON and searched as one string.
    std::string everything = base::EncodeJson(ToJson(m->Status())) + base::EncodeJson(ToJson(m->GetLogs(0)));
    for (const char* planted : {kPlantedToken, kPlantedSecret, kPlantedCode}) {
      EXPECT_FALSE(base::Contains(everything, planted)) << m->label() << " shows " << planted;
    }
  }
}

TEST(ClassifyTunnelErrorTest, FirstMatchingCandidateDecides) {
  struct Case {
    const char* exit_error;
    std::vector<std::string> lines;
    const char* message;
    bool expired;
  };
  const char* creds = "读取托管隧道凭据失败，请检查 Desktop 配置目录权限。";
  const char* abnormal = "托管隧道进程异常退出，请检查网络或稍后重试。";
  // The exit error is checked before the lines, and the earliest line that matches any pattern
  // decides: "unauthorized" before "permission denied" gives expiry, the reverse order gives the
  // credentials message, and no match gives the abnormal-exit message.
  const Case cases[] = {
      {"exit status 1", {"Provided Tunnel token is not valid"}, kExpired, true},
      {"exit status 1", {"INVALID TOKEN given"}, kExpired, true},
      {"exit status 1", {"open x: No such file or directory", "unauthorized"}, creds, false},
      {"exit status 1", {"unauthorized", "permission denied"}, kExpired, true},
      {"exit status 1", {"failed to read token"}, creds, false},
      {"signal: killed", {"ok", "still ok"}, abnormal, false},
      {"permission denied", {"unauthorized"}, creds, false},
  };
  for (const auto& c : cases) {
    auto r = ClassifyTunnelError(c.exit_error, c.lines);
    EXPECT_EQ(r.message, c.message) << c.exit_error;
    EXPECT_EQ(r.expired, c.expired) << c.exit_error;
  }
}

TEST(StatusJsonTest, OmitsEmptyMembersInOrder) {
  Status s;
  s.state = "ready";
  s.message = "m";
  // A token_version of 0 is left out of the JSON, as are empty strings; the booleans and
  // recentLogCount are always written.
  s.token_version = 0;
  s.recent_log_count = 2;
  EXPECT_EQ(base::EncodeJson(ToJson(s), {.indent = -1}),
            R"({"state":"ready","message":"m","configured":false,"running":false,"tokenExpired":false,"recentLogCount":2})");
  // The empty endpoint is left out of lastHealth while its other members are kept.
  s.last_health = HealthCheck{true, "HTTP 200", "", "2026-01-01T00:00:00Z"};
  s.token_version = 4;
  EXPECT_EQ(base::EncodeJson(ToJson(s), {.indent = -1}),
            R"({"state":"ready","message":"m","configured":false,"running":false,"tokenExpired":false,)"
            R"("tokenVersion":4,"recentLogCount":2,"lastHealth":{"ok":true,"message":"HTTP 200",)"
            R"("checkedAt":"2026-01-01T00:00:00Z"}})");
  // An empty log list encodes as null, not as an empty array.
  EXPECT_TRUE(ToJson(std::vector<LogLine>{}).is_null());
}

}  // namespace
}  // namespace larkspindle::tunnel
