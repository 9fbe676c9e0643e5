#include "desktop-app/internal/platform/face/face.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/settings/window_theme.h"
#include "desktop-app/internal/shell/launch_page.h"
#include "desktop-app/internal/platform/face/loader.h"
#include "desktop-app/internal/platform/face/options.h"
#include "desktop-app/internal/platform/face/window_runtime.h"
#include "internal/base/paths.h"

namespace larkspindle::window {

namespace {

// The face when no window can be made: each launch URL goes to the browser,
// through the shell's launch pages.
class BrowserFace final : public Window {
 public:
  explicit BrowserFace(std::shared_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
  void Load(const std::string& url) override {
    if (auto err = shell_->OpenInBrowser(url)) {
      std::fprintf(stderr, "LarkSpindle: 无法打开浏览器: %s\n", err.message().c_str());
    }
  }
  void Present() override {}
  void ToggleMaximise() override {}

 private:
  const std::shared_ptr<shell::Shell> shell_;
};

}  // namespace

// Loading the window module holds the loader's lock, and no thread can
// start meanwhile: the window waits for start-up (the service it starts)
// rather than the other way round, though not for long.
struct Face::StartupDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Mark() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

std::shared_ptr<Face> Face::New(bool windowed, bool start_hidden) {
  return std::shared_ptr<Face>(new Face(windowed, start_hidden));
}

Face::Face(bool windowed, bool start_hidden)
    : start_hidden_(start_hidden), startup_done_(std::make_shared<StartupDone>()) {
  if (windowed) {
    window_ = std::make_shared<DeferredWindow>();
    status_item_ = std::make_shared<DeferredStatusItem>();
  }
}

bool Face::HandOverToRunningInstance(bool hand_over) {
  auto config_dir = settings::ConfigDir();
  if (config_dir.err) return false;
  platform::Activation own;
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id) own.startup_id = id;
  auto claim = platform::SingleInstance::ClaimName(
      platform::SingleInstance::NameFor(config_dir.value),
      [self = shared_from_this()](const platform::Activation& a) {
        std::fprintf(stderr, "LarkSpindle: 另一次启动已转交给本实例\n");
        self->Show(a);
      },
      own, hand_over);
  switch (claim.outcome) {
    case platform::SingleInstance::Outcome::kHandedOver:
      std::fprintf(stderr, "LarkSpindle 已在运行：已切换到正在运行的实例（另开一个实例请加 --new-instance）\n");
      return true;
    case platform::SingleInstance::Outcome::kAlone:
      std::fprintf(stderr, "LarkSpindle: %s，本次作为独立实例运行\n", claim.detail.c_str());
      break;
    case platform::SingleInstance::Outcome::kFirst:
      instance_ = claim.instance;
      break;
    case platform::SingleInstance::Outcome::kNoBus:
      break;
  }
  return false;
}

void Face::SetShow(std::function<void(const platform::Activation&)> show) {
  std::lock_guard lock(show_mu_);
  show_ = std::move(show);
}

void Face::Show(const platform::Activation& activation) {
  std::function<void(const platform::Activation&)> show;
  {
    std::lock_guard lock(show_mu_);
    show = show_;
  }
  if (show) show(activation);
}

shell::RuntimePtr Face::Runtime(const shell::RuntimePtr& ctx) const { return runtime_ ? runtime_ : ctx; }

base::Error Face::Run(shell::Options opts, Program program) {
  auto self = shared_from_this();
  opts.window = DesktopWindowOptions();
  {
    // The browser's launch pages: without a usable $XDG_RUNTIME_DIR, or when
    // it is refused, in a private directory of the state directory.
    auto state_dir = settings::StateDir();
    opts.launch_page_fallback_dir = state_dir.err ? "" : base::JoinPath({state_dir.value, "browser-launch"});
    opts.launch_page_dir = shell::LaunchPageDir(opts.launch_page_fallback_dir);
  }
  opts.on_startup = [self, step = std::move(opts.on_startup)](const shell::RuntimePtr& ctx) {
    if (step) step(self->Runtime(ctx));
    self->startup_done_->Mark();
  };
  opts.on_dom_ready = [self, step = std::move(opts.on_dom_ready)](const shell::RuntimePtr& ctx) {
    if (step) step(self->Runtime(ctx));
  };
  // The page's theme: kept for the next start's window, and shown under the
  // page at once.
  opts.set_theme = [window = window_](const std::string& theme) {
    (void)settings::SaveWindowTheme(theme);
    if (window) window->SetBackground(ThemeBackground(theme));
  };
  if (window_) {
    // The window loads each launch URL the shell prints.
    opts.print_line = [window = window_](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      const std::string prefix = "LarkSpindle UI: ";
      if (line.rfind(prefix, 0) == 0) window->Load(line.substr(prefix.size()));
    };
    opts.toggle_maximise = [window = window_] { window->ToggleMaximise(); };
  }
  auto sh = shell::Shell::New(std::move(opts));
  // The first launch and start-up happen inside Run, before anything else
  // can ask for the shell context.
  if (window_) runtime_ = std::make_shared<WindowRuntime>(sh, window_);

  if (!window_) {
    // A later launch brings up a fresh launch in the browser (or the launch
    // line alone).
    SetShow([sh](const platform::Activation&) { sh->AnnounceLaunch(); });
    return sh->Run();
  }
  return RunWindow(sh, std::move(program));
}

base::Error Face::RunWindow(const std::shared_ptr<shell::Shell>& sh, Program program) {
  // The shell runs beside the GTK main loop, which has this thread; the loop
  // ends once the shell has shut down.
  base::Error run_err;
  std::mutex loop_mu;
  bool shell_done = false;
  const Module* loop = nullptr;  // the module whose loop runs
  std::thread shell_thread([&] {
    run_err = sh->Run();
    {
      std::lock_guard lock(loop_mu);
      shell_done = true;
      if (loop) loop->quit();
    }
    // A shell that never started runs no start-up either.
    startup_done_->Mark();
  });

  {
    constexpr auto kLongestWait = std::chrono::milliseconds(200);
    std::unique_lock lock(startup_done_->mu);
    startup_done_->cv.wait_for(lock, kLongestWait, [&] { return startup_done_->done; });
  }
  bool shell_gone = false;
  {
    std::lock_guard lock(loop_mu);
    shell_gone = shell_done;
  }
  // A shell that could not start needs no window.
  if (!shell_gone) {
    auto module = LoadModule();
    if (!module.ok() || !module.value->init()) {
      std::fprintf(stderr, "LarkSpindle: 无法打开窗口（显示器不可用），改用浏览器\n");
      status_item_->Drop();
      window_->Attach(std::make_shared<BrowserFace>(sh));
      SetShow([sh](const platform::Activation&) { sh->AnnounceLaunch(); });
    } else {
      status_item_->Attach(module.value->new_status_item());
      // The application menu, built once; the window shows it as its menu
      // bar, and its items run on tasks of their own.
      auto config_dir = settings::ConfigDir();
      auto cache_dir = settings::CacheDir();
      WindowOptions w;
      w.window = DesktopWindowOptions();
      // In the theme the page last showed, from the first frame.
      w.window.background = ThemeBackground(settings::LoadWindowTheme());
      w.menu = program.menus->ApplicationMenu();
      w.on_action = [menus = program.menus](menu::Action action) {
        std::thread([menus, action] { menus->RunApplicationMenuAction(action); }).detach();
      };
      w.on_focus_changed = [focused = focused_](bool now) { focused->store(now); };
      // An opening menu shows what can be done now.
      w.on_menu_opened = [menus = program.menus] { std::thread([menus] { menus->RefreshStatusItem(); }).detach(); };
      w.data_dir = base::JoinPath({config_dir.err ? "." : config_dir.value, "webview"});
      if (cache_dir.ok()) w.cache_dir = base::JoinPath({cache_dir.value, "webview"});
      w.version = program.version;
      w.start_hidden = start_hidden_;
      // "关闭窗口后最小化到托盘": on, closing hides the window; off, it quits.
      w.close_hides = [switches = program.switches, closed = program.closed_to_tray, sh] {
        if (switches->minimize_to_tray()) {
          // The notification goes out on a task of its own, off the main loop.
          std::thread([closed] { closed(); }).detach();
          return true;
        }
        sh->Quit();
        return false;
      };
      window_->Attach(module.value->new_window(std::move(w)));
      SetShow([window = window_, sh](const platform::Activation& a) {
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
  return run_err;
}

}  // namespace larkspindle::window
