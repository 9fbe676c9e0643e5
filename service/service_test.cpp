// Runs the built larkspindle program the way the desktop does: through pipes,
// with its own HOME and CODEX_HOME, on loopback ports only.

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/pairing/pairing.h"
#include "service/buildinfo.h"
#include "testing/raw_client.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::service {
namespace {

using testing::TempDir;
using testing::WaitUntil;

// Standard output lines that start with this prefix carry the widget endpoint. WaitForEndpoint
// strips the prefix, and the failure tests check that no such line appears.
constexpr const char* kEndpointPrefix = "LARKSPINDLE_WIDGET_ENDPOINT=";
// The service is only ever given pairing::HashToken of this value in config.json. The auth cases
// show that sending that stored hash as the bearer is refused.
constexpr const char* kWidgetCredential = "widget-credential-for-tests-0123456789abcdef";

// LS_BUILD_DIR wins when it is set and non-empty. Otherwise the path is built next to this
// executable, e.g. /b/tests/service_test gives /b/tests/../bin/larkspindle.
std::string ServiceBinary() {
  const char* dir = std::getenv("LS_BUILD_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/bin/larkspindle";
  // Run by hand: the test binary lives in <build>/tests.
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from its returned length. Keeping
  // one byte spare leaves room within PATH_MAX. When readlink fails, self is empty.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/')) + "/../bin/larkspindle";
}

// A loopback port that was free a moment ago.
int FreePort() {
  // Binding port 0 makes the kernel choose a free loopback port, and getsockname reads it back.
  // The socket is then closed so the service can bind that port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  // If bind fails, port stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A home with a Codex directory holding auth.json but no sessions.
struct Home {
  TempDir dir;
  // auth.json without a sessions directory is what makes the health answer report authDetected
  // true and sessionsDetected false.
  Home() { dir.WriteFile("codex/auth.json", "{}"); }
  std::vector<std::pair<std::string, std::string>> Env() const {
    // HOME and CODEX_HOME both point into this test's temporary directory. LARKSPINDLE_CONFIG is
    // passed with an empty value.
    return {{"HOME", dir.path()}, {"CODEX_HOME", dir.Join("codex")}, {"LARKSPINDLE_CONFIG", ""}};
  }
};

// One running service; killed and reaped when the object goes away.
class RunningService {
 public:
  // Starts the service with both output streams piped. Each line arrives through a callback that
  // captures this and appends under mu_. A start failure is kept in start_err_, so callers check
  // start_err() before calling proc().
  RunningService(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
    base::ProcessOptions opts;
    opts.argv = {ServiceBinary()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = std::move(env);
    opts.stdout_to = base::ProcessOutput::Pipe();
    opts.stderr_to = base::ProcessOutput::Pipe();
    opts.on_stdout_line = [this](std::string_view l) { Add(stdout_, l); };
    opts.on_stderr_line = [this](std::string_view l) { Add(stderr_, l); };
    auto started = base::Process::Start(std::move(opts));
    start_err_ = started.err;
    proc_ = started.value;
  }
  // Killing and then reaping means that a test which stops early on a failed ASSERT still leaves
  // no service running behind it.
  ~RunningService() {
    if (proc_) {
      proc_->Kill();
      proc_->Wait();
    }
  }

  const base::Error& start_err() const { return start_err_; }
  // Dereferences without a check, so it is valid only after a successful start.
  base::Process& proc() { return *proc_; }

  // Returns a copy taken under the lock, so callers can loop over it while the pipe callbacks keep
  // adding lines.
  std::vector<std::string> StdoutLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return stdout_;
  }
  std::string StderrText() {
    std::lock_guard<std::mutex> lock(mu_);
    return base::Join(stderr_, "\n");
  }
  // The endpoint announced on stdout, or "" when none came.
  std::string WaitForEndpoint() {
    std::string found;
    WaitUntil(
        [&] {
          for (const auto& l : StdoutLines()) {
            if (base::HasPrefix(l, kEndpointPrefix)) {
              found = l.substr(std::string_view(kEndpointPrefix).size());
              return true;
            }
          }
          return proc_->Finished();
        },
        std::chrono::seconds(5));
    return found;
  }

 private:
  // One mutex guards both vectors, because the stdout and stderr callbacks may run at the same
  // time as the test's readers.
  void Add(std::vector<std::string>& to, std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    to.emplace_back(line);
  }

  std::mutex mu_;
  std::vector<std::string> stdout_;
  std::vector<std::string> stderr_;
  base::Error start_err_;
  std::shared_ptr<base::Process> proc_;
};

// A single static client with a 10-second limit serves every call. An empty authorization sends no
// header at all, not an empty one.
base::HttpResponse Get(const std::string& url, const std::string& authorization = "") {
  static const base::HttpClient client(base::HttpClientOptions{std::chrono::seconds(10)});
  base::HttpRequest req;
  req.url = url;
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  return client.Do(nullptr, req);
}

// Runs the program to its end. No time limit of our own: a program that
// hangs is ended by the test runner's limit.
base::RunResult RunToEnd(const base::ProcessOptions& opts) { return base::Run(opts); }

// Polls /healthz until the service answers.
base::HttpResponse WaitForHealth(RunningService& svc, int port) {
  // Stops at the first answer of any status, not only 200, or once the process has exited. It
  // returns the last attempt, so callers can assert on its outcome and print stderr.
  base::HttpResponse resp;
  WaitUntil([&] {
    resp = Get("http://" + Loopback(port) + "/healthz");
    return resp.outcome == base::HttpOutcome::kResponse || svc.proc().Finished();
  });
  return resp;
}

// A body that is not JSON is recorded as a non-fatal failure together with the raw body, and the
// test goes on with whatever value came back.
base::Json ParseBody(const base::HttpResponse& resp) {
  auto parsed = base::ParseJson(resp.body);
  EXPECT_FALSE(parsed.err) << parsed.err.message() << ": " << resp.body;
  return parsed.value;
}

TEST(ServeProgram, AnnouncesWidgetEndpointAndAnswersHealth) {
  Home home;
  // Storing this hash under betaPairing is what makes the beta slot report paired true.
  const std::string beta_hash = pairing::HashToken("beta-device-token-0123456789abcdef0123456789");
  const std::string config_path = home.dir.WriteFile(
      "cfg/config.json", R"({"listen":"127.0.0.1:1","publicBaseUrl":"http://file.example/","betaPairing":{"tokenHash":")" +
                             beta_hash + R"("},"widgetTokenHash":")" + pairing::HashToken(kWidgetCredential) + R"("})");
  const int port = FreePort();
  RunningService svc({"serve", "--config", config_path, "--listen", Loopback(port), "--public-base-url",
                      " http://watch.example:9000/// ", "--pairing-slot", " BETA ", "--widget-listen",
                      "127.0.0.1:0"},
                     home.Env());
  ASSERT_FALSE(svc.start_err()) << svc.start_err().message();

  // The line comes through the pipe while the service keeps running.
  const std::string endpoint = svc.WaitForEndpoint();
  ASSERT_FALSE(endpoint.empty()) << svc.StderrText();
  // The announcement has to arrive while the service is still running, not only when it exits.
  EXPECT_FALSE(svc.proc().Finished());
  // Exactly "http://127.0.0.1:<port>": what the desktop's endpoint check accepts unchanged.
  ASSERT_TRUE(base::HasPrefix(endpoint, "http://127.0.0.1:")) << endpoint;
  const std::string endpoint_port = endpoint.substr(std::string_view("http://127.0.0.1:").size());
  // The rest must be a non-empty run of digits only, e.g. "41234", with no path or trailing slash.
  EXPECT_TRUE(!endpoint_port.empty() && endpoint_port.find_first_not_of("0123456789") == std::string::npos) << endpoint;
  // The widget port is a different one from the main service port.
  EXPECT_NE(endpoint, "http://" + Loopback(port));

  const auto health = WaitForHealth(svc, port);
  ASSERT_EQ(health.outcome, base::HttpOutcome::kResponse) << health.err.message() << svc.StderrText();
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(base::HasPrefix(health.Header("Content-Type"), "application/json"));
  const base::Json answer = ParseBody(health);
  // The stamp comes from the build: the version is the project's; commit and
  // time are those of the last configuration, which may be newer than this
  // test binary's, so they are checked for their form only.
  const base::Json stamp = answer.value("build", base::Json::object());
  EXPECT_FALSE(CurrentBuild().version.empty());
  EXPECT_EQ(stamp.value("version", ""), CurrentBuild().version);
  EXPECT_FALSE(stamp.value("commit", "").empty());
  EXPECT_FALSE(base::ParseRFC3339(stamp.value("builtAt", "")).err) << stamp.dump();
  base::Json want = base::Json::object();
  want["ok"] = true;
  want["build"] = stamp;
  want["config"] = {{"listen", Loopback(port)},
                    {"publicBaseUrl", "http://watch.example:9000"},
                    {"pairingSlot", "beta"},
                    {"paired", true},
                    {"noAuth", false}};
  want["codex"] = {{"homeDetected", true}, {"authDetected", true}, {"sessionsDetected", false}};
  // Both sides are encoded the same compact way, so any extra or missing key in the answer makes
  // them differ.
  EXPECT_EQ(base::EncodeJson(answer, {.indent = -1}), base::EncodeJson(want, {.indent = -1}));
  // Exactly version, commit and builtAt, with no further fields.
  EXPECT_EQ(stamp.size(), 3u) << stamp.dump();

  // The widget endpoint wants the credential whose hash config.json holds.
  struct AuthCase {
    // Only "Bearer" followed by the plain credential gets in. No header, a wrong credential, the
    // Basic scheme or the stored hash each get 401. Even /healthz is refused on the widget
    // listener without a credential, and an authorized unknown path gets 404.
    std::string path, authorization;
    int want;
  } cases[] = {
      {"/widget/status", "", 401},
      {"/widget/status", "Bearer wrong-credential", 401},
      {"/widget/status", std::string("Basic ") + kWidgetCredential, 401},
      {"/widget/status", "Bearer " + pairing::HashToken(kWidgetCredential), 401},
      {"/healthz", "", 401},
      {"/widget/status", std::string("Bearer ") + kWidgetCredential, 200},
      {"/nothing-here", std::string("Bearer ") + kWidgetCredential, 404},
  };
  for (const auto& c : cases) {
    const auto resp = Get(endpoint + c.path, c.authorization);
    ASSERT_EQ(resp.outcome, base::HttpOutcome::kResponse) << resp.err.message();
    EXPECT_EQ(resp.status, c.want) << c.path << " with " << c.authorization;
  }
  // The status body carries the main service's listen address and public URL as given by the
  // flags, not the file's values.
  const auto status = Get(endpoint + "/widget/status", std::string("Bearer ") + kWidgetCredential);
  const base::Json body = ParseBody(status);
  EXPECT_EQ(body.value("ok", false), true);
  EXPECT_EQ(body.value("paired", false), true);
  EXPECT_EQ(body["codex"].value("authDetected", false), true);
  EXPECT_EQ(body["service"].value("listen", ""), Loopback(port));
  EXPECT_EQ(body["service"].value("publicBaseUrl", ""), "http://watch.example:9000");
  EXPECT_EQ(body["service"].value("version", ""), CurrentBuild().version);
  EXPECT_FALSE(base::ParseRFC3339(body["service"].value("startedAt", "")).err) << body.dump();

  // A watch paired while the service runs shows at once.
  home.dir.WriteFile("cfg/config.json",
                     R"({"betaPairing":{"tokenHash":")" + beta_hash +
                         R"(","deviceName":"Pixel Watch","pairedAt":"2026-05-01T10:00:00Z"},"widgetTokenHash":")" +
                         pairing::HashToken(kWidgetCredential) + R"("})");
  // The file was rewritten without restarting the service, so the very next request has to show
  // the new watch fields.
  const base::Json later = ParseBody(Get(endpoint + "/widget/status", std::string("Bearer ") + kWidgetCredential));
  EXPECT_EQ(base::EncodeJson(later["watch"], {.indent = -1}),
            R"({"deviceName":"Pixel Watch","pairedAt":"2026-05-01T10:00:00Z"})");

  // SIGTERM ends it cleanly.
  ASSERT_FALSE(svc.proc().Signal(SIGTERM));
  // After SIGTERM, Wait must report no error, which matches the exit status 0 that RunServe
  // promises.
  EXPECT_FALSE(svc.proc().Wait()) << svc.StderrText();
}

