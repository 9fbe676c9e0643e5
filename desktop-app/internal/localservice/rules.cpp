#include "desktop-app/internal/localservice/rules.h"

#include <utility>

#include "internal/base/hostport.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/config/config.h"

namespace larkspindle::localservice {

namespace {

// The unspecified address of either family, or none: a listener there takes
// every address.
bool IsWildcardHost(std::string_view host) {
  const std::string h = base::Trim(base::TrimSpace(host), "[]");
  return h.empty() || h == "0.0.0.0" || h == "::";
}

}  // namespace

bool IsLoopbackListen(std::string_view listen) {
  auto split = base::SplitHostPort(base::TrimSpace(listen));
  return split.ok() && backend::IsLoopbackHost(split.value.host);
}

std::optional<std::string> PortOf(std::string_view listen) {
  auto split = base::SplitHostPort(base::TrimSpace(listen));
  if (!split.ok() || base::IsBlank(split.value.port)) return std::nullopt;
  return split.value.port;
}

std::string RewriteURLPort(std::string_view raw_url, std::string_view port) {
  const std::string trimmed = base::TrimSpace(raw_url);
  if (trimmed.empty() || base::IsBlank(port)) return base::TrimRight(trimmed, "/");
  auto parsed = base::ParseUrl(trimmed);
  if (!parsed.ok() || parsed.value.Hostname().empty()) return trimmed;
  base::Url u = parsed.value;
  u.host = base::JoinHostPort(u.Hostname(), port);
  return base::TrimRight(u.String(), "/");
}

std::string RewriteConfiguredPublicBaseURL(std::string_view public_base_url, std::string_view listen) {
  std::string url = config::NormalizePublicBaseURL(public_base_url);
  if (url.empty() || base::HasPrefix(url, "https://")) return url;
  auto port = PortOf(listen);
  if (!port) return url;
  return RewriteURLPort(url, *port);
}

backend::StartConfig ResolveRuntimeStartConfig(const backend::DesktopStatus& running, std::string_view default_port,
                                               backend::StartConfig cfg, const backend::TrialListenFunc& trial) {
  cfg = backend::NormalizeStartConfig(std::move(cfg));
  if (!IsLoopbackListen(cfg.listen)) return cfg;
  const auto port = PortOf(cfg.listen);
  std::string current;
  if (running.running && IsLoopbackListen(running.configured_listen)) current = base::TrimSpace(running.configured_listen);
  // The port a running service holds on every address ("lan").
  std::optional<std::string> wildcard_port;
  if (auto split = base::SplitHostPort(base::TrimSpace(running.configured_listen));
      running.running && split.ok() && IsWildcardHost(split.value.host)) {
    wildcard_port = split.value.port;
  }
  if (!current.empty() && (current == cfg.listen || (port && *port == default_port))) {
    // A running loopback service keeps its address, even one it moved to.
    cfg.listen = current;
  } else {
    // The first free port from the wanted one upward, where the port of our
    // own running service counts as free: a service that had to move off a
    // taken port stays where it is instead of moving one further (and being
    // restarted) on every start. A service on every address holds the
    // loopback port too; the restart that follows frees it, so it is no
    // reason to move to the next port either.
    auto try_listen = [&current, &wildcard_port, &trial](const std::string& candidate) -> base::Error {
      if (!current.empty() && candidate == current) return {};
      if (wildcard_port && PortOf(candidate) == wildcard_port) return {};
      return trial(candidate);
    };
    if (auto free = backend::ResolveLoopbackListenWith(cfg.listen, try_listen); free.ok()) cfg.listen = free.value;
  }
  cfg.public_base_url = RewriteConfiguredPublicBaseURL(cfg.public_base_url, cfg.listen);
  return cfg;
}

bool NeedsRestart(const backend::DesktopStatus& running, const backend::StartConfig& wanted) {
  if (!running.running) return false;
  const backend::StartConfig cfg = backend::NormalizeStartConfig(wanted);
  return base::TrimSpace(running.configured_listen) != cfg.listen ||
         config::NormalizePublicBaseURL(running.configured_public_base_url) != cfg.public_base_url ||
         base::TrimSpace(running.configured_pairing_slot) != cfg.pairing_slot ||
         base::TrimSpace(running.configured_widget_listen) != cfg.widget_listen;
}

std::string HealthEndpointFor(network::Mode mode, const backend::StartConfig& cfg) {
  if (mode == network::Mode::kLan) return health::LocalHealthEndpoint(base::TrimSpace(cfg.listen));
  const std::string base_url = base::TrimSpace(cfg.public_base_url);
  if (base_url.empty()) return "";
  return base::TrimRight(base_url, "/") + "/healthz";
}

}  // namespace larkspindle::localservice
