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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop-app/app.h"
#include "desktop-app/embedded_ui.h"
#include "desktop-app/flags.h"
#include "desktop-app/internal/window/deferred.h"
#include "desktop-app/internal/window/loader.h"
#include "desktop-app/internal/window/window_runtime.h"
#include "desktop-app/internal/platform/single_instance.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/settings/migrate.h"
#include "desktop-app/internal/settings/window_theme.h"
#include "desktop-app/internal/shell/shell.h"
#include "desktop-app/internal/updates/launch_confirmation.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"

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

// The face when no window can be made: each launch URL goes to the browser,
// through the shell's launch pages.
class BrowserFace final : public larkspindle::window::Window {
 public:
  explicit BrowserFace(std::shared_ptr<larkspindle::shell::Shell> shell) : shell_(std::move(shell)) {}
  void Load(const std::string& url) override {
    if (auto err = shell_->OpenInBrowser(url)) {
      std::fprintf(stderr, "LarkSpindle: 无法打开浏览器: %s\n", err.message().c_str());
    }
  }
  void Present() override {}
  void ToggleMaximise() override {}

 private:
  const std::shared_ptr<larkspindle::shell::Shell> shell_;
};

// Where a later launch's hand-over (and the floating widget's button) goes:
// nowhere until the face exists (the starting program shows itself anyway),
// then to the face.
class ActivationTarget {
 public:
  void Set(std::function<void(const larkspindle::platform::Activation&)> show) {
    std::lock_guard lock(mu_);
    show_ = std::move(show);
  }
  // A later launch handed over.
  void Fire(const larkspindle::platform::Activation& activation) {
    std::fprintf(stderr, "LarkSpindle: 另一次启动已转交给本实例\n");
    Show(activation);
  }
  void Show(const larkspindle::platform::Activation& activation) {
    std::function<void(const larkspindle::platform::Activation&)> show;
    {
      std::lock_guard lock(mu_);
      show = show_;
    }
    if (show) show(activation);
  }

 private:
  std::mutex mu_;
  std::function<void(const larkspindle::platform::Activation&)> show_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace larkspindle;
  base::RaiseOpenFileLimit();

  auto flags = desktop::ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (flags.err) {
    std::fprintf(stderr, "larkspindle-desktop: %s\n\n%s", flags.err.message().c_str(), desktop::Usage().c_str());
    Leave(2);
  }
  if (flags.value.help) {
    std::fputs(desktop::Usage().c_str(), stdout);
    Leave(0);
  }
  if (flags.value.version) {
    std::printf("larkspindle-desktop %s\n", desktop::DesktopVersion().c_str());
    Leave(0);
  }
  // Set when the updater started this program: it waits for our word.
  const std::string update_confirmation = updates::TakeLaunchConfirmation();

