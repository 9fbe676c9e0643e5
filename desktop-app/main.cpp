// larkspindle-desktop: builds the application object and runs the loopback shell under the
// program's face (--ui=window|browser|none) until the user quits or SIGINT/SIGTERM arrives.
// LARKSPINDLE_LIFECYCLE_TRACE=<file> appends the name of every lifecycle step to that file as it runs.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "desktop-app/app.h"
#include "desktop-app/embedded_ui.h"
#include "desktop-app/flags.h"
#include "desktop-app/internal/backend/early_start.h"
#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/lifecycle/step_trace.h"
#include "desktop-app/internal/settings/migrate.h"
#include "desktop-app/internal/shell/shell.h"
#include "desktop-app/internal/updates/launch_confirmation.h"
#include "desktop-app/internal/platform/face/face.h"
#include "internal/base/process.h"

namespace {

// Call and helper threads may still run: leave without destructors. A failed
// start says why.
[[noreturn]] void Leave(int status, const std::string& failure = "") {
  if (!failure.empty()) std::fprintf(stderr, "LarkSpindle 启动失败: %s\n", failure.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace larkspindle;
  // Before any thread runs: the environment is changed.
  std::optional<backend::EarlyStart> early_service = backend::TakeEarlyStart();
  base::RaiseOpenFileLimit();
  const desktop::Flags flags = desktop::FlagsOrLeave({argv + 1, argv + argc}, desktop::DesktopVersion());
  // Set when the updater started this program: it waits for our word, so it never hands over.
  const std::string update_confirmation = updates::TakeLaunchConfirmation();
  const desktop::UiMode mode = flags.ui.value_or(desktop::DefaultUiMode());
  auto face = window::Face::New(mode == desktop::UiMode::kWindow, flags.hidden);
  if (!flags.new_instance && face->HandOverToRunningInstance(update_confirmation.empty())) {
    // The running instance has its own service: the first stage's goes.
    if (early_service) backend::EndEarlyStart(*early_service);
    Leave(0);
  }
  // Earlier versions kept everything in ~/Library/Application Support; it moves once, before anything reads it.
  (void)settings::MigrateLegacyDirs([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

  desktop::App::Options app_options;
  app_options.status_item = face->status_item();
  app_options.menu_bar = face->menu_bar();
  app_options.early_service = std::move(early_service);
  app_options.bring_up = [face] { face->BringUp(); };
  if (face->windowed()) app_options.window_focused = [face] { return face->focused(); };
  auto app = desktop::App::New(std::move(app_options));
  if (const char* trace = std::getenv("LARKSPINDLE_LIFECYCLE_TRACE"); trace && *trace) {
    app->SetStepObserver(lifecycle::StepTraceFile(trace));
  }

  auto registry = std::make_shared<shell::MethodRegistry>();
  (void)app->Bind(*registry);
  app->BindShellCalls(*registry);
  shell::Options opts;
  // The built web UI's subtree of the carried files, or the whole carried tree.
  opts.assets = shell::FileTree(desktop::EmbeddedUIFiles()).SubOrWhole("frontend-vue3/dist");
  opts.bound = registry;
  opts.on_startup = [app, confirmation = update_confirmation](const shell::RuntimePtr& ctx) {
    app->Startup(ctx);
    if (!confirmation.empty()) updates::ConfirmLaunch(confirmation, app->backend_manager(), desktop::DesktopVersion());
  };
  opts.on_dom_ready = [app](const shell::RuntimePtr& ctx) { app->PageLoaded(ctx); };
  opts.on_shutdown = [app](const shell::RuntimePtr&) { app->Shutdown(); };
  opts.port = flags.ui_port;
  // Started hidden (at login), the browser is not opened until the user asks.
  opts.open_browser = mode == desktop::UiMode::kBrowser && !flags.hidden;
  opts.handle_signals = true;
  window::Program program{app->menus(), app->switches(), [app] { app->WindowClosedToTray(); },
                          desktop::DesktopVersion()};
  if (auto err = face->Run(std::move(opts), std::move(program))) Leave(1, err.message());
  Leave(0);
}
