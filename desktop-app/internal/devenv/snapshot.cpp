/*
 * Converts between the page's developer request, the environment Config, the saved settings and a
 * reported Status. Each conversion fills a blank field with the first non-blank fallback, so a
 * result never carries a blank mode, device name or alias. repo_root stands in for a blank
 * checkout. The file also decides whether the developer tunnel should be running, and merges the
 * environment's and the tunnel's log lines into one time-ordered list cut to a limit.
 */
#include "desktop-app/internal/devenv/snapshot.h"

#include <algorithm>

#include "desktop-app/internal/devenv/workspace.h"
#include "internal/base/hostport.h"
#include "internal/base/text.h"

namespace larkspindle::devenv {

using base::FirstNonBlank;

std::string DefaultDeveloperBaseURL(std::string_view host_alias) {
  return "http://" + base::JoinHostPort(host_alias, kDefaultPort);
}

// mode is always set to the workspace mode, whatever req.mode says: a test request with "external"
// yields "workspace". The tests show FirstNonBlank returning a trimmed value, so " /src/app "
// becomes "/src/app".
Config DeveloperConfigFromRequest(const DeveloperEnvironmentRequest& req, const std::string& repo_root) {
  Config c;
  c.enabled = req.enabled;
  c.mode = kWorkspaceMode;
  c.repo_path = FirstNonBlank({req.repo_path, repo_root});
  c.base_url = base::TrimRight(base::TrimSpace(req.base_url), "/");
  if (c.base_url.empty()) c.base_url = DefaultDeveloperBaseURL(FirstNonBlank({req.host_alias, kDefaultHostAlias}));
  c.device_name = FirstNonBlank({req.device_name, kDefaultDeviceName});
  c.managed_tunnel_enabled = req.managed_tunnel_enabled;
  c.host_alias = FirstNonBlank({req.host_alias, kDefaultHostAlias});
  return c;
}

settings::DeveloperEnvironmentSettings DeveloperSettingsFromRequest(const DeveloperEnvironmentRequest& req, bool enabled,
                                                                    const std::string& repo_root) {
  // Going through the Config first gives the settings the same trimming, slash removal and default
  // URL. The enabled argument, not req.enabled, decides the saved flag: the test passes a request
  // with enabled set and gets settings with enabled false.
  const Config c = DeveloperConfigFromRequest(req, repo_root);
  settings::DeveloperEnvironmentSettings s;
  s.enabled = enabled;
  s.mode = FirstNonBlank({c.mode, kWorkspaceMode});
  s.repo_path = FirstNonBlank({c.repo_path, repo_root});
  s.base_url = FirstNonBlank({c.base_url, DefaultDeveloperBaseURL()});
  s.device_name = FirstNonBlank({c.device_name, kDefaultDeviceName});
  s.host_alias = FirstNonBlank({c.host_alias, kDefaultHostAlias});
  s.managed_tunnel_enabled = c.managed_tunnel_enabled;
  return s;
}

DeveloperEnvironmentRequest DeveloperRequestFromSettings(const settings::DeveloperEnvironmentSettings& saved,
                                                         bool enabled, const std::string& repo_root) {
  DeveloperEnvironmentRequest r;
  r.enabled = enabled;
  // Each blank saved field takes its default, so empty settings become a complete request, with
  // repo_root as the checkout.
  r.mode = FirstNonBlank({saved.mode, kWorkspaceMode});
  r.repo_path = FirstNonBlank({saved.repo_path, repo_root});
  r.base_url = FirstNonBlank({saved.base_url, DefaultDeveloperBaseURL()});
  r.device_name = FirstNonBlank({saved.device_name, kDefaultDeviceName});
  r.host_alias = FirstNonBlank({saved.host_alias, kDefaultHostAlias});
  r.managed_tunnel_enabled = saved.managed_tunnel_enabled;
  return r;
}

DeveloperEnvironmentRequest DeveloperRequestFromStatus(bool enabled, const Status& status,
                                                       const std::string& repo_root) {
  DeveloperEnvironmentRequest r;
  r.enabled = enabled;
  // The Status's nested config wins, then its top-level values, then defaults. base_url has no
  // default here, so it stays empty when both status fields are blank.
  r.mode = FirstNonBlank({status.config.mode, status.mode, kWorkspaceMode});
  r.repo_path = FirstNonBlank({status.config.repo_path, status.resolved_repo_path, repo_root});
  r.base_url = FirstNonBlank({status.config.base_url, status.base_url});
  r.device_name = FirstNonBlank({status.config.device_name, kDefaultDeviceName});
  r.host_alias = FirstNonBlank({status.config.host_alias, status.host_alias, kDefaultHostAlias});
  // Either flag enables the tunnel, so a status that reports the tunnel as on keeps it on in the
  // rebuilt request.
  r.managed_tunnel_enabled = status.config.managed_tunnel_enabled || status.managed_tunnel_enabled;
  return r;
}

DeveloperEnvironmentRequest SnapshotRequestWithSavedPreferences(DeveloperEnvironmentRequest req,
                                                                const settings::DeveloperEnvironmentSettings& saved) {
  // While the saved preference is off, the request is returned untouched, even its blank fields.
  if (!saved.enabled) return req;
  req.enabled = true;
  auto fill = [](std::string& field, const std::string& value) {
    // IsBlank counts whitespace as blank, so " " is replaced: the test's repo_path " " becomes
    // "/src/app". Fields the request set, such as device_name "mine", stay.
    if (base::IsBlank(field)) field = value;
  };
  fill(req.mode, saved.mode);
  fill(req.repo_path, saved.repo_path);
  fill(req.base_url, saved.base_url);
  fill(req.device_name, saved.device_name);
  fill(req.host_alias, saved.host_alias);
  // The saved flag can only turn the tunnel on, never off.
  if (saved.managed_tunnel_enabled) req.managed_tunnel_enabled = true;
  return req;
}

bool ShouldEnsureDeveloperTunnel(const Config& cfg, const Status& status) {
  // mode is compared case-insensitively, so "Workspace" qualifies. A Status with a probe present
  // but not ok, and not running, does not.
  return cfg.enabled && cfg.managed_tunnel_enabled && base::EqualFold(cfg.mode, kWorkspaceMode) &&
         (status.running || (status.last_health && status.last_health->ok));
}

std::vector<LogLine> CombineDeveloperLogs(std::vector<LogLine> lines, const std::vector<tunnel::LogLine>& tunnel_lines,
                                          long limit) {
  for (const auto& t : tunnel_lines) {
    // Tunnel messages are trimmed before being stored, and lines left empty are skipped: a message
    // of spaces never enters the merged log.
    std::string message = base::TrimSpace(t.message);
    if (!message.empty()) lines.push_back(LogLine{t.at, std::move(message), kTunnelLogSource});
  }
  // Comparison is by the at string, so ordering is lexical and needs both sources to use the same
  // timestamp format. Because the sort is stable and tunnel lines are appended after the
  // environment lines, an environment line stays ahead of a tunnel line with the same time.
  std::stable_sort(lines.begin(), lines.end(), [](const LogLine& a, const LogLine& b) { return a.at < b.at; });
  // Erasing from the front keeps the newest lines. A limit of zero or less keeps everything.
  // Example: 160 merged lines with limit 120 drop the oldest 40.
  if (limit > 0 && lines.size() > static_cast<std::size_t>(limit)) lines.erase(lines.begin(), lines.end() - limit);
  return lines;
}

}  // namespace larkspindle::devenv
