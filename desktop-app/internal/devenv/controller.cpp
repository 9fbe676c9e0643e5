#include "desktop-app/internal/devenv/controller.h"

namespace larkspindle::devenv {

void Controller::AddSteps(lifecycle::Steps& steps) {
  std::weak_ptr<Controller> self = weak_from_this();
  steps.OnShutdown("stop developer service", [self] {
    if (auto c = self.lock()) (void)c->deps_.dev_service->StopBackend();
  });
  steps.OnShutdown("stop developer tunnel", [self] {
    if (auto c = self.lock()) (void)c->deps_.dev_tunnel->Stop();
  });
}

}  // namespace larkspindle::devenv
