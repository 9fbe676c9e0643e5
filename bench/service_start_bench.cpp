// Time to a healthy service at start-up: from exec of larkspindle-desktop
// (automatic start on and the widget on, the defaults) to the local
// service's /healthz answering 200, each row run in turn in one go, all in
// a network namespace of the benchmark's own:
//   - without a session bus (--ui=none): against exec of the service alone
//     with the very command line the program gave it, and the floor, a
//     launcher that starts the service as its child and does nothing else
//     (two program starts in series: bench-launcher);
//   - with its window under a private Xvfb on a session bus with an unlocked
//     keyring (a desktop one has logged in to): against a small Secret
//     Service client that does the same credential work and then starts the
//     service (bench-credential-launcher);
//   - with its window on a session bus whose keyring must first be created
//     (start-up makes none), and on one whose keyring is locked (its unlock
//     dialog shows and nobody answers): against the window on no session
//     bus at all, which must be as fast.
// Usage: bench_service_start [runs] [path of larkspindle-desktop]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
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
  const std::string name = opts.argv.empty() ? "" : opts.argv[0];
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
  // Quitting may wait for start-up; not for ever.
  (void)::kill(proc->pid(), SIGTERM);
  const auto quit_by = Clock::now() + std::chrono::seconds(5);
  while (!proc->Finished() && Clock::now() < quit_by) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!proc->Finished()) {
    std::fprintf(stderr, "%s did not quit within 5 s of SIGTERM; killed\n", name.c_str());
    (void)proc->Kill();
  }
  proc->Wait();
  return r;
}

struct Row {
  std::vector<double> a_ms, b_ms, ratio, floor_ms, floor_ratio;
  int a_never = 0;  // runs of the program that were never healthy within the limit

  void Add(const Run& a, const Run& b, const Run* c = nullptr) {
    if (a.healthy_ms < 0) ++a_never;
    if (a.healthy_ms < 0 || b.healthy_ms < 0 || (c && c->healthy_ms < 0)) return;
    a_ms.push_back(a.healthy_ms);
    b_ms.push_back(b.healthy_ms);
    ratio.push_back(a.healthy_ms / b.healthy_ms);
    if (c) {
      floor_ms.push_back(c->healthy_ms);
      floor_ratio.push_back(c->healthy_ms / b.healthy_ms);
    }
  }
  void Print(const char* what, const char* baseline, const char* goal) const {
    std::printf("time to a healthy service, %s, median of %zu alternating runs\n", what, a_ms.size());
    if (a_never > 0) std::printf("  the program was not healthy within 20 s in %d runs\n", a_never);
    if (a_ms.empty()) return;
    std::printf("  exec to /healthz: %.1f ms; %s: %.1f ms; ratio %.2fx (goal: %s)\n", Median(a_ms), baseline,
                Median(b_ms), Median(ratio), goal);
    if (!floor_ms.empty()) {
      std::printf("  floor, a launcher that only starts the service as its child: %.1f ms; ratio %.2fx\n",
                  Median(floor_ms), Median(floor_ratio));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const std::string program = argc > 2 ? argv[2] : SelfDir() + "/larkspindle-desktop";

  const bool own_network = OwnNetwork();
  if (!own_network) std::fprintf(stderr, "no network of our own: port %d is shared with the machine\n", kServicePort);
  const testing::TempDir home_dir;
  const std::string& home = home_dir.path();
  const std::string no_bus = "unix:path=" + home + "/no-session-bus";
  DisplaySession display(1400, 1000);

  // bus: the session bus address; empty for none.
  auto desktop = [&](const std::string& ui, bool windowed, const std::string& bus) {
    base::ProcessOptions o;
    o.argv = {program, "--ui=" + ui, "--ui-port=0"};
    o.dir = LS_SOURCE_DIR;  // the checkout's build/bin/larkspindle is the service
    if (windowed) o.env = display.Env(bus.empty() ? no_bus : bus);
    o.env.insert(o.env.end(), {{"HOME", home},
                               {"XDG_RUNTIME_DIR", home},
                               {"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", "http://127.0.0.1:9/c.json"}});
    if (!windowed) o.env.push_back({"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? no_bus : bus});
    return o;
  };

  // The service's command line, as the program gives it.
  const Run first = Once(desktop("none", false, ""), true);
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
    o.argv.insert(o.argv.begin(), SelfDir() + "/bench-launcher");
    return o;
  };
  std::string config_path;
  for (size_t i = 0; i + 1 < first.service_argv.size(); ++i) {
    if (first.service_argv[i] == "--config") config_path = first.service_argv[i + 1];
  }
  auto credential_launcher = [&] {
    base::ProcessOptions o = alone();
    o.argv.insert(o.argv.begin(), {SelfDir() + "/bench-credential-launcher", config_path});
    o.env.push_back({"DBUS_SESSION_BUS_ADDRESS", display.Env()[1].second});
    return o;
  };

  Row plain;
  for (int i = -1; i < runs; ++i) {  // the first round warms up
    const Run a = Once(desktop("none", false, ""), false);
    const Run b = Once(alone(), false);
    const Run c = Once(launcher(), false);
    if (i >= 0) plain.Add(a, b, &c);
  }
  plain.Print("larkspindle-desktop --ui=none, no session bus", "the service alone", "at most 1.5x");
  if (!display.ok()) {
    std::printf("the rows with a window: no Xvfb, dbus-daemon or gnome-keyring here; skipped\n");
    return 0;
  }

  Row keyring;
  for (int i = -1; i < runs; ++i) {
    const Run a = Once(desktop("window", true, display.Env()[1].second), false);
    const Run b = Once(credential_launcher(), false);
    if (i >= 0) keyring.Add(a, b);
  }
  keyring.Print("larkspindle-desktop --ui=window, session bus, unlocked keyring",
                "a Secret Service client doing the same credential work, then starting the service", "at most 1.3x");

  // Against the window on no session bus: a fresh keyring each run, so that
  // the dialog of the last run is never the one this run meets. False when
  // gnome-keyring did not start.
  auto keyring_row = [&](KeyringBus::Keyring kind, const char* what) {
    Row row;
    for (int i = -1; i < runs; ++i) {
      Run a;
      {
        KeyringBus fresh(kind, display.display());
        if (!fresh.ok()) {
          std::printf("the row with %s: gnome-keyring did not start; skipped\n", what);
          return false;
        }
        a = Once(desktop("window", true, fresh.address()), false);
      }
      const Run b = Once(desktop("window", true, ""), false);
      if (i >= 0) row.Add(a, b);
    }
    row.Print((std::string("larkspindle-desktop --ui=window, ") + what).c_str(), "the same without a session bus",
              "as fast, 1.0x");
    return true;
  };
  if (!keyring_row(KeyringBus::Keyring::kToBeCreated, "a keyring to be created (start-up makes none)")) return 0;
  (void)keyring_row(KeyringBus::Keyring::kLocked, "a locked keyring, its unlock dialog unanswered");
  return 0;
}
