// The program idle with its window, under a private Xvfb and session bus:
// the CPU time and context switches of the whole program tree (the desktop,
// its WebKit web and network processes and the local service it started)
// once the screen has settled, first with the window showing the page, then
// with the window closed to the tray (hidden); and the proportional memory
// (PSS) of the tree with the window showing. Each round runs the program
// and then, the same way, a bare GTK window holding a web view with the
// program's settings loading the same UI files from a static server
// (bare-webkit-window): the floor of any window showing this page.
// Usage: bench_window_idle [rounds] [seconds measured per state] [path of larkspindle-desktop]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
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

// After the screen has settled: start-up's background work and the page's
// first health pass end.
constexpr auto kSettle = std::chrono::seconds(5);

struct State {
  double cpu_percent = -1;
  double switches_per_second = 0;
  std::map<std::string, double> cpu_by_name;  // percent of a CPU per process name
};

struct RunResult {
  bool ok = false;
  State visible, hidden;
  TreeMemory memory;
};

std::map<int, std::string> Names(int root) {
  std::map<int, std::string> out{{root, "desktop"}};
  for (const auto& p : Descendants(root)) out[p.pid] = p.comm;
  return out;
}

State Measure(int pid, std::chrono::seconds span) {
  const auto names = Names(pid);
  const auto before = ReadTree(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const auto after = ReadTree(pid);
  const double seconds = Ms(Clock::now() - start) / 1000.0;
  State s;
  double cpu = 0;
  long switches = 0;
  for (const auto& [p, then] : before) {
    auto it = after.find(p);
    if (it == after.end()) continue;  // a process that went meanwhile
    const Usage u = UsageBetween(then, it->second);
    cpu += u.cpu_seconds;
    switches += u.switches;
    auto name = names.find(p);
    s.cpu_by_name[name == names.end() ? "?" : name->second] += u.cpu_seconds / seconds * 100.0;
  }
  s.cpu_percent = cpu / seconds * 100.0;
  s.switches_per_second = static_cast<double>(switches) / seconds;
  return s;
}

RunResult RunOnce(const DisplaySession& d, std::vector<std::string> argv,
                  std::vector<std::pair<std::string, std::string>> env, std::chrono::seconds span) {
  RunResult r;
  const std::string name = argv.empty() ? "" : argv[0];
  std::shared_ptr<base::Process> proc;
  const bool settled = StartUntilSettled(d, std::move(argv), env, proc) >= 0;
  if (!proc) return r;
  if (settled) {
    std::this_thread::sleep_for(kSettle);
    r.visible = Measure(proc->pid(), span);
    r.memory = MemoryOf(proc->pid());
    if (CloseWindowTitled(d, "LarkSpindle")) {
      std::this_thread::sleep_for(kSettle);
      r.hidden = Measure(proc->pid(), span);
      r.ok = !proc->Finished();
    } else {
      std::fprintf(stderr, "%s: the window could not be closed to the tray\n", name.c_str());
    }
  } else {
    std::fprintf(stderr, "%s: the screen never settled\n", name.c_str());
  }
  (void)::kill(proc->pid(), SIGTERM);
  proc->Wait();
  return r;
}

double Mb(long kib) { return kib / 1024.0; }

std::string Breakdown(const std::vector<RunResult>& runs, State RunResult::*state) {
  std::map<std::string, std::vector<double>> by_name;
  for (const auto& r : runs) {
    for (const auto& [name, pct] : (r.*state).cpu_by_name) by_name[name].push_back(pct);
  }
  std::string out;
  for (const auto& [name, values] : by_name) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.2f%%", out.empty() ? "" : ", ", name.c_str(), Median(values));
    out += part;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto span = std::chrono::seconds(argc > 2 ? std::max(5, std::atoi(argv[2])) : 30);
  const std::string program = argc > 3 ? argv[3] : SelfDir() + "/larkspindle-desktop";

  // The service the program starts listens on its fixed port: in a network
  // of our own no other program holds it.
  if (!OwnNetwork()) std::fprintf(stderr, "no network of our own: the service's port is shared with the machine\n");
  DisplaySession display(1400, 1000);
  if (!display.ok()) {
    std::printf("window idle: no Xvfb, dbus-daemon or gnome-keyring here; skipped\n");
    return 0;
  }
  testing::HttpFixture statics;
  statics.server().set_mount_point("/", LS_UI_DIST_DIR);

  const testing::TempDir root;
  const std::string home = root.Join("desktop"), bare_home = root.Join("bare");
  (void)base::MkdirAll(home, 0700);
  (void)base::MkdirAll(bare_home, 0700);
  // The program as a user runs it: automatic start on, the widget on.
  const std::vector<std::pair<std::string, std::string>> desktop_env = {
      {"HOME", home}, {"XDG_RUNTIME_DIR", home}, {"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", "http://127.0.0.1:9/c.json"}};
  const std::vector<std::pair<std::string, std::string>> bare_env = {{"HOME", bare_home}, {"XDG_RUNTIME_DIR", bare_home}};
  const std::vector<std::string> desktop_argv = {program, "--ui=window", "--ui-port=0"};
  const std::vector<std::string> bare_argv = BareWindowArgv(statics.base_url() + "/", bare_home);

  std::vector<RunResult> program_runs, bare_runs;
  std::vector<double> memory_ratio;
  for (int i = 0; i < rounds; ++i) {
    const RunResult a = RunOnce(display, desktop_argv, desktop_env, span);
    const RunResult b = RunOnce(display, bare_argv, bare_env, span);
    if (!a.ok || !b.ok) continue;
    std::fprintf(stderr, "round %d: program %.1f MB (%.1f + WebKit %.1f in %d), %.2f%%/%.2f%% of a CPU; bare %.1f MB (%.1f + WebKit %.1f in %d)\n",
                 i + 1, Mb(a.memory.own_kib + a.memory.webkit_kib), Mb(a.memory.own_kib), Mb(a.memory.webkit_kib),
                 a.memory.webkit_processes, a.visible.cpu_percent, a.hidden.cpu_percent,
                 Mb(b.memory.own_kib + b.memory.webkit_kib), Mb(b.memory.own_kib), Mb(b.memory.webkit_kib),
                 b.memory.webkit_processes);
    program_runs.push_back(a);
    bare_runs.push_back(b);
    memory_ratio.push_back(static_cast<double>(a.memory.own_kib + a.memory.webkit_kib) /
                           static_cast<double>(b.memory.own_kib + b.memory.webkit_kib));
  }
  auto med = [](const std::vector<RunResult>& runs, auto get) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(get(r));
    return Median(v);
  };
  std::printf("larkspindle-desktop idle with its window under Xvfb, %lld s per state, median of %zu rounds\n",
              static_cast<long long>(span.count()), program_runs.size());
  std::printf("  window visible: %.2f%% of a CPU, %.0f context switches/s (goal: at most 0.5%%); bare window %.2f%%\n",
              med(program_runs, [](const RunResult& r) { return r.visible.cpu_percent; }),
              med(program_runs, [](const RunResult& r) { return r.visible.switches_per_second; }),
              med(bare_runs, [](const RunResult& r) { return r.visible.cpu_percent; }));
  std::printf("    by process: %s\n", Breakdown(program_runs, &RunResult::visible).c_str());
  std::printf("  window closed to the tray: %.2f%% of a CPU, %.0f context switches/s (goal: at most 0.3%%); bare window %.2f%%\n",
              med(program_runs, [](const RunResult& r) { return r.hidden.cpu_percent; }),
              med(program_runs, [](const RunResult& r) { return r.hidden.switches_per_second; }),
              med(bare_runs, [](const RunResult& r) { return r.hidden.cpu_percent; }));
  std::printf("    by process: %s\n", Breakdown(program_runs, &RunResult::hidden).c_str());
  std::printf("  memory (PSS) with the window showing: %.1f MB (desktop %.1f MB + WebKit %.1f MB); bare window, same settings: %.1f MB (%.1f MB + WebKit %.1f MB); ratio %.3fx (goal: at most 1.05x)\n",
              med(program_runs, [](const RunResult& r) { return Mb(r.memory.own_kib + r.memory.webkit_kib); }),
              med(program_runs, [](const RunResult& r) { return Mb(r.memory.own_kib); }),
              med(program_runs, [](const RunResult& r) { return Mb(r.memory.webkit_kib); }),
              med(bare_runs, [](const RunResult& r) { return Mb(r.memory.own_kib + r.memory.webkit_kib); }),
              med(bare_runs, [](const RunResult& r) { return Mb(r.memory.own_kib); }),
              med(bare_runs, [](const RunResult& r) { return Mb(r.memory.webkit_kib); }), Median(memory_ratio));
  return 0;
}
