// The desktop program idle with a page connected: resident memory and the
// CPU time it uses while nothing happens. Runs the real program with a
// temporary HOME; the path of larkspindle-desktop may be given as argument.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

using namespace larkspindle;
namespace tc = shell::testclient;

namespace {

long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// utime + stime in clock ticks.
long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 1 ? argv[1] : "";
  if (program.empty()) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : "./x";
    program = dir.substr(0, dir.rfind('/')) + "/larkspindle-desktop";
  }
  char tmpl[] = "/tmp/ls-idle-bench-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);

  std::string url;
  std::mutex mu;
  base::ProcessOptions opts;
  opts.argv = {program, "--no-browser", "--ui-port", "0"};
  opts.env = {{"HOME", home}, {"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", "http://127.0.0.1:9/channel.json"}};
  opts.stdout_to = base::ProcessOutput::Pipe();
  // Runs on the process's output reader, not this thread, so url is only read or written under mu;
  // it keeps the text after the 16-character "LarkSpindle UI: " prefix.
  opts.on_stdout_line = [&](std::string_view l) {
    std::lock_guard lock(mu);
    if (base::HasPrefix(l, "LarkSpindle UI: ")) url = std::string(l.substr(16));
  };
  auto started = base::Process::Start(std::move(opts));
  if (started.err) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), started.err.message().c_str());
    return 1;
  }
  auto proc = started.value;
  // Polls up to 2000 times at 5 ms, about 10 s in all, and stops early once the launch line has
  // been seen.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      if (!url.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string launch;
  {
    std::lock_guard lock(mu);
    launch = url;
  }
  const int port = std::atoi(launch.c_str() + launch.rfind(':') + 1);
  const auto session = tc::Launch(port, launch);
  tc::Page page;
  page.Connect(port, session, "http://127.0.0.1:" + std::to_string(port));
  page.PageLoaded();
  tc::Get(port, session.base, session.cookie);
  page.Call(1, "WindowToggleMaximise");
  page.Receive();

  std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up's background work settle
  // Memory is sampled both before and after the idle period, so growth while nothing happens shows
  // as the difference between the two figures.
  const long rss_before = RssKiB(proc->pid());
  const long ticks0 = CpuTicks(proc->pid());
  const int idle_seconds = 5;
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const long ticks1 = CpuTicks(proc->pid());
  const long rss_after = RssKiB(proc->pid());
  // Ticks become time through the kernel's tick rate: 12 ticks at 100 per second are 120 ms, which
  // over the 5 idle seconds prints 2.40%.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));

  std::printf("larkspindle-desktop idle with one page connected\n");
  std::printf("  resident memory: %.1f MB (after %d s idle: %.1f MB; goal: under 25 MB)\n", rss_before / 1024.0,
              idle_seconds, rss_after / 1024.0);
  std::printf("  CPU over %d s idle: %.0f ms (%.2f%%)\n", idle_seconds, (ticks1 - ticks0) / tick * 1000.0,
              (ticks1 - ticks0) / tick / idle_seconds * 100.0);

  page.Close();
  proc->Signal(SIGTERM);
  proc->Wait();
  // Deletes the temporary HOME only after the program has been told to stop and has been waited
  // for.
  base::Run({.argv = {"rm", "-rf", home}});
  return 0;
}
