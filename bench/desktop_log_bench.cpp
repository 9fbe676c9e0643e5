// Log capture through the real program: larkspindle-desktop supervises a
// service that writes 1,000,000 log lines (some carrying credentials to
// redact), and reads, redacts and keeps them in its log ring. The yardstick
// is the same child writing to /dev/null.
//
//   bench_desktop_log [--lines N] [--rounds R] [--program PATH]
//                     [--pattern lines|blocks|both] [--once null|desktop]
//
// The program runs once, with a temporary HOME (automatic start off) in a
// temporary checkout whose build/bin/larkspindle is this benchmark; a page
// connected over its WebSocket asks it to start the local service, as the
// UI does, and the child is this benchmark again ("serve", bench/log_child.h).
// Rounds alternate: the child alone to /dev/null, then the child through the
// program. Both are timed from the child's own clock at the start of its
// main; the yardstick ends after its last write, a supervised run when the
// program's log holds the run's closing line (GetBackendLogs), so every line
// has been read, redacted and kept. The figure is the median of the rounds,
// and the ratio the median of the per-round ratios.
//
// Two write patterns: one write(2) per line, as the service's logger does
// (the figure with the goal), and 64 KiB blocks. "Child to a drained pipe"
// (a reader that splits the lines and drops them) is the floor no reader
// can go under: with blocks, the kernel's copy into a pipe alone costs well
// above writing to /dev/null, which copies nothing.
//
// --once starts the program, runs a single child (to /dev/null, or through
// the program), stops the program and prints nothing: for timing whole
// processes from outside (farm-bench --vs), where both sides pay the same
// start and stop of the program.

#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/log_child.h"
#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace {

using namespace larkspindle;
namespace fs = std::filesystem;
namespace tc = shell::testclient;

using bench::Median;
using bench::SelfPath;

