#pragma once
// What the window benchmarks share: a private X display (Xvfb) and session
// bus, a watch over the screen that notes when its picture last changed, and
// the proportional memory of a process tree.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace larkspindle::bench {

// A network of our own (root only), so that fixed ports (the service's
// 8787) are ours and no other program's: only loopback, brought up. Call it
// before anything is started; the children share it.
inline bool OwnNetwork() {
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

// Starts a program whose first output line is what we wait for (a display
// number, a bus address); empty when it did not come.
inline std::string FirstLine(base::ProcessOptions opts, std::shared_ptr<base::Process>& proc) {
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto line = std::make_shared<std::string>();
  opts.stdout_to = base::ProcessOutput::Pipe();
  opts.on_stdout_line = [mu, cv, line](std::string_view l) {
    std::lock_guard lock(*mu);
    if (line->empty()) *line = std::string(l);
    cv->notify_all();
  };
  auto started = base::Process::Start(std::move(opts));
  if (started.err) return "";
  proc = started.value;
  std::unique_lock lock(*mu);
  cv->wait_for(lock, std::chrono::seconds(10), [&] { return !line->empty(); });
  return *line;
}

// A session bus of our own with a Secret Service on it (gnome-keyring,
// its keyrings in a folder of its own), ended with the object. kUnlocked is
// a desktop one has logged in to: a throw-away login keyring, unlocked.
// kToBeCreated is a desktop whose keyring does not exist yet (a write of
// the user's would ask for a new keyring's password). kLocked is one whose
// login keyring exists but was not unlocked at login: an unlock asks for
// its password in a dialog on display (the system prompter, started by the
// bus), which nobody answers here.
class KeyringBus {
 public:
  enum class Keyring { kUnlocked, kToBeCreated, kLocked };

  KeyringBus(Keyring keyring, const std::string& display) {
    base::ProcessOptions bus;
    bus.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    bus.new_process_group = true;  // what it starts goes with it
    // What the bus starts on demand (the prompter) shows on our display.
    if (!display.empty()) bus.env = {{"DISPLAY", display}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
    address_ = FirstLine(std::move(bus), dbus_);
    if (address_.empty()) return;
    char dir[] = "/tmp/ls-bench-keyring-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    keyring_home_ = dir;
    auto daemon = [&](bool unlock) {
      base::ProcessOptions k;
      k.argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
      k.new_process_group = true;
      if (unlock) {
        k.argv.push_back("--unlock");
        k.stdin_mode = base::ProcessStdin::kText;
        k.stdin_text = "throw-away-bench-password";
      }
      k.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"HOME", keyring_home_},
               {"XDG_DATA_HOME", keyring_home_ + "/share"}};
      return k;
    };
    if (keyring == Keyring::kLocked) {
      // A first daemon makes the login keyring with its password; the one
      // that stays is told none, so it keeps it locked.
      std::shared_ptr<base::Process> maker;
      if (FirstLine(daemon(true), maker).empty()) return;
      const std::string file = keyring_home_ + "/share/keyrings/login.keyring";
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      struct stat st {};
      while (!(::stat(file.c_str(), &st) == 0 && st.st_size > 0) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      (void)maker->KillGroup();
      maker->Wait();
    }
    // It prints its environment once it serves the bus.
    ready_ = !FirstLine(daemon(keyring == Keyring::kUnlocked), keyring_).empty();
  }
  ~KeyringBus() {
    for (auto* p : {&keyring_, &dbus_}) {
      if (*p) {
        (void)(*p)->KillGroup();
        (*p)->Wait();
      }
    }
    std::error_code ignored;
    if (!keyring_home_.empty()) std::filesystem::remove_all(keyring_home_, ignored);
  }
  KeyringBus(const KeyringBus&) = delete;
  KeyringBus& operator=(const KeyringBus&) = delete;

  bool ok() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::shared_ptr<base::Process> dbus_, keyring_;
  std::string address_, keyring_home_;
  bool ready_ = false;
};

// Xvfb and a session bus of our own with an unlocked Secret Service (see
// KeyringBus), ended with the object: start-up reads and writes the widget
// credential there, and without a keyring the daemon would be started on
// demand and ask for a password.
class DisplaySession {
 public:
  DisplaySession(int width, int height) : width_(width), height_(height) {
    base::ProcessOptions x;
    x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
              "-nolisten", "tcp"};
    const std::string number = FirstLine(std::move(x), xvfb_);
    if (!number.empty()) display_ = ":" + number;
    bus_ = std::make_unique<KeyringBus>(KeyringBus::Keyring::kUnlocked, display_);
  }
  ~DisplaySession() {
    bus_.reset();
    if (xvfb_) {
      (void)xvfb_->Kill();
      xvfb_->Wait();
    }
  }
  bool ok() const { return !display_.empty() && bus_->ok(); }
  const std::string& display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // What a program on this display is started with; on another bus than
  // this session's when bus is given.
  std::vector<std::pair<std::string, std::string>> Env(const std::string& bus = "") const {
    return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? bus_->address() : bus},
            {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", ""}, {"NO_AT_BRIDGE", "1"}};
  }

 private:
  int width_, height_;
  std::shared_ptr<base::Process> xvfb_;
  std::unique_ptr<KeyringBus> bus_;
  std::string display_;
};

