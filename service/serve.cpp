#include "service/serve.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "internal/codex/detector.h"
#include "internal/base/json.h"
#include "internal/base/hostport.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/config/config.h"
#include "internal/widgetapi/status.h"
#include "service/buildinfo.h"
#include "service/handlers.h"
#include "service/listener.h"

namespace larkspindle::service {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

void Fail(const std::string& message) {
  std::fprintf(stderr, "larkspindle: %s\n", message.c_str());
  std::fflush(stderr);
}

std::string EncodeBody(const base::Json& value) {
  return base::EncodeJson(value, {.indent = -1, .trailing_newline = true});
}

void WriteJson(Response& res, int status, const base::Json& value) {
  res.status = status;
  res.headers.emplace_back("Cache-Control", "no-store");
  res.content_type = kJsonType;
  res.body = EncodeBody(value);
}

void InstallHealth(Listener& listener, const RuntimeState& state) {
  listener.Handle("/healthz", [&state](const Request&, Response& res) {
    WriteJson(res, 200, HealthJson(CurrentBuild(), state, codex::Detector{}.Inspect()));
  });
}

void InstallWidget(Listener& listener, const RuntimeState& state) {
  listener.SetGuard([&state](const Request& req, Response& res) {
    if (WidgetAuthorized(req.authorization, state.widget_token_hash)) return true;
    res.headers.emplace_back("WWW-Authenticate", "Bearer");
    WriteJson(res, 401, UnauthorizedJson());
    return false;
  });
  listener.Handle(widgetapi::kStatusPath, [&state](const Request&, Response& res) {
    // The pairing as the file holds it now: the desktop pairs a watch while
    // the widget shows.
    config::PairingBinding binding = state.binding;
    if (const config::LoadResult now = config::Load(state.config_path); !now.err) {
      binding = now.config.PairingForSlot(state.pairing_slot);
    }
    WriteJson(res, 200, WidgetStatusJson(CurrentBuild(), state, codex::Detector{}.Inspect(), binding));
  });
}

// Why the configuration could not be loaded, naming the file but never
// quoting it: the path may point at anything, and a syntax error quotes the
// character it stopped at.
std::string LoadFailure(const std::string& explicit_path, const base::Error& err) {
  if (!base::HasPrefix(err.message(), "invalid character")) return "load config: " + err.message();
  return "load config " + config::ResolvePathOrEmpty(explicit_path) + ": not valid JSON";
}

}  // namespace

int RunServe(const ServeOptions& opts) {
  // The stop signals are taken by sigwait below; every thread started from
  // here on inherits the blocked mask. SIGUSR1 wakes the wait when a server
  // ends by itself.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader that went away must not end the service.
  ::signal(SIGPIPE, SIG_IGN);

  const config::LoadResult loaded = config::Load(opts.config_path);
  if (loaded.err) {
    Fail(LoadFailure(opts.config_path, loaded.err));
    return 1;
  }
  const config::Config& cfg = loaded.config;

  const std::string listen = base::IsBlank(opts.listen) ? cfg.listen : base::TrimSpace(opts.listen);
  const std::string public_base_url =
      config::NormalizePublicBaseURL(base::IsBlank(opts.public_base_url) ? cfg.public_base_url : opts.public_base_url);

  RuntimeState state;
  state.pairing_slot = config::NormalizePairingSlot(opts.pairing_slot);
  state.binding = cfg.PairingForSlot(state.pairing_slot);
  state.paired = !base::IsBlank(state.binding.token_hash);
  state.widget_token_hash = cfg.widget_token_hash;
  state.config_path = loaded.path;

  Listener main;
  if (base::Error err = main.Bind(listen, false)) {
    Fail(err.message());
    return 1;
  }
  state.listen = main.address();
  state.public_base_url = public_base_url.empty() ? config::DefaultPublicBaseURL(state.listen) : public_base_url;

  Listener widget;
  const bool with_widget = !base::IsBlank(opts.widget_listen);
  if (with_widget) {
    if (base::Error err = widget.Bind(opts.widget_listen, true)) {
      Fail(err.message());
      return 1;
    }
  }

  InstallHealth(main, state);
  if (with_widget) InstallWidget(widget, state);

  std::atomic<bool> broke_down{false};
  auto on_exit = [&broke_down] {
    broke_down.store(true);
    ::kill(::getpid(), SIGUSR1);
  };
  state.started_at = base::FormatRFC3339Local(std::chrono::system_clock::now());
  main.Start(on_exit);
  if (with_widget) {
    widget.Start(on_exit);
    // The desktop waits only a few seconds for this line: write it at once.
    const std::string line =
        "LARKSPINDLE_WIDGET_ENDPOINT=http://" + base::JoinHostPort(widget.bind_host(), std::to_string(widget.port()));
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }
  // Written once the listen address is bound: the desktop takes this line as
  // the sign that the port is held by this process, so keep its form.
  const BuildInfo& build = CurrentBuild();
  std::fprintf(stderr, "larkspindle %s (%s) serving on %s, public base URL %s, pairing slot %s (%s)\n",
               build.version.c_str(), build.commit.c_str(), state.listen.c_str(), state.public_base_url.c_str(),
               state.pairing_slot.c_str(), state.paired ? "paired" : "not paired");
  std::fflush(stderr);

  int code = 0;
  while (true) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      if (!broke_down.load()) continue;
      Fail("http server stopped unexpectedly");
      code = 1;
    }
    break;
  }
  widget.Stop();
  main.Stop();
  return code;
}

}  // namespace larkspindle::service
