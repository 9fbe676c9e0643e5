// Access modes and the start configuration of the regular local service.

#include "desktop-app/app.h"
#include "desktop-app/internal/backend/loopback.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/road.h"
#include "internal/base/hostport.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/config/config.h"

namespace larkspindle::desktop {

// Fills each blank field of a start config with the program's default: config path, listen
// address, public base URL and pairing slot. Non-blank fields pass through unchanged, except the
// public base URL, which is always normalized. Resolved configs and restart checks both go through
// it, so they compare like with like.
backend::StartConfig normalizeDesktopStartConfig(backend::StartConfig cfg) {
  if (base::IsBlank(cfg.config_path)) cfg.config_path = settings::BackendConfigPath();
  if (base::IsBlank(cfg.listen)) cfg.listen = kDefaultListen;
  // Normalizing comes first so that a URL which normalizes to empty falls back to the default
  // derived from the listen address on the next line.
  cfg.public_base_url = config::NormalizePublicBaseURL(cfg.public_base_url);
  if (cfg.public_base_url.empty()) cfg.public_base_url = config::DefaultPublicBaseURL(cfg.listen);
  if (base::IsBlank(cfg.pairing_slot)) cfg.pairing_slot = kRegularPairingSlot;
  return cfg;
}

// Gives the listen address of the running service only when it is a loopback address. It is empty
// when the service is stopped or listens on another host, and callers read empty as "no running
// loopback service to keep".
std::string currentLoopbackListen(const backend::DesktopStatus& status) {
  if (!status.running || !isLoopbackListen(status.configured_listen)) return "";
  return base::TrimSpace(status.configured_listen);
}

// A string that does not split into host and port, such as a bare host, counts as not loopback.
bool isLoopbackListen(std::string_view listen) {
  auto split = base::SplitHostPort(base::TrimSpace(listen));
  if (!split.ok()) return false;
  return backend::IsLoopbackHost(split.value.host);
}

std::pair<std::string, bool> portFromListen(std::string_view listen) {
  auto split = base::SplitHostPort(base::TrimSpace(listen));
  if (!split.ok() || base::IsBlank(split.value.port)) return {"", false};
  return {split.value.port, true};
}

std::string rewriteConfiguredPublicBaseURL(std::string_view publicBaseURL, std::string_view listen) {
  std::string url = config::NormalizePublicBaseURL(publicBaseURL);
  if (url.empty() || base::HasPrefix(url, "https://")) return url;
  auto [port, found] = portFromListen(listen);
  if (!found) return url;
  return rewriteURLPort(url, port);
}

// With a blank port, the URL is trimmed and its trailing slashes are dropped. A URL that does not
// parse, or has no hostname, comes back trimmed with its slashes kept. Otherwise the host is
// rebuilt from the hostname and the new port, which replaces any port already there.
std::string rewriteURLPort(std::string_view rawURL, std::string_view port) {
  const std::string trimmed = base::TrimSpace(rawURL);
  if (trimmed.empty() || base::IsBlank(port)) return base::TrimRight(trimmed, "/");
  auto parsed = base::ParseUrl(trimmed);
  if (!parsed.ok() || parsed.value.Hostname().empty()) return trimmed;
  base::Url u = parsed.value;
  u.host = base::JoinHostPort(u.Hostname(), port);
  return base::TrimRight(u.String(), "/");
}

// Only a request in public URL mode is checked here; every other mode passes this check.
base::Error validateBackendRequestMode(const BackendRequest& req) {
  if (network::NormalizeMode(req.mode) != network::kModePublicURL) return {};
  return network::ValidatePublicURL(req.custom_url, true).err;
}

std::string trimConfigPathLabel(std::string_view path) {
  // "~" stands for the home directory only at a path boundary.
  return config::TrimHomePath(std::string(path));
}

// Builds an "error" status for a rejected request without calling the service manager. In public
// URL mode, the empty build information makes constrainedHealthStatus replace the health message
// with its own, while the status message keeps the one passed in.
backend::DesktopStatus invalidBackendStatus(const backend::StartConfig& cfg, const BackendRequest& req,
                                            const std::string& message) {
  health::HealthStatus health;
  health.ok = false;
  health.message = message;
  health.endpoint = healthEndpointForMode(cfg, req);
  health = constrainedHealthStatus(cfg, req, std::move(health));

  backend::DesktopStatus s;
  s.state = "error";
  s.message = message;
  s.friendly_error = message;
  s.health_probe_path = health.endpoint;
  s.config_path_label = trimConfigPathLabel(cfg.config_path);
  s.configured_listen = cfg.listen;
  s.configured_public_base_url = cfg.public_base_url;
  s.last_health = std::make_shared<const health::HealthStatus>(std::move(health));
  return s;
}

std::string App::widgetListenAddress() const {
  // The widget credential is prepared by the widget manager, still to come;
  // until then it is never ready and the service gets no widget endpoint.
  return "";
}

// The default start is LAN mode with every other request field empty. The address therefore falls
// back to the detected recommended IP, and the port is whatever NormalizePort makes of an empty
// value.
backend::StartConfig App::backendStartConfig() {
  BackendRequest req;
  req.mode = network::kModeLAN;
  return startConfigFromRequest(req);
}

// Public URL mode listens on loopback at the requested port and takes its base from the custom
// URL. Managed beta listens on loopback at the default port, ignoring the requested one, and takes
// the tunnel's public base URL. Every other mode binds the chosen address and builds a LAN URL.
backend::StartConfig App::startConfigFromRequest(const BackendRequest& req) {
  // The network is detected on each call, so the recommended IP follows the current interfaces.
  const network::Context net = network::DetectContext();
  const network::Mode mode = network::NormalizeMode(req.mode);
  std::string address = base::TrimSpace(req.selected_ip);
  if (address.empty()) address = net.recommended_ip;
  const std::string port = network::NormalizePort(req.port);

  std::string listen;
  std::string publicBaseURL;
  if (mode == network::kModePublicURL) {
    listen = network::BuildListen(kLoopbackHost, port, false);
    publicBaseURL = network::NormalizePublicURL(req.custom_url);
  } else if (mode == network::kModeManagedBeta) {
    listen = network::BuildListen(kLoopbackHost, kDefaultPort, false);
    publicBaseURL = tunnel_manager_ ? tunnel_manager_->Status().public_base_url : "";
  } else {
    listen = network::BuildListen(address, port, true);
    publicBaseURL = network::BuildLANBaseURL(address, port);
  }
  // An explicit public base URL in the request overrides the mode's URL, with spaces and trailing
  // slashes removed.
  if (!base::IsBlank(req.public_base_url)) {
    publicBaseURL = base::TrimRight(base::TrimSpace(req.public_base_url), "/");
  }

  backend::StartConfig cfg;
  cfg.config_path = settings::BackendConfigPath();
  cfg.listen = listen;
  cfg.public_base_url = publicBaseURL;
  cfg.pairing_slot = kRegularPairingSlot;
  cfg.widget_listen = widgetListenAddress();
  // The last step normalizes the config and settles on a free loopback port.
  return resolveRuntimeStartConfig(std::move(cfg));
}

backend::StartConfig App::resolveRuntimeStartConfig(backend::StartConfig cfg) {
  return resolveRuntimeStartConfigForManager(backend_manager_, kDefaultPort, std::move(cfg));
}

// A listen address that is not loopback comes back only normalized, and its public base URL is not
// rewritten. For loopback, the running address is reused either when it is identical or when the
// wanted port is the default one. Otherwise a free port is searched for upward.
backend::StartConfig App::resolveRuntimeStartConfigForManager(const std::shared_ptr<backend::Manager>& manager,
                                                              std::string_view defaultPort,
                                                              backend::StartConfig cfg) {
  cfg = normalizeDesktopStartConfig(std::move(cfg));
  if (!isLoopbackListen(cfg.listen)) return cfg;
  const auto [port, found] = portFromListen(cfg.listen);
  std::string running;
  if (manager) running = currentLoopbackListen(manager->Status());
  if (!running.empty() && (running == cfg.listen || (found && port == defaultPort))) {
    // A running loopback service keeps its address, even one it moved to.
    cfg.listen = running;
  } else {
    // The first free port from the wanted one upward, where the port of our
    // own running service counts as free: a service that had to move off a
    // taken port stays where it is instead of moving one further (and being
    // restarted) on every start.
    auto trial = [&running](const std::string& candidate) -> base::Error {
      if (!running.empty() && candidate == running) return {};
      return backend::TrialListen(candidate);
    };
    // If no free port is found, the config keeps the wanted address.
    if (auto free = backend::ResolveLoopbackListenWith(cfg.listen, trial); free.ok()) cfg.listen = free.value;
  }
  // The rewrite runs after the listen address is settled, so an http public base URL follows the
  // port actually chosen.
  cfg.public_base_url = rewriteConfiguredPublicBaseURL(cfg.public_base_url, cfg.listen);
  return cfg;
}

// Managed beta also needs a tunnel status that is configured and has a public base URL. Without a
// tunnel manager, the check runs against an empty status.
base::Error App::validateRequest(const BackendRequest& req) {
  if (base::Error err = validateBackendRequestMode(req)) return err;
  if (network::NormalizeMode(req.mode) == network::kModeManagedBeta) {
    const tunnel::Status st = tunnel_manager_ ? tunnel_manager_->Status() : tunnel::Status{};
    if (!st.configured || base::IsBlank(st.public_base_url)) return base::Error::New(kNeedsRedemptionMessage);
  }
  return {};
}

}  // namespace larkspindle::desktop
