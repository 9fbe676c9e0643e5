// Measures what supervising a chatty service costs it: a child writes
// 1,000,000 log lines (some carrying credentials to redact), once with its
// output on /dev/null and once through backend::Manager (pipes, line
// splitting, redaction, the 400-line ring). Prints both wall times, their
// ratio and the supervisor's CPU time per line.
//
//   bench_backend_log [--lines N] [--rounds R]
//
// Both runs of a round start the same child program with the same write
// pattern (chosen by environment, never by what stdout is), so only the
// destination differs. Two patterns are measured: one write(2) per line, and
// 64 KiB blocks. With one write per line the kernel's cost of writing into a
// pipe (or any real file) is several times that of /dev/null, which writes
// nothing: "child to a drained pipe" shows that floor, which no reader can
// go under. The block pattern shows what the supervisor itself costs.
//
// The child is this program itself, started as "<link> serve ..." through a
// link named larkspindle in a temporary checkout, so the supervisor locates
// and starts it exactly as it would start the service.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/log_child.h"
#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/logging/redactor.h"
#include "internal/base/process.h"

namespace {

using namespace larkspindle;
using benchlog::kBufferedEnv;
using benchlog::kLinesEnv;
namespace fs = std::filesystem;
using bench::Clock;
using bench::Median;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// With pipe set, the output goes through a pipe and the line splitter but
// every line is dropped: the floor the supervisor cannot go under.
double RunUnsupervised(const std::string& child, bool pipe) {
  base::ProcessOptions opts;
  opts.argv = {child, "serve"};
  opts.stdout_to = pipe ? base::ProcessOutput::Pipe() : base::ProcessOutput::Null();
  opts.stderr_to = opts.stdout_to;
  if (pipe) {
    opts.on_stdout_line = [](std::string_view) {};
    opts.on_stderr_line = [](std::string_view) {};
  }
  const auto t0 = Clock::now();
  auto p = base::Process::Start(std::move(opts));
  if (!p.ok()) {
    std::fprintf(stderr, "start: %s\n", p.err.message().c_str());
    std::exit(1);
  }
  if (auto err = p.value->Wait()) {
    std::fprintf(stderr, "child: %s\n", err.message().c_str());
    std::exit(1);
  }
  return Seconds(Clock::now() - t0);
}

struct SupervisedRun {
  double wall = 0;
  double cpu = 0;
};

SupervisedRun RunSupervised(const std::string& app_root, const std::shared_ptr<logging::Redactor>& redactor) {
  auto m = backend::NewManager(backend::NewBinaryLocator(app_root), redactor);
  backend::StartConfig cfg;
  cfg.config_path = "/nonexistent/config.json";
  cfg.listen = "127.0.0.1:18787";
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  if (auto err = m->StartBackend(base::Context::Background(), cfg)) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    std::exit(1);
  }
  // The waiter reports once the child has exited and its output is read.
  while (m->ExitsObserved() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  SupervisedRun r;
  r.wall = Seconds(Clock::now() - t0);
  r.cpu = CpuSeconds() - cpu0;
  const auto st = m->Status();
  if (st.state != "missing" || st.recent_log_count != 400) {
    std::fprintf(stderr, "unexpected status: %s (%d lines)\n", st.message.c_str(), st.recent_log_count);
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return benchlog::RunChild();

  long lines = 1000000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  ::setenv(kLinesEnv, std::to_string(lines).c_str(), 1);

  // A checkout whose build/bin/larkspindle is this program.
  char tmpl[] = "/tmp/ls-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root(tmpl);
  fs::create_directories(root / "repo/desktop-app");
  fs::create_directories(root / "repo/build/bin");
  const fs::path link = root / "repo/build/bin/larkspindle";
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), link);
  const std::string app_root = (root / "repo/desktop-app").string();
  auto redactor = logging::NewRedactor();

  std::printf("backend log bench: %ld lines per run, median of %d rounds\n", lines, rounds);
  for (const bool buffered : {false, true}) {
    ::setenv(kBufferedEnv, buffered ? "1" : "0", 1);
    std::vector<double> plain, piped, supervised, cpu;
    for (int r = 0; r < rounds; ++r) {
      plain.push_back(RunUnsupervised(link.string(), false));
      piped.push_back(RunUnsupervised(link.string(), true));
      const SupervisedRun s = RunSupervised(app_root, redactor);
      supervised.push_back(s.wall);
      cpu.push_back(s.cpu);
    }
    const double p = Median(plain), s = Median(supervised), c = Median(cpu);
    std::printf("%s\n", buffered ? "child writing 64 KiB blocks (stdio on a pipe):"
                                   : "child writing one line per write (unbuffered logger):");
    std::printf("  child to /dev/null:       %8.3f s\n", p);
    std::printf("  child to a drained pipe:  %8.3f s (lines split and dropped)\n", Median(piped));
    std::printf("  child through supervisor: %8.3f s\n", s);
    std::printf("  ratio to /dev/null:       %8.2fx (target <= 1.30x)\n", s / p);
    std::printf("  ratio to drained pipe:    %8.2fx\n", s / Median(piped));
    std::printf("  supervisor CPU per line:  %8.3f us\n", c / static_cast<double>(lines) * 1e6);
  }
  fs::remove_all(root);
  return 0;
}
