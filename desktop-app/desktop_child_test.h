#pragma once

// The real larkspindle-desktop running as a child of a test, with a
// temporary HOME; its output lines are kept for the test to read.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop::childtest {

inline std::string ProgramPath() {
  const char* dir = std::getenv("LS_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/bin/larkspindle-desktop";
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
};

class DesktopChild {
 public:
  // program: the executable to run; build/bin's by default.
  DesktopChild(const testing::TempDir& home, ChildOptions options, const std::string& program = ProgramPath()) {
    base::ProcessOptions opts;
    opts.argv = options.wrap;
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), options.args.begin(), options.args.end());
    opts.dir = std::move(options.dir);
    opts.env = {{"HOME", home.path()},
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
    start_err = started.err;
    proc = started.value;
  }
  ~DesktopChild() {
    if (proc && !proc->Finished()) {
      proc->Kill();
      proc->Wait();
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
      return !url.empty() || proc->Finished();
    });
    return url;
  }

  base::Error start_err;
  std::shared_ptr<base::Process> proc;

 private:
  void Add(std::vector<std::string>& to, std::string_view l) {
    std::lock_guard lock(mu_);
    to.emplace_back(l);
  }
  mutable std::mutex mu_;
  std::vector<std::string> out_, err_;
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

}  // namespace larkspindle::desktop::childtest
