#include "desktop-app/internal/widget/starter.h"

#include "internal/base/process.h"

namespace larkspindle::widget {

namespace {

// A helper started by StartProcess.
class CommandProcess final : public Process {
 public:
  explicit CommandProcess(std::shared_ptr<base::Process> proc) : proc_(std::move(proc)) {}
  base::Error Kill() override { return proc_->Kill(); }
  base::Error Wait() override { return proc_->Wait(); }

 private:
  std::shared_ptr<base::Process> proc_;
};

}  // namespace

base::Result<std::shared_ptr<Process>> StartProcess(const std::string& path, const std::string& token,
                                                    const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.argv = {path};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdin_mode = base::ProcessStdin::kPipe;
  opts.stdout_to = base::ProcessOutput::Null();
  opts.stderr_to = base::ProcessOutput::Null();
  auto started = base::Process::Start(std::move(opts));
  if (!started.ok()) return started.err;
  std::shared_ptr<base::Process> proc = std::move(started.value);
  if (base::Error err = proc->WriteStdin(token + "\n")) {
    (void)proc->CloseStdin();
    (void)proc->Kill();
    (void)proc->Wait();
    return base::Error::Wrapf("传递悬浮球凭据失败", err);
  }
  if (base::Error err = proc->CloseStdin()) {
    (void)proc->Kill();
    (void)proc->Wait();
    return base::Error::Wrapf("关闭悬浮球凭据管道失败", err);
  }
  return std::shared_ptr<Process>(std::make_shared<CommandProcess>(std::move(proc)));
}

}  // namespace larkspindle::widget
