#include "desktop-app/internal/widget/starter.h"

#include <condition_variable>
#include <mutex>

#include "desktop-app/internal/processutil/supervised_child.h"
#include "internal/base/process.h"

namespace larkspindle::widget {

namespace {

// A helper run as a supervised child: its own process group, the
// parent-death signal set, its output read and dropped.
class CommandProcess final : public Process {
 public:
  CommandProcess()
      : child_(processutil::SupervisedChildOptions{
            .ring_size = 1,
            // The helper's output is of no use to anyone here.
            .take_line = [](uint64_t, std::string_view) { return true; },
            .on_exit = [this](const processutil::ChildExit& exit) { MarkExited(exit.err); },
        }) {}

  base::Error Start(base::ProcessOptions opts) {
    auto started = child_.Start(std::move(opts));
    return started.err;
  }

  base::Error Kill() override {
    // Stop waits until the exit has been seen; it is then not reported.
    processutil::SupervisedChild::Stopped stopped = child_.Stop();
    MarkExited({});
    return stopped.err;
  }

  // How the helper ended by itself ("exit status 4"); empty once killed.
  base::Error Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
    return exit_err_;
  }

 private:
  void MarkExited(base::Error err) {
    std::lock_guard lock(mu_);
    if (exited_) return;
    exit_err_ = std::move(err);
    exited_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  base::Error exit_err_;
  // Last: destroyed first, its waiter joined before the members above go.
  processutil::SupervisedChild child_;
};

}  // namespace

base::Result<std::shared_ptr<Process>> StartProcess(const std::string& path, const std::string& token,
                                                    const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.argv = {path};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The one line with the credential, then the end of input; written by the
  // runner, never part of the arguments or the environment.
  opts.stdin_mode = base::ProcessStdin::kText;
  opts.stdin_text = token + "\n";
  auto process = std::make_shared<CommandProcess>();
  if (base::Error err = process->Start(std::move(opts))) return err;
  return std::shared_ptr<Process>(std::move(process));
}

}  // namespace larkspindle::widget
