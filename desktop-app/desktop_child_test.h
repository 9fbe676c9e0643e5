#pragma once

// The real larkspindle-desktop running as a child of a test, with a
// temporary HOME; its output lines are kept for the test to read.

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tool_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop::childtest {

inline std::string ProgramPath() {
  const char* dir = std::getenv("LS_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/bin/larkspindle-desktop";
}

// A copy of the program at to: it is two files, the first stage and the
// desktop program it becomes ("-main" beside it).
inline void PlaceProgramCopy(const std::string& to) {
  testing::PlaceCopy(ProgramPath(), to);
  testing::PlaceCopy(ProgramPath() + "-main", to + "-main");
}

struct ChildOptions {
  std::vector<std::string> args;
  // Added to HOME, the lifecycle trace in HOME and a runtime manifest
  // address where nothing answers; an entry here with one of those names
  // replaces it.
  std::vector<std::pair<std::string, std::string>> env;
  std::string dir;  // working directory; "" keeps the test's
  // Commands the program runs under (xvfb-run ..., dbus-run-session --).
  std::vector<std::string> wrap;
  // The PATH of the program and its wrappers, e.g. a FakeBinDir's; "" gives
  // them a ToolDir of their own with the system programs in `tools` added.
  std::string path;
  std::vector<std::string> tools;
};

class DesktopChild {
 public:
  // program: the executable to run; build/bin's by default.
  DesktopChild(const testing::TempDir& home, ChildOptions options, const std::string& program = ProgramPath()) {
    std::string path = options.path;
    if (path.empty()) {
      tools_ = std::make_unique<testing::ToolDir>(options.tools);
      path = tools_->path();
    }
    base::ProcessOptions opts;
    opts.argv = options.wrap;
    // A wrapper is the one on the program's PATH, as the program's own children are.
    if (!opts.argv.empty() && opts.argv[0].find('/') == std::string::npos) {
      for (const auto& dir : base::Split(path, ":")) {
        if (base::FileExistsNotDir(dir + "/" + opts.argv[0])) {
          opts.argv[0] = dir + "/" + opts.argv[0];
          break;
        }
      }
    }
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), options.args.begin(), options.args.end());
    opts.dir = std::move(options.dir);
    // Empty XDG base variables count as unset: the program's directories
    // are the defaults under the temporary HOME, never the user's.
    opts.env = {{"HOME", home.path()},
                {"XDG_CONFIG_HOME", ""},
                {"XDG_STATE_HOME", ""},
                {"XDG_DATA_HOME", ""},
                {"XDG_CACHE_HOME", ""},
                {"PATH", path},
                {"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", "http://127.0.0.1:9/channel.json"},
                {"LARKSPINDLE_LIFECYCLE_TRACE", home.Join("trace")}};
    for (auto& [name, value] : options.env) {
      bool replaced = false;
      for (auto& kv : opts.env) {
        if (kv.first == name) {
          kv.second = value;
          replaced = true;
        }
      }
      if (!replaced) opts.env.emplace_back(name, value);
    }
    opts.stdout_to = base::ProcessOutput::Pipe();
    opts.stderr_to = base::ProcessOutput::Pipe();
    opts.on_stdout_line = [this](std::string_view l) { Add(out_, l); };
    opts.on_stderr_line = [this](std::string_view l) { Add(err_, l); };
    auto started = base::Process::Start(std::move(opts));
    start_err_ = started.err;
    proc_ = started.value;
  }
  ~DesktopChild() {
    if (proc_ && !proc_->Finished()) {
      proc_->Kill();
      proc_->Wait();
    }
  }
  DesktopChild(const DesktopChild&) = delete;
  DesktopChild& operator=(const DesktopChild&) = delete;

  std::vector<std::string> Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::vector<std::string> Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string ErrText() const { return base::Join(Err(), "\n"); }

  // The launch URL once printed; "" when the program ends without one.
  std::string WaitLaunchURL() const {
    const std::string prefix = "LarkSpindle UI: ";
    std::string url;
    testing::WaitUntil([&] {
      for (const auto& l : Out()) {
        if (base::HasPrefix(l, prefix)) url = l.substr(prefix.size());
      }
      return !url.empty() || proc_->Finished();
    });
    return url;
  }

  base::Error start_err_;
  std::shared_ptr<base::Process> proc_;

 private:
  std::unique_ptr<testing::ToolDir> tools_;
  void Add(std::vector<std::string>& to, std::string_view l) {
    std::lock_guard lock(mu_);
    to.emplace_back(l);
  }
  mutable std::mutex mu_;
  std::vector<std::string> out_, err_;
};