TEST(ServeProgram, ConfigFileValuesFlagsAndSlots) {
  // Each case runs its own service with its own home and port. $PORT is filled in both in the file
  // and in the expected public URL.
  struct Case {
    const char* name;
    std::string file;  // config.json; $PORT is replaced by the listen port
    std::vector<std::string> flags;
    // When true, no --listen flag is passed, so the listen address has to come from the file.
    bool listen_from_file;
    std::string want_public;  // $PORT replaced
    std::string want_slot;
    bool want_paired;
  } cases[] = {
      {"listen and public URL from the file",
       R"({"listen":"127.0.0.1:$PORT","publicBaseUrl":"  http://from-file.example/  "})", {}, true,
       "http://from-file.example", "beta", false},
      {"default public URL from the listen flag", R"({"betaPairing":{"tokenHash":"  "}})", {}, false,
       "http://127.0.0.1:$PORT", "beta", false},
      {"dev slot without its binding",
       R"({"tokenHash":"0000000000000000000000000000000000000000000000000000000000000000"})",
       {"--pairing-slot=Dev"}, false, "http://127.0.0.1:$PORT", "dev", false},
      {"dev slot with its binding",
       R"({"devPairing":{"tokenHash":"1111111111111111111111111111111111111111111111111111111111111111"}})",
       {"--pairing-slot", "dev"}, false, "http://127.0.0.1:$PORT", "dev", true},
      {"legacy beta fields count", R"({"tokenHash":"abc"})", {"--pairing-slot="}, false,
       "http://127.0.0.1:$PORT", "beta", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const int port = FreePort();
    const std::string port_text = std::to_string(port);
    const std::string config_path = home.dir.WriteFile("config.json", base::ReplaceAll(c.file, "$PORT", port_text));
    std::vector<std::string> args = {"serve", "--config=" + config_path};
    if (!c.listen_from_file) args.push_back("--listen=" + Loopback(port));
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunningService svc(args, home.Env());
    ASSERT_FALSE(svc.start_err()) << svc.start_err().message();
    const auto health = WaitForHealth(svc, port);
    ASSERT_EQ(health.outcome, base::HttpOutcome::kResponse) << health.err.message() << svc.StderrText();
    const base::Json cfg = ParseBody(health)["config"];
    EXPECT_EQ(cfg.value("listen", ""), Loopback(port));
    EXPECT_EQ(cfg.value("publicBaseUrl", ""), base::ReplaceAll(c.want_public, "$PORT", port_text));
    EXPECT_EQ(cfg.value("pairingSlot", ""), c.want_slot);
    // The default is the opposite of the expected value, so a missing key fails instead of passing
    // by chance.
    EXPECT_EQ(cfg.value("paired", !c.want_paired), c.want_paired);
    // Same idea: a missing noAuth key reads as true and fails.
    EXPECT_EQ(cfg.value("noAuth", true), false);
    // Without --widget-listen nothing is announced.
    for (const auto& l : svc.StdoutLines()) EXPECT_FALSE(base::HasPrefix(l, kEndpointPrefix)) << l;
    // SIGINT must end the service with status 0, just as SIGTERM does.
    ASSERT_FALSE(svc.proc().Signal(SIGINT));
    EXPECT_FALSE(svc.proc().Wait()) << svc.StderrText();
  }
}

// config.json holds no widgetTokenHash. The widget address ":0" has an empty host, yet the
// announced endpoint is still on 127.0.0.1. No Authorization value at all, including the real
// credential, may get in.
TEST(ServeProgram, WidgetEndpointWithoutStoredHashAdmitsNobody) {
  Home home;
  const std::string config_path = home.dir.WriteFile("config.json", "{}");
  RunningService svc({"serve", "--config", config_path, "--listen", "127.0.0.1:0", "--widget-listen", ":0"},
                     home.Env());
  const std::string endpoint = svc.WaitForEndpoint();
  ASSERT_FALSE(endpoint.empty()) << svc.StderrText();
  EXPECT_TRUE(base::HasPrefix(endpoint, "http://127.0.0.1:")) << endpoint;
  for (const std::string& auth : std::vector<std::string>{"", "Bearer ", std::string("Bearer ") + kWidgetCredential}) {
    const auto resp = Get(endpoint + "/widget/status", auth);
    ASSERT_EQ(resp.outcome, base::HttpOutcome::kResponse) << resp.err.message();
    EXPECT_EQ(resp.status, 401) << auth;
  }
}

// The first instance holds both the service port and a widget port. Each second run must exit 1
// with the bind error in its output and announce nothing.
TEST(ServeProgram, SecondInstanceOnTheSamePortFails) {
  Home home;
  const int port = FreePort();
  RunningService first({"serve", "--listen", Loopback(port), "--widget-listen", "127.0.0.1:0"}, home.Env());
  const std::string endpoint = first.WaitForEndpoint();
  ASSERT_FALSE(endpoint.empty()) << first.StderrText();
  ASSERT_EQ(WaitForHealth(first, port).status, 200) << first.StderrText();
  const std::string widget_port = endpoint.substr(endpoint.rfind(':') + 1);

  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"service port taken", {"serve", "--listen", Loopback(port)}},
      {"widget port taken", {"serve", "--listen", "127.0.0.1:0", "--widget-listen", "127.0.0.1:" + widget_port}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ProcessOptions opts;
    opts.argv = {ServiceBinary()};
    opts.argv.insert(opts.argv.end(), c.args.begin(), c.args.end());
    opts.env = home.Env();
    const auto run = RunToEnd(opts);
    EXPECT_EQ(run.exit_code, 1) << run.combined;
    // The output is lowered first, so the match does not depend on the case of the system's error
    // text.
    EXPECT_NE(base::ToLowerAscii(run.combined).find("address already in use"), std::string::npos) << run.combined;
    EXPECT_EQ(run.stdout_text.find(kEndpointPrefix), std::string::npos) << run.stdout_text;
  }
  // The first one still serves.
  EXPECT_EQ(Get("http://" + Loopback(port) + "/healthz").status, 200);
  // The failed starts must not have disturbed the first instance.
  EXPECT_FALSE(first.proc().Finished());
}

