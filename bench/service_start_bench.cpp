// Time to a healthy service at start-up: from exec of larkspindle-desktop
// (automatic start on, the default) to the local service's /healthz
// answering 200, against exec of the service alone with the very command
// line the program gave it, run in turn in one go. The program runs with its
// window under a private Xvfb (the default face on a desktop) and again
// without one (--ui=none), all in a network namespace of the benchmark's own.
// A third run in each round is the floor: a launcher that starts the service
// as its child and does nothing else (two program starts in series).
// Usage: bench_service_start [runs] [path of larkspindle-desktop]

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "testing/temp_dir.h"
#include "bench/window_session.h"

using namespace larkspindle;
using namespace larkspindle::bench;

namespace {

// A network of our own (root only), so that the fixed port is ours and no
// other program's: only loopback, brought up.
bool OwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

// The port automatic start listens on.
constexpr int kServicePort = 8787;

// 1: /healthz answered 200; 0: something else answered; -1: nothing listens.
int Health() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kServicePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char req[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    result = 0;
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64] = {};
      ssize_t got = 0;
      while (got < 12) {
        const ssize_t n = ::recv(fd, buf + got, sizeof buf - 1 - got, 0);
        if (n <= 0) break;
        got += n;
      }
      if (got >= 12 && std::string(buf, 12).find(" 200") != std::string::npos) result = 1;
    }
  }
  ::close(fd);
  return result;
}

bool PortFree(std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  while (Health() != -1) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> CommandLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> out;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    out.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return out;
}

struct Run {
  double healthy_ms = -1;
  std::vector<std::string> service_argv;  // the program's child, as it was started
};

Run Once(base::ProcessOptions opts, bool find_service) {
  Run r;
  if (!PortFree(std::chrono::seconds(30))) {
    std::fprintf(stderr, "port %d stays taken\n", kServicePort);
    return r;
  }
  const auto start = Clock::now();
  auto started = base::Process::Start(std::move(opts));
  if (started.err) {
    std::fprintf(stderr, "cannot start: %s\n", started.err.message().c_str());
    return r;
  }
  auto proc = started.value;
  while (Clock::now() - start < std::chrono::seconds(20) && !proc->Finished()) {
    if (Health() == 1) {
      r.healthy_ms = Ms(Clock::now() - start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (find_service) {
    for (const auto& p : Descendants(proc->pid())) {
      if (p.comm == "larkspindle") r.service_argv = CommandLine(p.pid);
    }
  }
  (void)::kill(proc->pid(), SIGTERM);
  proc->Wait();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The floor: this executable as a launcher that starts the service as its
  // child and waits, doing nothing else. No program that starts the service
  // can have it answer sooner: it is two program starts in series.
  if (argc > 2 && std::strcmp(argv[1], "--launch") == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execv(argv[2], argv + 2);
      ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const std::string program = argc > 2 ? argv[2] : SelfDir() + "/larkspindle-desktop";

  const bool own_network = OwnNetwork();
  if (!own_network) std::fprintf(stderr, "no network of our own: port %d is shared with the machine\n", kServicePort);
  const testing::TempDir home_dir;
  const std::string& home = home_dir.path();
  DisplaySession display(1400, 1000);

  auto desktop = [&](const std::string& ui, bool windowed) {
    base::ProcessOptions o;
    o.argv = {program, "--ui=" + ui, "--ui-port=0"};
    o.dir = LS_SOURCE_DIR;  // the checkout's build/bin/larkspindle is the service
    if (windowed) o.env = display.Env();
    o.env.insert(o.env.end(), {{"HOME", home},
                               {"XDG_RUNTIME_DIR", home},
                               {"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", "http://127.0.0.1:9/c.json"}});
    return o;
  };

  // The service's command line, as the program gives it.
  const Run first = Once(desktop("none", false), true);
  if (first.healthy_ms < 0 || first.service_argv.empty()) {
    std::fprintf(stderr, "the program's automatic start never answered on port %d\n", kServicePort);
    return 1;
  }
  auto alone = [&] {
    base::ProcessOptions o;
    o.argv = first.service_argv;
    o.dir = LS_SOURCE_DIR;
    o.env = {{"HOME", home}};
    return o;
  };

  auto launcher = [&] {
    base::ProcessOptions o = alone();
    o.argv.insert(o.argv.begin(), {SelfDir() + "/bench_service_start", "--launch"});
    return o;
  };

  struct Face {
    std::string ui;
    bool windowed;
  };
  std::vector<Face> faces;
  if (display.ok()) faces.push_back({"window", true});
  faces.push_back({"none", false});
  for (const Face& face : faces) {
    std::vector<double> a_ms, b_ms, ratio, floor_ms, floor_ratio;
    for (int i = -1; i < runs; ++i) {  // the first round warms up
      const Run a = Once(desktop(face.ui, face.windowed), false);
      const Run b = Once(alone(), false);
      const Run c = Once(launcher(), false);
      if (i < 0) continue;
      if (a.healthy_ms < 0 || b.healthy_ms < 0 || c.healthy_ms < 0) continue;
      a_ms.push_back(a.healthy_ms);
      b_ms.push_back(b.healthy_ms);
      ratio.push_back(a.healthy_ms / b.healthy_ms);
      floor_ms.push_back(c.healthy_ms);
      floor_ratio.push_back(c.healthy_ms / b.healthy_ms);
    }
    std::printf("time to a healthy service, larkspindle-desktop --ui=%s, median of %zu alternating runs\n",
                face.ui.c_str(), a_ms.size());
    std::printf("  exec to /healthz: %.1f ms; the service alone: %.1f ms; ratio %.2fx (goal: at most 1.5x)\n",
                Median(a_ms), Median(b_ms), Median(ratio));
    std::printf("  floor, a launcher that only starts the service as its child: %.1f ms; ratio %.2fx\n",
                Median(floor_ms), Median(floor_ratio));
  }
  return 0;
}