// One connected page of the program.
class Session {
 public:
  bool Open(const std::string& url) {
    port_ = std::atoi(url.c_str() + url.rfind(':') + 1);
    const auto session = shell::testclient::Launch(port_, url);
    if (session.empty()) return false;
    if (page_.Connect(port_, session, "http://127.0.0.1:" + std::to_string(port_)) != 101) return false;
    page_.PageLoaded();
    return true;
  }
  // Calls a bound method and returns {"id":…,"result":…} or {"id":…,"error":…}.
  base::Json Call(const std::string& method, base::Json args = base::Json::array()) {
    const int id = ++next_;
    page_.Call(id, method, std::move(args));
    while (true) {
      base::Json msg = page_.Receive();
      if (msg.is_discarded()) return msg;
      if (msg.contains("id") && msg["id"] == id) return msg;  // events are skipped
    }
  }
  void Close() { page_.Close(); }

 private:
  int port_ = 0;
  int next_ = 0;
  shell::testclient::Page page_;
};

// The program inside a session bus of its own (dbus-run-session), with the
// bus's address and the program's pid as its wrapper wrote them to
// $HOME/bus. When this goes, the program gets SIGTERM and the wrapper ends
// with it (a wrapper killed first would leave the bus behind).
class BusWrappedChild {
 public:
  BusWrappedChild(const testing::TempDir& home, ChildOptions options) {
    options.wrap = {"dbus-run-session", "--", "sh", "-c", kScript, "sh"};
    options.tools.insert(options.tools.end(), {"dbus-run-session", "dbus-daemon"});
    child_ = std::make_unique<DesktopChild>(home, std::move(options));
    testing::WaitUntil([&] {
      auto lines = base::Split(base::TrimSpace(base::ReadFile(home.Join("bus")).value), "\n");
      if (lines.size() != 2) return child_->proc_->Finished();
      bus_ = lines[0];
      pid_ = std::atoi(lines[1].c_str());
      return true;
    });
  }
  ~BusWrappedChild() { End(); }
  BusWrappedChild(const BusWrappedChild&) = delete;
  BusWrappedChild& operator=(const BusWrappedChild&) = delete;

  // SIGTERM to the program; true when the wrapper then ended within a while.
  bool End() {
    const int pid = pid_;
    pid_ = -1;
    if (pid <= 0) return testing::WaitUntil([&] { return child_->proc_->Finished(); }, std::chrono::seconds(20));
    ::kill(pid, SIGTERM);
    if (testing::WaitUntil([&] { return child_->proc_->Finished(); }, std::chrono::seconds(20))) return true;
    // One that does not end is killed, so that nothing of it stays behind.
    ::kill(pid, SIGKILL);
    testing::WaitUntil([&] { return child_->proc_->Finished(); }, std::chrono::seconds(20));
    return false;
  }
  DesktopChild& child() { return *child_; }
  // Empty when the wrapper wrote nothing.
  const std::string& bus() const { return bus_; }
  int pid() const { return pid_; }

 private:
  static constexpr const char* kScript =
      R"(printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS" "$$" > "$HOME/bus.tmp" && mv "$HOME/bus.tmp" "$HOME/bus"; )"
      R"(exec "$@")";
  std::unique_ptr<DesktopChild> child_;
  std::string bus_;
  int pid_ = -1;
};

// The lifecycle steps the program has traced so far, in order.
inline std::vector<std::string> TraceLines(const testing::TempDir& home) {
  auto text = base::ReadFile(home.Join("trace"));
  std::vector<std::string> lines;
  for (auto& l : base::Split(text.value, "\n")) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

// The URL a scripted opener wrote to $HOME/opened as one line, once it is
// whole; empty when none came in time.
inline std::string WaitOpenedURL(const testing::TempDir& home) {
  std::string opened;
  if (!testing::WaitUntil([&] {
        opened = base::ReadFile(home.Join("opened")).value;
        return base::HasSuffix(opened, "\n");
      })) {
    return "";
  }
  opened.pop_back();
  return opened;
}

}  // namespace larkspindle::desktop::childtest