// The CPU time a process has used so far, in seconds.
double CpuSecondsOf(int pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A temporary checkout (desktop-app marked as the application root, the
// service at build/bin/larkspindle being this benchmark) and a HOME whose
// settings turn the automatic start off.
struct Sandbox {
  fs::path root;
  std::string app_dir;
  std::string home;
  std::string stamp;

  Sandbox() {
    char tmpl[] = "/tmp/ls-desktop-log-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::exit(1);
    root = tmpl;
    fs::create_directories(root / "repo/desktop-app");
    fs::create_directories(root / "repo/build/bin");
    std::ofstream(root / "repo/desktop-app/larkspindle-desktop.json") << "{}\n";
    fs::create_symlink(SelfPath(), root / "repo/build/bin/larkspindle");
    app_dir = (root / "repo/desktop-app").string();
    home = (root / "home").string();
    const fs::path settings = root / "home/.config/larkspindle";
    fs::create_directories(settings);
    std::ofstream(settings / "desktop-settings.json") << "{\"autoStartBackend\": false}\n";
    stamp = (root / "stamp").string();
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Stamp {
  long long start = 0;
  long long finished = 0;
};

Stamp WaitStamp(const std::string& path) {
  Stamp s;
  while (!benchlog::ReadStamp(path, &s.start, &s.finished)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

// The child alone, its output on /dev/null, or into a pipe whose reader
// splits the lines and drops them: seconds from the start of its main to its
// last write.
double RunUnsupervised(const Sandbox& box, bool pipe) {
  ::unlink(box.stamp.c_str());
  std::ofstream(box.stamp + ".end") << "baseline";
  base::ProcessOptions opts;
  opts.argv = {(box.root / "repo/build/bin/larkspindle").string(), "serve"};
  opts.env = {{"HOME", box.home}};
  opts.stdout_to = pipe ? base::ProcessOutput::Pipe() : base::ProcessOutput::Null();
  opts.stderr_to = base::ProcessOutput::Null();
  if (pipe) opts.on_stdout_line = [](std::string_view) {};
  auto p = base::Process::Start(std::move(opts));
  if (!p.ok() || p.value->Wait()) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  const Stamp s = WaitStamp(box.stamp);
  return static_cast<double>(s.finished - s.start) / 1e9;
}

// The desktop program with one page connected.
class Desktop {
 public:
  Desktop(const Sandbox& box, const std::string& program) {
    base::ProcessOptions opts;
    opts.argv = {program, "--no-browser", "--ui-port", "0"};
    opts.dir = box.app_dir;
    opts.env = {{"HOME", box.home},
                {"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", "http://127.0.0.1:9/channel.json"},
                {benchlog::kStampEnv, box.stamp}};
    for (const char* name : {benchlog::kLinesEnv, benchlog::kBufferedEnv}) {
      if (const char* v = std::getenv(name)) opts.env.emplace_back(name, v);
    }
    opts.stdout_to = base::ProcessOutput::Pipe();
    opts.stderr_to = base::ProcessOutput::Null();
    opts.on_stdout_line = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      if (base::HasPrefix(l, "LarkSpindle UI: ")) url_ = std::string(l.substr(16));
    };
    auto started = base::Process::Start(std::move(opts));
    if (!started.ok()) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), started.err.message().c_str());
      std::exit(1);
    }
    proc_ = started.value;
    std::string url;
    for (int i = 0; i < 4000 && url.empty() && !proc_->Finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(mu_);
      url = url_;
    }
    if (url.empty()) {
      std::fprintf(stderr, "%s printed no launch line\n", program.c_str());
      std::exit(1);
    }
    const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
    const auto session = tc::Launch(port, url);
    if (page_.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)) != 101) {
      std::fprintf(stderr, "the page cannot connect\n");
      std::exit(1);
    }
    page_.PageLoaded();
  }
  ~Desktop() {
    page_.Close();
    proc_->Signal(SIGTERM);
    (void)proc_->Wait();
  }

  int pid() const { return proc_->pid(); }

  // The answer to one bound call (events in between are skipped).
  base::Json Call(const std::string& method) {
    const int id = ++next_id_;
    page_.Call(id, method);
    while (true) {
      base::Json msg = page_.Receive();
      if (msg.is_discarded()) {
        std::fprintf(stderr, "%s: the page lost its connection\n", method.c_str());
        std::exit(1);
      }
      if (msg.is_object() && msg.contains("id") && msg["id"] == id) {
        if (msg.contains("error")) {
          std::fprintf(stderr, "%s: %s\n", method.c_str(), msg.dump().c_str());
          std::exit(1);
        }
        return msg["result"];
      }
    }
  }

  bool NewestLogIs(const std::string& line) {
    const base::Json logs = Call("GetBackendLogs");
    return logs.is_array() && !logs.empty() && logs.back().value("message", "") == line;
  }

 private:
  std::shared_ptr<base::Process> proc_;
  std::mutex mu_;
  std::string url_;
  tc::Page page_;
  int next_id_ = 0;
};

struct SupervisedRun {
  double wall = 0;    // the child's start to its closing line kept
  double writes = 0;  // the child's start to its last write
  double cpu = 0;     // the program's CPU time over the run
};