// Usage and flag errors exit with 2, while configuration and address errors exit with 1. The two
// config failures report different forms: text that is not JSON names the path, while a JSON array
// gives only "load config:". A widget address that is not loopback is refused.
TEST(ServeProgram, CommandLinesThatDoNotStart) {
  Home home;
  const std::string bad_config = home.dir.WriteFile("bad.json", "{not json");
  const std::string array_config = home.dir.WriteFile("array.json", "[]");
  struct Case {
    std::vector<std::string> args;
    int want_exit;
    std::string want_text;
  } cases[] = {
      {{}, 2, "usage: larkspindle"},
      {{"start"}, 2, "unknown command \"start\""},
      {{"serve", "--listen=127.0.0.1:0", "--verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"serve", "--listen"}, 2, "flag needs an argument: -listen"},
      {{"serve", "--config", bad_config, "--listen", "127.0.0.1:0"}, 1,
       "load config " + bad_config + ": not valid JSON"},
      {{"serve", "--config", array_config, "--listen", "127.0.0.1:0"}, 1, "load config:"},
      {{"serve", "--listen", "127.0.0.1:0", "--widget-listen", "0.0.0.0:0"}, 1, "not a loopback address"},
      {{"serve", "--listen", "127.0.0.1:0", "--widget-listen", "192.168.1.5:0"}, 1, "not a loopback address"},
      {{"serve", "--listen", "127.0.0.1"}, 1, "missing port in address"},
      {{"serve", "--listen", "127.0.0.1:http"}, 1, "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    base::ProcessOptions opts;
    opts.argv = {ServiceBinary()};
    opts.argv.insert(opts.argv.end(), c.args.begin(), c.args.end());
    opts.env = home.Env();
    const auto run = RunToEnd(opts);
    EXPECT_EQ(run.exit_code, c.want_exit) << run.combined;
    EXPECT_NE(run.stderr_text.find(c.want_text), std::string::npos) << run.stderr_text;
    // No failed start may announce a widget endpoint.
    EXPECT_EQ(run.stdout_text.find(kEndpointPrefix), std::string::npos);
  }
}

// Help and version answer on standard output with status 0; a wrong command
// line gets the usage on standard error and status 2 (above).
TEST(ServeProgram, HelpAndVersion) {
  Home home;
  // Help and version must both go to standard output and leave standard error empty.
  const struct {
    std::vector<std::string> args;
    std::string out_prefix;
  } cases[] = {
      {{"--help"}, "usage: larkspindle <command> [flags]"},
      {{"help"}, "usage: larkspindle <command> [flags]"},
      {{"serve", "-h"}, "usage: larkspindle <command> [flags]"},
      {{"--version"}, "larkspindle " LS_TEST_VERSION "\n"},
      {{"version"}, "larkspindle " LS_TEST_VERSION "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    base::ProcessOptions opts;
    opts.argv = {ServiceBinary()};
    opts.argv.insert(opts.argv.end(), c.args.begin(), c.args.end());
    opts.env = home.Env();
    const auto run = RunToEnd(opts);
    EXPECT_EQ(run.exit_code, 0) << run.combined;
    EXPECT_TRUE(base::HasPrefix(run.stdout_text, c.out_prefix)) << run.stdout_text;
    EXPECT_EQ(run.stderr_text, "");
  }
}

TEST(CodexCompactHook, ExitsZeroWhateverItsInput) {
  Home home;
  base::ProcessOptions opts;
  opts.argv = {ServiceBinary(), "codex-compact-hook"};
  opts.env = home.Env();
  opts.stdin_mode = base::ProcessStdin::kText;
  // The JSON is followed by 1<<20 (1048576) spaces, so the input is larger than 1 MiB, and the
  // hook must still exit 0.
  opts.stdin_text = R"({"hook_event_name":"PreCompact","trigger":"auto"})" + std::string(1 << 20, ' ');
  auto run = RunToEnd(opts);
  EXPECT_FALSE(run.err) << run.err.message() << run.combined;
  EXPECT_EQ(run.exit_code, 0);

  // An input nobody closes does not hold the hook up.
  base::ProcessOptions open = opts;
  open.stdin_mode = base::ProcessStdin::kPipe;
  // In pipe mode, the input comes only from WriteStdin.
  open.stdin_text.clear();
  auto started = base::Process::Start(open);
  ASSERT_FALSE(started.err) << started.err.message();
  ASSERT_FALSE(started.value->WriteStdin("{}"));
  // The pipe is never closed. If the hook waited for end of input, this Wait would hang until the
  // test runner's own limit ended it.
  EXPECT_FALSE(started.value->Wait());
  EXPECT_EQ(started.value->exit_code(), 0);
}

TEST(ServeProgram, KeepsAnsweringWhileSlowClientsHoldConnections) {
  Home home;
  const int port = FreePort();
  RunningService svc({"serve", "--listen", Loopback(port)}, home.Env());
  ASSERT_FALSE(svc.start_err()) << svc.start_err().message();
  ASSERT_EQ(WaitForHealth(svc, port).status, 200) << svc.StderrText();

  // Two hundred clients that each trickle a request head, a byte at a time.
  std::vector<std::unique_ptr<testing::RawClient>> slow;
  // Each connection is kept open with an unfinished request head. After the rounds below, each
  // holds "GEEE".
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<testing::RawClient>(port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->Send("G");
  }
  // This client has a shorter 3-second limit, so a service that is blocked on the slow clients
  // shows up as a failed outcome instead of a long wait.
  static const base::HttpClient quick(base::HttpClientOptions{std::chrono::seconds(3)});
  for (int round = 0; round < 3; ++round) {
    for (auto& c : slow) c->Send("E");
    base::HttpRequest req;
    req.url = "http://" + Loopback(port) + "/healthz";
    const auto health = quick.Do(nullptr, req);
    ASSERT_EQ(health.outcome, base::HttpOutcome::kResponse) << "round " << round << ": " << health.err.message();
    EXPECT_EQ(health.status, 200);
  }

  // A request whose length cannot be right is refused at once.
  testing::RawClient liar(port);
  // The request head is complete but declares a negative length. The service must answer 400 and
  // close within 3 seconds without waiting for a body.
  ASSERT_TRUE(liar.Send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"));
  EXPECT_EQ(testing::StatusOf(liar.ReadUntilClosed(std::chrono::seconds(3))), 400);
}

TEST(ServeProgram, AConfigurationPathThatIsNoConfigFileFailsAtOnceWithoutQuotingIt) {
  Home home;
  const std::string fifo = home.dir.Join("config.fifo");
  // Opening a FIFO for reading blocks until a writer appears, so this case only ends "at once" if
  // the path is refused without being read as a file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string secret = home.dir.WriteFile("id_key", "SECRET-KEY-MATERIAL\n");
  const std::string link = home.dir.Join("linked.json");
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  // 2<<20 is 2097152 bytes, which is over the 1048576-byte limit named in the expected message.
  const std::string large = home.dir.WriteFile("large.json", "{\"listen\":\"" + std::string(2 << 20, 'a') + "\"}");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/dev/zero", "load config: read /dev/zero: not a regular file"},
      {fifo, "load config: read " + fifo + ": not a regular file"},
      {home.dir.path(), "load config: read " + home.dir.path() + ": not a regular file"},
      {large, "load config: read " + large + ": larger than 1048576 bytes"},
      {link, "load config " + link + ": not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::ProcessOptions opts;
    opts.argv = {ServiceBinary(), "serve", "--config", c.path, "--listen", "127.0.0.1:0"};
    opts.env = home.Env();
    const auto run = RunToEnd(opts);
    EXPECT_EQ(run.exit_code, 1) << run.combined;
    EXPECT_NE(run.stderr_text.find(c.want), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find("SECRET"), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find("'S'"), std::string::npos) << run.stderr_text;
  }
}

}  // namespace
}  // namespace larkspindle::service
