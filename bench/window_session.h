#pragma once
// What the window benchmarks share: a private X display (Xvfb) and session
// bus, a watch over the screen that notes when its picture last changed, and
// the proportional memory of a process tree.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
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

// Xvfb and a session bus of our own, ended with the object. On the bus, as
// on a desktop one has logged in to, an unlocked Secret Service (a
// gnome-keyring with a throw-away login keyring in a folder of its own):
// start-up reads and writes the widget credential there, and without a
// keyring the daemon would be started on demand and ask for a password.
class DisplaySession {
 public:
  DisplaySession(int width, int height) : width_(width), height_(height) {
    base::ProcessOptions x;
    x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
              "-nolisten", "tcp"};
    const std::string number = FirstLine(std::move(x), xvfb_);
    if (!number.empty()) display_ = ":" + number;
    base::ProcessOptions bus;
    bus.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    bus_ = FirstLine(std::move(bus), dbus_);
    if (!bus_.empty()) StartKeyring();
  }
  ~DisplaySession() {
    if (keyring_) {
      (void)keyring_->Kill();
      keyring_->Wait();
    }
    std::error_code ignored;
    if (!keyring_home_.empty()) std::filesystem::remove_all(keyring_home_, ignored);
    if (dbus_) {
      (void)dbus_->Kill();
      dbus_->Wait();
    }
    if (xvfb_) {
      (void)xvfb_->Kill();
      xvfb_->Wait();
    }
  }
  bool ok() const { return !display_.empty() && !bus_.empty() && keyring_ready_; }
  const std::string& display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // What a program on this display is started with.
  std::vector<std::pair<std::string, std::string>> Env() const {
    return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"GDK_BACKEND", "x11"},
            {"WAYLAND_DISPLAY", ""},  {"NO_AT_BRIDGE", "1"}};
  }

 private:
  void StartKeyring() {
    char dir[] = "/tmp/ls-bench-keyring-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    keyring_home_ = dir;
    base::ProcessOptions k;
    k.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    k.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_}, {"HOME", keyring_home_},
             {"XDG_DATA_HOME", keyring_home_ + "/share"}};
    k.stdin_mode = base::ProcessStdin::kText;
    k.stdin_text = "throw-away-bench-password";
    // It prints its environment once it serves the bus.
    keyring_ready_ = !FirstLine(std::move(k), keyring_).empty();
  }

  int width_, height_;
  std::shared_ptr<base::Process> xvfb_, dbus_, keyring_;
  std::string display_, bus_, keyring_home_;
  bool keyring_ready_ = false;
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

}  // namespace larkspindle::bench
