#include "desktop-app/internal/widget/starter.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "desktop-app/internal/processutil/supervised_child.h"
#include "desktop-app/internal/widgettransport/helper_lines.h"
#include "internal/base/process.h"

namespace larkspindle::widget {

namespace {

// A helper run as a supervised child: its own process group, the
// parent-death signal set, its output read and dropped.
class CommandProcess final : public Process {
 public:
  explicit CommandProcess(std::function<void()> show_window)
      : show_window_(std::move(show_window)),
        child_(processutil::SupervisedChildOptions{
            .ring_size = 1,
            // Only the helper's lines for the desktop mean anything here.
            .take_line = [this](uint64_t, std::string_view line) {
              TakeLine(line);
              return true;
            },
            .on_exit = [this](const processutil::ChildExit& exit) { MarkExited(exit.err); },
        }) {}

  bool Headless() const override { return headless_.load(); }

  // Starts the helper and hands it line on its standard input, then the end
  // of input. A helper that cannot be given the line is killed.
  base::Error Start(base::ProcessOptions opts, std::string_view line) {
    opts.stdin_mode = base::ProcessStdin::kPipe;
    auto started = child_.Start(std::move(opts));
    if (!started.ok()) {
      if (base::Is(started.err, base::ErrStdinPipe)) return base::Error::Wrapf("创建悬浮球凭据管道失败", started.err);
      return started.err;
    }
    if (base::Error err = child_.WriteStdin(started.value, line)) {
      (void)Kill();
      return base::Error::Wrapf("传递悬浮球凭据失败", err);
    }
    if (base::Error err = child_.CloseStdin(started.value)) {
      (void)Kill();
      return base::Error::Wrapf("关闭悬浮球凭据管道失败", err);
    }
    return {};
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
  void TakeLine(std::string_view line) {
    if (line == widgettransport::kFaceHeadlessLine) {
      headless_ = true;
    } else if (line == widgettransport::kFaceWindowLine) {
      headless_ = false;
    } else if (line == widgettransport::kShowWindowLine && show_window_) {
      show_window_();
    }
  }

  void MarkExited(base::Error err) {
    std::lock_guard lock(mu_);
    if (exited_) return;
    exit_err_ = std::move(err);
    exited_ = true;
    cv_.notify_all();
  }

  const std::function<void()> show_window_;
  std::atomic<bool> headless_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  base::Error exit_err_;
  // Last: destroyed first, its waiter joined before the members above go.
  processutil::SupervisedChild child_;
};

}  // namespace

base::Result<std::shared_ptr<Process>> StartProcessWith(const Program& program, const std::string& token,
                                                        const std::vector<std::string>& args,
                                                        std::function<void()> show_window) {
  base::ProcessOptions opts;
  opts.argv = {program.path};
  if (program.file) opts.exec_fd = program.file->get();
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The one line with the credential, then the end of input; never part of
  // the arguments or the environment.
  auto process = std::make_shared<CommandProcess>(std::move(show_window));
  if (base::Error err = process->Start(std::move(opts), token + "\n")) return err;
  return std::shared_ptr<Process>(std::move(process));
}

base::Result<std::shared_ptr<Process>> StartProcess(const Program& program, const std::string& token,
                                                    const std::vector<std::string>& args) {
  return StartProcessWith(program, token, args, nullptr);
}

}  // namespace larkspindle::widget