  // One instance per user and configuration directory: a later launch hands
  // over to the running one (which shows itself) and ends, unless asked for
  // a new instance. Without a session bus every launch runs on its own. The
  // program the updater started must run and confirm: it never hands over.
  // (Before the move below: a launch that hands over touches no file.)
  auto activation = std::make_shared<ActivationTarget>();
  std::shared_ptr<platform::SingleInstance> instance;
  if (!flags.value.new_instance) {
    if (auto config_dir = settings::ConfigDir(); !config_dir.err) {
      platform::Activation own;
      if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id) own.startup_id = id;
      auto claim = platform::SingleInstance::ClaimName(
          platform::SingleInstance::NameFor(config_dir.value),
          [activation](const platform::Activation& a) { activation->Fire(a); }, own,
          /*hand_over=*/update_confirmation.empty());
      switch (claim.outcome) {
        case platform::SingleInstance::Outcome::kHandedOver:
          std::fprintf(stderr, "LarkSpindle 已在运行：已切换到正在运行的实例（另开一个实例请加 --new-instance）\n");
          Leave(0);
        case platform::SingleInstance::Outcome::kAlone:
          std::fprintf(stderr, "LarkSpindle: %s，本次作为独立实例运行\n", claim.detail.c_str());
          break;
        case platform::SingleInstance::Outcome::kFirst:
          instance = claim.instance;
          break;
        case platform::SingleInstance::Outcome::kNoBus:
          break;
      }
    }
  }

  // Earlier versions kept everything in ~/Library/Application Support;
  // it moves to the XDG directories once, before anything reads them.
  (void)settings::MigrateLegacyDirs([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

  // The face. The window and the status item are made on this thread while
  // the shell and start-up already run; until they exist, what is asked of
  // them waits in their stand-ins. A window that cannot be made falls back to
  // the browser.
  const desktop::UiMode mode = flags.value.ui.value_or(desktop::DefaultUiMode());
  const bool windowed = mode == desktop::UiMode::kWindow;
  std::shared_ptr<window::DeferredWindow> window;
  std::shared_ptr<window::DeferredStatusItem> status_item;
  if (windowed) {
    window = std::make_shared<window::DeferredWindow>();
    status_item = std::make_shared<window::DeferredStatusItem>();
  }

  // 1. The application object; with a window, the status item is shown too.
  desktop::App::Options app_options;
  app_options.status_item = status_item;
  app_options.bring_up = [activation] { activation->Show({}); };
  // Whether the window has the focus: no desktop notification then.
  auto focused = std::make_shared<std::atomic<bool>>(false);
  if (window) {
    app_options.application_menu_changed = [window](const menu::Menu& m) { window->UpdateMenu(m); };
    app_options.window_focused = [focused] { return focused->load(); };
  }
  auto app = desktop::App::New(std::move(app_options));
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

  // 3. The shell, with the application object as its one bound object.
  auto registry = std::make_shared<shell::MethodRegistry>();
  (void)app->Bind(*registry);
  app->BindShellCalls(*registry);
  // With a window, the program's calls into the shell also reach the window.
  auto runtime = std::make_shared<shell::RuntimePtr>();
  auto shell_face = [runtime, window](const shell::RuntimePtr& ctx) -> shell::RuntimePtr {
    if (!window) return ctx;
    if (!*runtime) *runtime = std::make_shared<window::WindowRuntime>(ctx, window);
    return *runtime;
  };
  shell::Options opts;
  opts.window = desktop::DesktopWindowOptions();
  opts.assets = std::move(ui);
  opts.bound = registry;
  // Loading the window module holds the loader's lock, and no thread can
  // start meanwhile: the window waits for start-up (the service it starts)
  // rather than the other way round, though not for long.
  struct StartupDone {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;

    void Mark() {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
  };
  auto startup_done = std::make_shared<StartupDone>();
  opts.on_startup = [app, shell_face, startup_done, update_confirmation](const shell::RuntimePtr& ctx) {
    app->Startup(shell_face(ctx));
    if (!update_confirmation.empty()) {
      updates::ConfirmLaunch(update_confirmation, app->backend_manager(), desktop::DesktopVersion());
    }
    startup_done->Mark();
  };
  opts.on_dom_ready = [app, shell_face](const shell::RuntimePtr& ctx) { app->PageLoaded(shell_face(ctx)); };
  opts.on_shutdown = [app](const shell::RuntimePtr&) { app->Shutdown(); };
  opts.port = flags.value.ui_port;
  // Started hidden (at login), the browser is not opened until the user asks.
  opts.open_browser = mode == desktop::UiMode::kBrowser && !flags.value.hidden;
  {
    // Without a usable $XDG_RUNTIME_DIR, or when it is refused, launch
    // pages go to a private directory of the state directory.
    auto state_dir = settings::StateDir();
    opts.launch_page_fallback_dir = state_dir.err ? "" : base::JoinPath({state_dir.value, "browser-launch"});
    opts.launch_page_dir = shell::LaunchPageDir(opts.launch_page_fallback_dir);
  }
  opts.handle_signals = true;
  // The page's theme: kept for the next start's window, and shown under the
  // page at once.
  opts.set_theme = [window](const std::string& theme) {
    (void)settings::SaveWindowTheme(theme);
    if (window) window->SetBackground(desktop::WindowBackground(theme));
  };
  if (window) {
    // The window loads each launch URL the shell prints.
    opts.print_line = [window](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      const std::string prefix = "LarkSpindle UI: ";
      if (line.rfind(prefix, 0) == 0) window->Load(line.substr(prefix.size()));
    };
    opts.toggle_maximise = [window] { window->ToggleMaximise(); };
  }
  auto sh = shell::Shell::New(std::move(opts));
  // The first launch and start-up happen inside Run, before anything else
  // can ask for the shell context.
  (void)shell_face(sh);

  // A later launch brings up the face: a fresh launch in the browser (or the
  // launch line alone); with a window, the window once it exists.
  auto announce = [sh](const platform::Activation&) { sh->AnnounceLaunch(); };

  // 4. A shell that cannot start is a failed start.
  if (!window) {
    activation->Set(announce);
    if (auto err = sh->Run()) StartFailed(err.message());
    Leave(0);
  }

  // 5. With a window the shell runs beside the GTK main loop, which has this
  // thread; the loop ends once the shell has shut down.
  base::Error run_err;
  std::mutex loop_mu;
  bool shell_done = false;
  const window::Module* loop = nullptr;  // the module whose loop runs
  std::thread shell_thread([&] {
    run_err = sh->Run();
    {
      std::lock_guard lock(loop_mu);
      shell_done = true;
      if (loop) loop->quit();
    }
    // A shell that never started runs no start-up either.
    startup_done->Mark();
  });

  {
    constexpr auto kLongestWait = std::chrono::milliseconds(200);
    std::unique_lock lock(startup_done->mu);
    startup_done->cv.wait_for(lock, kLongestWait, [&] { return startup_done->done; });
  }
  bool shell_gone = false;
  {
    std::lock_guard lock(loop_mu);
    shell_gone = shell_done;
  }
  // A shell that could not start needs no window.
  if (!shell_gone) {
    auto module = window::LoadModule();
    if (!module.ok() || !module.value->init()) {
      std::fprintf(stderr, "LarkSpindle: 无法打开窗口（显示器不可用），改用浏览器\n");
      status_item->Drop();
      window->Attach(std::make_shared<BrowserFace>(sh));
      activation->Set(announce);
    } else {
      status_item->Attach(module.value->new_status_item());
      // The application menu, built once; the window shows it as its menu
      // bar, and its items run on tasks of their own.
      auto config_dir = settings::ConfigDir();
      auto cache_dir = settings::CacheDir();
      window::WindowOptions w;
      w.window = desktop::DesktopWindowOptions();
      // In the theme the page last showed, from the first frame.
      w.window.background = desktop::WindowBackground(settings::LoadWindowTheme());
      w.menu = app->menus()->ApplicationMenu();
      w.on_action = [menus = app->menus()](menu::Action action) {
        std::thread([menus, action] { menus->RunApplicationMenuAction(action); }).detach();
      };
      w.on_focus_changed = [focused](bool now) { focused->store(now); };
      // An opening menu shows what can be done now.
      w.on_menu_opened = [menus = app->menus()] { std::thread([menus] { menus->RefreshStatusItem(); }).detach(); };
      w.data_dir = base::JoinPath({config_dir.err ? "." : config_dir.value, "webview"});
      if (cache_dir.ok()) w.cache_dir = base::JoinPath({cache_dir.value, "webview"});
      w.version = desktop::DesktopVersion();
      w.start_hidden = flags.value.hidden;
      // "关闭窗口后最小化到托盘": on, closing hides the window; off, it quits.
      w.close_hides = [app, sh] {
        if (app->switches()->minimize_to_tray()) {
          // The notification goes out on a task of its own, off the main loop.
          std::thread([app] { app->WindowClosedToTray(); }).detach();
          return true;
        }
        sh->Quit();
        return false;
      };
      window->Attach(module.value->new_window(std::move(w)));
      activation->Set([window, sh](const platform::Activation& a) {
        window->PresentFor(a.startup_id);
        sh->Show();
      });
      bool run = false;
      {
        std::lock_guard lock(loop_mu);
        if (!shell_done) {
          loop = module.value;
          run = true;
        }
      }
      if (run) module.value->run();
    }
  }
  shell_thread.join();
  if (run_err) StartFailed(run_err.message());
  Leave(0);
}
