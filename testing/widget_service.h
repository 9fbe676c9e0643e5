#pragma once

// The real local service (build/bin/larkspindle) run with a widget listener
// and a configuration holding a known widget credential's hash, for the
// tests of the floating widget helper and its supervisor.

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::testing {

class WidgetService {
 public:
  // Starts the service; the configuration holds HashToken(credential).
  explicit WidgetService(const std::string& credential) {
    dir_.WriteFile("codex/auth.json", "{}");
    const std::string config = dir_.WriteFile(
        "cfg/config.json", R"({"widgetTokenHash":")" + pairing::HashToken(credential) + R"("})");
    base::ProcessOptions opts;
    opts.argv = {BuildDir() + "/bin/larkspindle", "serve",         "--config",
                 config,                          "--listen",      "127.0.0.1:" + std::to_string(FreePort()),
                 "--widget-listen",               "127.0.0.1:0"};
    opts.env = {{"HOME", dir_.path()}, {"CODEX_HOME", dir_.Join("codex")}, {"LARKSPINDLE_CONFIG", ""}};
    opts.stdout_to = base::ProcessOutput::Pipe();
    opts.on_stdout_line = [this](std::string_view line) {
      constexpr std::string_view kPrefix = "LARKSPINDLE_WIDGET_ENDPOINT=";
      if (base::HasPrefix(line, kPrefix)) {
        std::lock_guard lock(mu_);
        endpoint_ = std::string(line.substr(kPrefix.size()));
      }
    };
    auto started = base::Process::Start(std::move(opts));
    start_err_ = started.err;
    proc_ = started.value;
  }
  ~WidgetService() { Kill(); }

  const base::Error& start_err() const { return start_err_; }
  // The announced endpoint, waited for up to 10 s; "" when none came.
  std::string Endpoint() {
    WaitUntil([&] { return !Current().empty() || !proc_ || proc_->Finished(); });
    return Current();
  }
  void Kill() {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }

 private:
  std::string Current() {
    std::lock_guard lock(mu_);
    return endpoint_;
  }

  TempDir dir_;
  std::mutex mu_;
  std::string endpoint_;
  base::Error start_err_;
  std::shared_ptr<base::Process> proc_;
};

}  // namespace larkspindle::testing
