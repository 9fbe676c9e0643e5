/*
 * Builds the floating widget from its parts. It picks the credential store, either the one passed
 * in or the system store. It makes a token source that reads the credential from that store on
 * every call, and a callback that brings up the window. It creates the widget Manager and a
 * ConfigSynchronizer, then wires all of them, the service and the host into one Controller.
 */
#include "desktop-app/internal/widget/assembly.h"

#include <thread>
#include <utility>

#include "desktop-app/internal/widgetauth/store_token_source.h"
#include "desktop-app/internal/widgetauth/system_store.h"

namespace larkspindle::widget {

Assembly Assemble(AssemblyOptions options, std::shared_ptr<backend::Manager> service,
                  std::shared_ptr<lifecycle::Host> host) {
  Assembly a;
  a.store = options.store ? std::move(options.store) : widgetauth::NewSystemStore();
  // A new StoreTokenSource is made on each call, so the credential is read from the store afresh
  // every time.
  TokenSource tokens = [store = a.store] { return widgetauth::StoreTokenSource(store).Token(); };
  auto show_window = [host, bring_up = std::move(options.bring_up)] {
    // Showing the window runs on a detached thread, so whoever invokes the callback does not wait
    // for it.
    std::thread([host, bring_up] {
      if (bring_up) {
        bring_up();
      } else if (auto shell = host->ShellContext()) {
        shell->Show();
      }
    }).detach();
  };
  a.manager = NewManager(options.app_root, std::move(tokens), std::move(options.retry_sleep), std::move(show_window));
  a.sync = std::make_shared<widgetauth::ConfigSynchronizer>();
  a.controller = std::make_shared<Controller>(
      Controller::Dependencies{a.manager, a.store, a.sync, std::move(service), std::move(host)},
      Controller::Options{.endpoint_wait = options.endpoint_wait});
  return a;
}

}  // namespace larkspindle::widget
