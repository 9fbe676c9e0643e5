// The window module: GTK, WebKitGTK and the AppIndicator, loaded by the
// program only when it has a window, so that a program without one never maps
// them and one with a window starts its work while they load.

#include "desktop-app/internal/platform/face/window.h"
#include "desktop-app/internal/platform/nativeui/identity.h"
#include "desktop-app/internal/platform/nativeui/indicator_status_item.h"
#include "desktop-app/internal/platform/nativeui/main_loop.h"
#include "desktop-app/internal/platform/nativeui/window.h"

namespace {

using namespace larkspindle;

const window::Module kModule = {
    .init =
        [] {
          nativeui::SetProgramIdentity();
          if (!nativeui::MainLoop::Init()) return false;
          nativeui::SetClassAndIcon();
          return true;
        },
    .run = [] { nativeui::MainLoop::Run(); },
    .quit = [] { nativeui::MainLoop::Quit(); },
    .new_status_item = []() -> std::shared_ptr<platform::StatusItem> {
      return std::make_shared<nativeui::IndicatorStatusItem>();
    },
    .new_window = [](window::WindowOptions options) -> std::shared_ptr<window::Window> {
      return nativeui::Window::New(std::move(options));
    },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const larkspindle::window::Module* larkspindle_nativeui_module() {
  return &kModule;
}
