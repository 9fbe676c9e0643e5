#pragma once

#include <memory>
#include <string_view>

#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/tunnel/manager.h"

namespace larkspindle::devenv {

// The developer copy of the service and its tunnel, as the program holds
// them: both stop with the program.
class Controller : public lifecycle::Component, public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    std::shared_ptr<backend::Manager> dev_service;
    std::shared_ptr<tunnel::Manager> dev_tunnel;
  };

  explicit Controller(Dependencies deps) : deps_(std::move(deps)) {}

  std::string_view Name() const override { return "devenv"; }
  void AddSteps(lifecycle::Steps& steps) override;

 private:
  const Dependencies deps_;
};

}  // namespace larkspindle::devenv
