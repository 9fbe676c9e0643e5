#include "desktop-app/internal/platform/nativeui/main_loop.h"

#include <gtk/gtk.h>

#include <memory>

namespace larkspindle::nativeui {

namespace {

gboolean RunPosted(gpointer data) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool MainLoop::Init() { return gtk_init_check(nullptr, nullptr); }

void MainLoop::Run() { gtk_main(); }

void MainLoop::Quit() {
  Post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void MainLoop::Post(std::function<void()> task) {
  // One priority for every task: idle sources of equal priority run in the
  // order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(std::move(task)), nullptr);
}

}  // namespace larkspindle::nativeui