// Reads the whole screen over and over and keeps every distinct picture
// (every third pixel of every third row). Usable: the time (from start) of
// the first picture that differs from the final one in under 1% of its
// pixels, the final one being the picture once the screen has stayed the
// same for `quiet`; small animations still running do not count, the page
// drawn with its content does. Negative when it never drew or never settled.
class ScreenWatch {
 public:
  explicit ScreenWatch(const DisplaySession& d) : d_(d) { dpy_ = XOpenDisplay(d.display().c_str()); }
  ~ScreenWatch() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  std::vector<uint32_t> Picture() {
    std::vector<uint32_t> out;
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, d_.width(), d_.height(), AllPlanes, ZPixmap);
    if (!img) return out;
    out.reserve(static_cast<size_t>(img->width / 3 + 1) * (img->height / 3 + 1));
    for (int y = 0; y < img->height; y += 3) {
      const auto* row = reinterpret_cast<const uint32_t*>(img->data + static_cast<size_t>(y) * img->bytes_per_line);
      for (int x = 0; x < img->width; x += 3) out.push_back(row[x] & 0xffffff);
    }
    XDestroyImage(img);
    return out;
  }

  static double Difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return static_cast<double>(n) / a.size();
  }

  double Usable(Clock::time_point start, const std::function<bool()>& alive,
                std::chrono::milliseconds quiet = std::chrono::milliseconds(1500),
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    struct Frame {
      Clock::time_point at;
      std::vector<uint32_t> picture;
    };
    std::vector<Frame> frames;
    frames.push_back({start, Picture()});
    const std::vector<uint32_t> blank = frames.back().picture;
    bool settled = false;
    while (Clock::now() - start < limit && alive()) {
      std::vector<uint32_t> p = Picture();
      const auto now = Clock::now();
      if (p != frames.back().picture) {
        frames.push_back({now, std::move(p)});
      } else if (frames.back().picture != blank && now - frames.back().at >= quiet) {
        settled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!settled) return -1;
    const auto& final_picture = frames.back().picture;
    for (const auto& f : frames) {
      if (Difference(f.picture, final_picture) < 0.01) return Ms(f.at - start);
    }
    return -1;
  }

 private:
  const DisplaySession& d_;
  Display* dpy_ = nullptr;
};

// Starts argv with env on the display and waits until the screen shows its
// page settled (ScreenWatch::Usable): the time from exec, negative when it
// did not start or never settled. proc is the started program, null when it
// did not start.
inline double StartUntilSettled(const DisplaySession& d, std::vector<std::string> argv,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                std::shared_ptr<base::Process>& proc) {
  proc.reset();
  ScreenWatch watch(d);
  if (!watch.ok()) return -1;
  base::ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.env = d.Env();
  opts.env.insert(opts.env.end(), env.begin(), env.end());
  const std::string name = opts.argv.empty() ? "" : opts.argv[0];
  const auto start = Clock::now();
  auto started = base::Process::Start(std::move(opts));
  if (started.err) {
    std::fprintf(stderr, "cannot start %s: %s\n", name.c_str(), started.err.message().c_str());
    return -1;
  }
  proc = started.value;
  return watch.Usable(start, [&] { return !proc->Finished(); });
}