SupervisedRun RunThroughDesktop(const Sandbox& box, Desktop& desktop, int round) {
  ::unlink(box.stamp.c_str());
  const std::string end = std::to_string(::getpid()) + "-" + std::to_string(round);
  std::ofstream(box.stamp + ".end") << end;
  const double cpu0 = CpuSecondsOf(desktop.pid());
  const base::Json started = desktop.Call("StartBackend");
  (void)started;
  const Stamp s = WaitStamp(box.stamp);
  const std::string closing = benchlog::EndLine(end);
  while (!desktop.NewestLogIs(closing)) std::this_thread::sleep_for(std::chrono::microseconds(300));
  SupervisedRun r;
  r.wall = static_cast<double>(benchlog::MonotonicNanos() - s.start) / 1e9;
  r.writes = static_cast<double>(s.finished - s.start) / 1e9;
  r.cpu = CpuSecondsOf(desktop.pid()) - cpu0;
  (void)desktop.Call("StopBackend");  // the child has ended or is ending: the next start is a new run
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) {
    // The program's environment is fixed at its start: each run's closing
    // line is named by the file beside the stamp.
    std::string end;
    if (const char* stamp = std::getenv(benchlog::kStampEnv)) std::ifstream(std::string(stamp) + ".end") >> end;
    return benchlog::RunChild(end);
  }

  long lines = 1000000;
  int rounds = 9;
  std::string program = (fs::path(SelfPath()).parent_path() / "larkspindle-desktop").string();
  std::string pattern = "both";
  std::string once;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--lines") lines = std::atol(argv[i + 1]);
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--program") program = argv[i + 1];
    if (flag == "--pattern") pattern = argv[i + 1];
    if (flag == "--once") once = argv[i + 1];
  }
  ::setenv(benchlog::kLinesEnv, std::to_string(lines).c_str(), 1);
  Sandbox box;
  ::setenv(benchlog::kStampEnv, box.stamp.c_str(), 1);

  if (!once.empty()) {
    // Both start and stop the program, so that timed from outside they
    // differ only in where the child's output goes.
    ::setenv(benchlog::kBufferedEnv, pattern == "blocks" ? "1" : "0", 1);
    Desktop desktop(box, program);
    if (once == "null") {
      RunUnsupervised(box, false);
    } else {
      RunThroughDesktop(box, desktop, 0);
    }
    return 0;
  }

  std::printf("desktop log capture: %ld lines per run, larkspindle-desktop supervising the service; median of %d "
              "alternating rounds\n",
              lines, rounds);
  for (const bool buffered : {false, true}) {
    if (pattern == "lines" && buffered) continue;
    if (pattern == "blocks" && !buffered) continue;
    ::setenv(benchlog::kBufferedEnv, buffered ? "1" : "0", 1);
    Desktop desktop(box, program);
    std::vector<double> null_s, pipe_s, through, writes, cpu, ratio, floor, over_floor;
    for (int r = 0; r < rounds; ++r) {
      // Every other round the program goes first, so that a drift of the
      // machine's speed weighs on both sides alike.
      SupervisedRun s;
      if (r % 2 == 1) s = RunThroughDesktop(box, desktop, r);
      null_s.push_back(RunUnsupervised(box, false));
      pipe_s.push_back(RunUnsupervised(box, true));
      if (r % 2 == 0) s = RunThroughDesktop(box, desktop, r);
      through.push_back(s.wall);
      writes.push_back(s.writes);
      cpu.push_back(s.cpu);
      ratio.push_back(s.wall / null_s.back());
      floor.push_back(pipe_s.back() / null_s.back());
      over_floor.push_back(s.wall / pipe_s.back());
    }
    std::printf("%s\n", buffered ? "child writing 64 KiB blocks (stdio on a pipe):"
                                 : "child writing one line per write (the service's logger):");
    std::printf("  child to /dev/null (baseline):  %8.3f s\n", Median(null_s));
    std::printf("  child to a drained pipe (floor): %7.3f s (lines split and dropped)\n", Median(pipe_s));
    std::printf("  child through the program:      %8.3f s (its writes done after %.3f s)\n", Median(through),
                Median(writes));
    std::printf("  ratio to /dev/null:             %8.2fx%s (rounds %.2f-%.2f)\n", Median(ratio),
                buffered ? "" : " (goal <= 1.20x)", *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));
    std::printf("  the floor's ratio to /dev/null: %8.2fx; the program's to the floor: %.2fx\n", Median(floor),
                Median(over_floor));
    std::printf("  program CPU per line:           %8.3f us\n", Median(cpu) / static_cast<double>(lines) * 1e6);
  }
  return 0;
}
