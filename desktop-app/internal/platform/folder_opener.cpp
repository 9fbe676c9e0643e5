/*
 * Opens a path with xdg-open found on PATH and waits up to settle_ for it to exit. If it exits in
 * time, its result is returned; if it is still running, the open counts as a success.
 */
#include "desktop-app/internal/platform/folder_opener.h"

#include <future>
#include <thread>

#include "internal/base/paths.h"
#include "internal/base/process.h"

namespace larkspindle::platform {

base::Error XdgFolderOpener::Open(const std::string& path) {
  auto program = base::LookPath("xdg-open");
  if (program.err) return program.err;
  base::ProcessOptions opts;
  opts.argv = {program.value, base::AbsPath(path)};
  auto started = base::Process::Start(std::move(opts));
  if (started.err) return started.err;

  // The waiter outlives this call when the opener keeps running.
  auto done = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> exited = done->get_future();
  // The detached thread holds the promise through its shared_ptr, so it can still store the exit
  // result after Open has returned.
  std::thread([process = started.value, done] { done->set_value(process->Wait()); }).detach();
  if (exited.wait_for(settle_) != std::future_status::ready) return {};
  return exited.get();
}

}  // namespace larkspindle::platform
