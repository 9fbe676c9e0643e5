// larkspindle-desktop: builds the application object and runs the loopback
// shell until the user quits (or SIGINT/SIGTERM arrives).
//
// LARKSPINDLE_LIFECYCLE_TRACE=<file> appends the name of every start-up,
// page-loaded and shut-down step to that file as it runs, for following the
// order from outside the process.

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "desktop-app/app.h"
#include "desktop-app/embedded_ui.h"
#include "desktop-app/flags.h"
#include "desktop-app/internal/shell/shell.h"

namespace {

[[noreturn]] void Leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Call and helper threads may still run: leave without destructors.
  _exit(status);
}

[[noreturn]] void StartFailed(const std::string& error) {
  std::fprintf(stderr, "LarkSpindle 启动失败: %s\n", error.c_str());
  Leave(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace larkspindle;

  auto flags = desktop::ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (flags.err) StartFailed(flags.err.message());

  // 1. The application object.
  auto app = desktop::App::New();
  if (const char* trace = std::getenv("LARKSPINDLE_LIFECYCLE_TRACE"); trace && *trace) {
    auto mu = std::make_shared<std::mutex>();
    std::string path = trace;
    app->SetStepObserver([mu, path](std::string_view step) {
      std::lock_guard lock(*mu);
      if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%.*s\n", static_cast<int>(step.size()), step.data());
        std::fclose(f);
      }
    });
  }

  // 2. The UI files: the built web UI's subtree, or the whole carried tree.
  shell::FileTree carried(desktop::EmbeddedUIFiles());
  shell::FileTree ui = carried.SubOrWhole("frontend-vue3/dist");

  // 3. To come: the application menu.

  // 4. The shell, with the application object as its one bound object.
  auto registry = std::make_shared<shell::MethodRegistry>();
  (void)app->Bind(*registry);
  shell::Options opts;
  opts.window = desktop::DesktopWindowOptions();
  opts.assets = std::move(ui);
  opts.bound = registry;
  opts.onStartup = [app](const shell::RuntimePtr& ctx) { app->Startup(ctx); };
  opts.onDomReady = [app](const shell::RuntimePtr& ctx) { app->PageLoaded(ctx); };
  opts.onShutdown = [app](const shell::RuntimePtr&) { app->Shutdown(); };
  opts.port = flags.value.ui_port;
  opts.openBrowser = !flags.value.no_browser;
  opts.handleSignals = true;
  auto sh = shell::Shell::New(std::move(opts));

  // 5. A shell that cannot start is a failed start.
  if (auto err = sh->Run()) StartFailed(err.message());
  Leave(0);
}
