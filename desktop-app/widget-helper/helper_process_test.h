#pragma once

// The real larkspindle-widget as a child of a test: its arguments, the
// credential line on its input, environment overrides; its output lines kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop-app/widget-helper/helper.h"
#include "internal/base/process.h"
#include "testing/service_fixture.h"
#include "testing/wait.h"

namespace larkspindle::widgethelper {

struct HelperProcess {
  std::shared_ptr<base::Process> proc;
  std::mutex mu;
  std::vector<std::string> lines;

  // Asks every 100 ms.
  HelperProcess(std::vector<std::string> args, const std::string& input,
                std::vector<std::pair<std::string, std::string>> env) {
    base::ProcessOptions opts;
    opts.argv = {testing::BuildDir() + "/bin/larkspindle-widget"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.stdin_mode = base::ProcessStdin::kText;
    opts.stdin_text = input;
    opts.env = {{std::string(kPollIntervalEnv), "100"}};
    for (auto& kv : env) opts.env.push_back(std::move(kv));
    opts.stdout_to = base::ProcessOutput::Pipe();
    opts.on_stdout_line = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    auto started = base::Process::Start(std::move(opts));
    EXPECT_FALSE(started.err) << started.err.message();
    proc = started.value;
  }
  ~HelperProcess() {
    if (proc) {
      (void)proc->Kill();
      (void)proc->Wait();
    }
  }
  size_t LineCount() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  bool Said(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The exit code once it has ended within the limit; -100 when it still runs.
  int ExitWithin(std::chrono::milliseconds limit) {
    if (!testing::WaitUntil([&] { return proc->Finished(); }, limit)) return -100;
    (void)proc->Wait();
    return proc->exit_code();
  }
};

}  // namespace larkspindle::widgethelper
