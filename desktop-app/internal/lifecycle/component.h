#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/shell/shell.h"
#include "internal/base/context.h"

namespace larkspindle::lifecycle {

class MethodBinder;

// What start-up has made by the time the components' start-up steps run.
struct StartupState {
  // The shell's context; null when no shell runs (tests).
  shell::RuntimePtr shell;
  // Cancelled at shut-down; every child that must end with the program runs under it.
  base::ContextPtr process_ctx;
  // The desktop settings as loaded once by start-up (the defaults when unreadable).
  settings::DesktopSettings settings;
};

using StartupStep = std::function<void(const StartupState&)>;
using PageLoadedStep = std::function<void(const shell::RuntimePtr&)>;
using ShutdownStep = std::function<void()>;

// The lifecycle steps the components contribute, each under a name. The
// composition root runs them in its own orders, which name the steps.
class Steps {
 public:
  template <class Step>
  struct Named {
    std::string name;
    Step run;
  };

  void OnStartup(std::string name, StartupStep step);
  void OnPageLoaded(std::string name, PageLoadedStep step);
  void OnShutdown(std::string name, ShutdownStep step);

  const StartupStep* Startup(std::string_view name) const;
  const PageLoadedStep* PageLoaded(std::string_view name) const;
  const ShutdownStep* Shutdown(std::string_view name) const;

  // Runs the registered steps order names, in that order, and tells ran the
  // name of each (a name nobody registered is passed over).
  void RunPageLoaded(std::span<const std::string_view> order, const shell::RuntimePtr& ctx,
                     const std::function<void(std::string_view)>& ran) const;
  void RunShutdown(std::span<const std::string_view> order, const std::function<void(std::string_view)>& ran) const;

  const std::vector<Named<StartupStep>>& startup() const { return startup_; }
  const std::vector<Named<PageLoadedStep>>& page_loaded() const { return page_loaded_; }
  const std::vector<Named<ShutdownStep>>& shutdown() const { return shutdown_; }

 private:
  std::vector<Named<StartupStep>> startup_;
  std::vector<Named<PageLoadedStep>> page_loaded_;
  std::vector<Named<ShutdownStep>> shutdown_;
};

// One feature of the program as the composition root holds it: a name, its
// lifecycle steps and the bound methods it answers.
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string_view Name() const = 0;
  virtual void AddSteps(Steps& steps) { (void)steps; }
  virtual void Bind(MethodBinder& binder) { (void)binder; }
};

}  // namespace larkspindle::lifecycle
