// The program with its window under a private Xvfb, against a bare GTK
// window holding a web view with the program's settings (bare-webkit-window)
// loading the same UI files from a static server (the page then answers
// from its samples), run in turn in one go:
//   - time from exec to the window showing the page drawn with its content
//     (the real program: its first snapshot answered and rendered), taken
//     from the screen itself;
//   - the proportional memory (PSS) of the program and of every WebKit
//     process below it, idle with that picture showing.
// Usage: bench_desktop_window [runs] [path of larkspindle-desktop]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Before Xlib, whose macros clash with it.
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "bench/bare_window.h"
#include "internal/base/files.h"
#include "bench/window_session.h"

using namespace larkspindle;
using namespace larkspindle::bench;

namespace {

constexpr auto kIdle = std::chrono::seconds(8);

struct RunResult {
  double settled_ms = -1;
  TreeMemory memory;
};

RunResult RunOnce(const DisplaySession& d, std::vector<std::string> argv,
                  std::vector<std::pair<std::string, std::string>> env) {
  RunResult r;
  std::shared_ptr<base::Process> proc;
  r.settled_ms = StartUntilSettled(d, std::move(argv), env, proc);
  if (!proc) return r;
  // Idle: WebKit looks at its memory every few seconds and gives back what
  // its limit asks for.
  std::this_thread::sleep_for(kIdle);
  if (!proc->Finished()) r.memory = MemoryOf(proc->pid());
  (void)::kill(proc->pid(), SIGTERM);
  proc->Wait();
  return r;
}

double Mb(long kib) { return kib / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const std::string program = argc > 2 ? argv[2] : SelfDir() + "/larkspindle-desktop";

  DisplaySession display(1400, 1000);
  if (!display.ok()) {
    std::printf("desktop window: no Xvfb or dbus-daemon here; skipped\n");
    return 0;
  }
  testing::HttpFixture statics;
  statics.server().set_mount_point("/", LS_UI_DIST_DIR);

  const testing::TempDir root;
  const std::string home = root.Join("desktop"), bare_home = root.Join("bare");
  // The frame shows the program's real state; automatic start stays off so
  // that no service competes for the machine.
  (void)base::MkdirAll(home + "/.config/larkspindle", 0700);
  (void)base::WriteFile(home + "/.config/larkspindle/desktop-settings.json",
                        R"({"autoStartBackend":false})", 0600);
  (void)base::MkdirAll(bare_home, 0700);
  const std::vector<std::pair<std::string, std::string>> desktop_env = {
      {"HOME", home}, {"XDG_RUNTIME_DIR", home}, {"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", "http://127.0.0.1:9/c.json"}};
  const std::vector<std::pair<std::string, std::string>> bare_env = {{"HOME", bare_home}, {"XDG_RUNTIME_DIR", bare_home}};
  const std::vector<std::string> desktop_argv = {program, "--ui=window", "--ui-port=0"};
  const std::vector<std::string> bare_argv = BareWindowArgv(statics.base_url() + "/", bare_home);

  std::vector<double> a_ms, b_ms, ratio, total, own, webkit, bare_total;
  int webkit_processes = 0;
  for (int i = -1; i < runs; ++i) {  // the first pair warms up
    const RunResult a = RunOnce(display, desktop_argv, desktop_env);
    const RunResult b = RunOnce(display, bare_argv, bare_env);
    if (i < 0) continue;
    if (a.settled_ms < 0 || b.settled_ms < 0) {
      std::fprintf(stderr, "run %d: a window never settled (program %.0f ms, bare %.0f ms)\n", i, a.settled_ms,
                   b.settled_ms);
      continue;
    }
    a_ms.push_back(a.settled_ms);
    b_ms.push_back(b.settled_ms);
    ratio.push_back(a.settled_ms / b.settled_ms);
    own.push_back(Mb(a.memory.own_kib));
    webkit.push_back(Mb(a.memory.webkit_kib));
    total.push_back(Mb(a.memory.own_kib + a.memory.webkit_kib));
    bare_total.push_back(Mb(b.memory.own_kib + b.memory.webkit_kib));
    webkit_processes = a.memory.webkit_processes;
  }
  std::printf("larkspindle-desktop --ui=window under Xvfb, median of %zu alternating runs\n", a_ms.size());
  std::printf("  time to a usable window: %.0f ms; bare window, same settings and page: %.0f ms; ratio %.2fx (goal: at most 1.5x)\n",
              Median(a_ms), Median(b_ms), Median(ratio));
  std::printf("  memory (PSS) idle %llds with the page drawn: %.1f MB = desktop %.1f MB + WebKit %.1f MB (%d processes) (goal: at most 60 MB); bare window %.1f MB\n",
              static_cast<long long>(kIdle.count()), Median(total), Median(own), Median(webkit), webkit_processes, Median(bare_total));
  return 0;
}
