/*
 * Forwards each Window and StatusItem call through Deferred::Call as a lambda that captures its
 * arguments by value, so a call kept before Attach still has them when it is replayed.
 */
#include "desktop-app/internal/platform/face/deferred.h"

namespace larkspindle::window {

void DeferredWindow::Load(const std::string& url) {
  Call([url](Window& w) { w.Load(url); });
}

void DeferredWindow::Present() {
  Call([](Window& w) { w.Present(); });
}

void DeferredWindow::PresentFor(const std::string& startup_id) {
  Call([startup_id](Window& w) { w.PresentFor(startup_id); });
}

void DeferredWindow::ToggleMaximise() {
  Call([](Window& w) { w.ToggleMaximise(); });
}

void DeferredWindow::UpdateMenu(const menu::Menu& menu) {
  Call([menu](Window& w) { w.UpdateMenu(menu); });
}

void DeferredWindow::SetBackground(const shell::Colour& colour) {
  Call([colour](Window& w) { w.SetBackground(colour); });
}

void DeferredStatusItem::Install(const menu::Menu& menu, ActivateFunc activate, OpenedFunc opened) {
  // mutable lets the kept callbacks be moved into Install on replay, so they are handed over once
  // rather than copied.
  Call([menu, activate = std::move(activate), opened = std::move(opened)](platform::StatusItem& s) mutable {
    s.Install(menu, std::move(activate), std::move(opened));
  });
}

void DeferredStatusItem::Update(const menu::Menu& menu) {
  Call([menu](platform::StatusItem& s) { s.Update(menu); });
}

}  // namespace larkspindle::window
