/*
 * Starts the platform's open command on a target without waiting for it, and provides a double
 * that records targets.
 */
#include "desktop-app/internal/platform/opener.h"

#include "internal/base/process.h"

namespace larkspindle::platform {

const char* SystemOpener::ProgramName() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

base::Error SystemOpener::Open(const std::string& target) {
  // The program is looked up on PATH first, so a missing program returns the lookup's error before
  // anything is started.
  auto path = base::LookPath(ProgramName());
  if (path.err) return path.err;
  base::ProcessOptions opts;
  opts.argv = {path.value, target};
  auto pid = base::StartDetached(std::move(opts));
  return pid.err;
}

base::Error FakeOpener::Open(const std::string& target) {
  std::lock_guard lock(mu_);
  opened_.push_back(target);
  // The target is recorded even when a failure is preset.
  return fail_;
}

void FakeOpener::FailWith(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

std::vector<std::string> FakeOpener::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace larkspindle::platform
