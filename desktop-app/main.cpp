// larkspindle-desktop: builds the application object and runs the loopback
// shell until the user quits (or SIGINT/SIGTERM arrives). Its face is a
// window of its own (--ui=window, the default with a display), the system
// browser (--ui=browser, the default without one) or only the launch line
// (--ui=none, also --no-browser).
//
// LARKSPINDLE_LIFECYCLE_TRACE=<file> appends the name of every start-up,
// page-loaded and shut-down step to that file as it runs, for following the
// order from outside the process.

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop-app/app.h"
#include "desktop-app/embedded_ui.h"
#include "desktop-app/flags.h"
#include "desktop-app/internal/platform/nativeui/indicator_status_item.h"
#include "desktop-app/internal/platform/nativeui/main_loop.h"
#include "desktop-app/internal/platform/nativeui/status_icon_png.h"
#include "desktop-app/internal/platform/nativeui/window.h"
#include "desktop-app/internal/platform/nativeui/window_runtime.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/shell/shell.h"
#include "internal/base/paths.h"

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

  // The face. A window that cannot be made falls back to the browser.
  desktop::UiMode mode = flags.value.ui.value_or(desktop::DefaultUiMode());
  if (mode == desktop::UiMode::kWindow && !nativeui::MainLoop::Init()) {
    std::fprintf(stderr, "LarkSpindle: 无法打开窗口（显示器不可用），改用浏览器\n");
    mode = desktop::UiMode::kBrowser;
  }
  const bool windowed = mode == desktop::UiMode::kWindow;

  // 1. The application object; with a window, the status item is shown too.
  auto app = desktop::App::New(windowed ? std::make_shared<nativeui::IndicatorStatusItem>(nativeui::kStatusIconPngBase64)
                                        : nullptr);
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

  // 3. The application menu, built once; the window shows it as its menu
  // bar, and its items run on tasks of their own.
  std::shared_ptr<nativeui::Window> window;
  if (windowed) {
    auto config_dir = settings::ConfigDir();
    nativeui::Window::Options w;
    w.window = desktop::DesktopWindowOptions();
    w.menu = app->menus()->ApplicationMenu();
    w.on_action = [menus = app->menus()](menu::Action action) {
      std::thread([menus, action] { menus->RunApplicationMenuAction(action); }).detach();
    };
    w.data_dir = base::JoinPath({config_dir.err ? "." : config_dir.value, "webview"});
    w.version = desktop::DesktopVersion();
    window = nativeui::Window::New(std::move(w));
  }

  // 4. The shell, with the application object as its one bound object.
  auto registry = std::make_shared<shell::MethodRegistry>();
  (void)app->Bind(*registry);
  app->BindShellCalls(*registry);
  // With a window, the program's calls into the shell also reach the window.
  auto runtime = std::make_shared<shell::RuntimePtr>();
  auto face = [runtime, window](const shell::RuntimePtr& ctx) -> shell::RuntimePtr {
    if (!window) return ctx;
    if (!*runtime) *runtime = std::make_shared<nativeui::WindowRuntime>(ctx, window);
    return *runtime;
  };
  shell::Options opts;
  opts.window = desktop::DesktopWindowOptions();
  opts.assets = std::move(ui);
  opts.bound = registry;
  opts.onStartup = [app, face](const shell::RuntimePtr& ctx) { app->Startup(face(ctx)); };
  opts.onDomReady = [app, face](const shell::RuntimePtr& ctx) { app->PageLoaded(face(ctx)); };
  opts.onShutdown = [app](const shell::RuntimePtr&) { app->Shutdown(); };
  opts.port = flags.value.ui_port;
  opts.openBrowser = mode == desktop::UiMode::kBrowser;
  opts.handleSignals = true;
  if (window) {
    // The window loads each launch URL the shell prints.
    opts.printLine = [window](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      const std::string prefix = "LarkSpindle UI: ";
      if (line.rfind(prefix, 0) == 0) window->Load(line.substr(prefix.size()));
    };
    opts.toggleMaximise = [window] { window->ToggleMaximise(); };
  }
  auto sh = shell::Shell::New(std::move(opts));
  // The first launch and start-up happen inside Run, before anything else
  // can ask for the shell context.
  (void)face(sh);

  // 5. A shell that cannot start is a failed start. With a window, GTK has
  // the main thread and the shell runs beside it; the loop ends once the
  // shell has shut down.
  if (!window) {
    if (auto err = sh->Run()) StartFailed(err.message());
    Leave(0);
  }
  base::Error run_err;
  std::thread shell_thread([&] {
    run_err = sh->Run();
    nativeui::MainLoop::Quit();
  });
  nativeui::MainLoop::Run();
  shell_thread.join();
  if (run_err) StartFailed(run_err.message());
  Leave(0);
}