struct ProcInfo {
  int pid;
  int ppid;
  std::string comm;
};

inline std::vector<ProcInfo> AllProcesses() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    const size_t open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::sscanf(all.c_str() + close + 2, "%c %d", &state, &ppid);
    out.push_back({pid, ppid, all.substr(open + 1, close - open - 1)});
  }
  ::closedir(dir);
  return out;
}

// Every process below root (not root itself).
inline std::vector<ProcInfo> Descendants(int root) {
  const auto all = AllProcesses();
  std::vector<ProcInfo> out;
  std::vector<int> frontier{root};
  while (!frontier.empty()) {
    const int p = frontier.back();
    frontier.pop_back();
    for (const auto& q : all) {
      if (q.ppid == p) {
        out.push_back(q);
        frontier.push_back(q.pid);
      }
    }
  }
  return out;
}

// Proportional set size in KiB; -1 when unreadable.
inline long PssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return -1;
}

// The program's own memory and that of the WebKit processes below it.
struct TreeMemory {
  long own_kib = 0;
  long webkit_kib = 0;
  int webkit_processes = 0;
};

inline TreeMemory MemoryOf(int pid) {
  TreeMemory m;
  m.own_kib = PssKiB(pid);
  for (const auto& p : Descendants(pid)) {
    if (!base::HasPrefix(p.comm, "WebKit") && p.comm != "bwrap" && p.comm != "xdg-dbus-proxy") continue;
    const long k = PssKiB(p.pid);
    if (k > 0) {
      m.webkit_kib += k;
      ++m.webkit_processes;
    }
  }
  return m;
}

// What a process used between two readings: CPU time (user + system, of
// every thread, living or ended) and context switches (of the threads that
// lived at both readings).
struct Usage {
  double cpu_seconds = 0;
  long switches = 0;
};

// The CPU time of one process in seconds; negative when it is gone.
inline double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long utime = 0, stime = 0;
  // After the name: state (field 3) ... utime (14), stime (15).
  if (std::sscanf(all.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Voluntary and involuntary context switches of each living thread of pid.
inline std::map<int, long> ContextSwitches(int pid) {
  std::map<int, long> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/status");
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 27);
    }
    out[std::atoi(e->d_name)] = total;
  }
  ::closedir(dir);
  return out;
}

// One reading of a process: its CPU time and its threads' context switches.
struct ProcessReading {
  double cpu_seconds = 0;
  std::map<int, long> switches;
};

// A reading of root and of everything below it, by pid.
inline std::map<int, ProcessReading> ReadTree(int root) {
  std::map<int, ProcessReading> out;
  std::vector<int> pids{root};
  for (const auto& p : Descendants(root)) pids.push_back(p.pid);
  for (int pid : pids) {
    const double cpu = CpuSeconds(pid);
    if (cpu >= 0) out[pid] = {cpu, ContextSwitches(pid)};
  }
  return out;
}

// What one process used between two readings of it.
inline Usage UsageBetween(const ProcessReading& before, const ProcessReading& after) {
  Usage u;
  u.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  for (const auto& [tid, then] : before.switches) {
    if (auto it = after.switches.find(tid); it != after.switches.end()) u.switches += it->second - then;
  }
  return u;
}

// Closes the toplevel window titled title as a window manager would (the
// WM_DELETE_WINDOW message) and waits until it is unmapped: the program
// hides its window then. False when there is no such window or it stays.
inline bool CloseWindowTitled(const DisplaySession& d, const std::string& title,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Display* dpy = XOpenDisplay(d.display().c_str());
  if (!dpy) return false;
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent_return, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable &&
          XFetchName(dpy, children[i], &name) && name) {
        if (title == name) found = children[i];
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  bool hidden = false;
  if (found) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = found;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, found, False, NoEventMask, &ev);
    XFlush(dpy);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(dpy, found, &attrs) && attrs.map_state != IsViewable) {
        hidden = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  XCloseDisplay(dpy);
  return hidden;
}

}  // namespace larkspindle::bench
