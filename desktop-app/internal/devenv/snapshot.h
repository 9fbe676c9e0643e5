#pragma once

#include <string>
#include <vector>

#include "desktop-app/internal/devenv/records.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/tunnel/status.h"
#include "internal/base/record.h"

namespace larkspindle::devenv {

inline constexpr const char* kDefaultDeviceName = "watch";
inline constexpr const char* kDefaultHostAlias = settings::kDeveloperHostAlias;
// Lines of the merged developer log a snapshot carries.
inline constexpr long kSnapshotLogLines = 120;
// The source of the developer tunnel's lines in the merged log.
inline constexpr const char* kTunnelLogSource = "tunnel";

// The page's developer form as it asks for the environment.
struct DeveloperEnvironmentRequest {
  bool enabled = false;
  std::string mode;  // not read: the environment is always a workspace
  std::string repo_path;
  std::string base_url;
  std::string device_name;
  std::string host_alias;
  bool managed_tunnel_enabled = false;

  bool operator==(const DeveloperEnvironmentRequest&) const = default;
};

// What every developer call answers with.
struct DeveloperEnvironmentSnapshot {
  std::vector<Repository> repositories;
  Status status;
  tunnel::Status tunnel;
  std::vector<LogLine> logs;  // environment and tunnel lines, oldest first
};

constexpr auto JsonFields(const DeveloperEnvironmentRequest*) {
  using R = DeveloperEnvironmentRequest;
  using base::Field;
  return base::Record<R>("main.DeveloperEnvironmentRequest", Field("enabled", &R::enabled), Field("mode", &R::mode),
                         Field("repoPath", &R::repo_path), Field("baseURL", &R::base_url),
                         Field("deviceName", &R::device_name), Field("hostAlias", &R::host_alias),
                         Field("managedTunnelEnabled", &R::managed_tunnel_enabled));
}

constexpr auto JsonFields(const DeveloperEnvironmentSnapshot*) {
  using R = DeveloperEnvironmentSnapshot;
  using base::Field;
  return base::Record<R>("main.DeveloperEnvironmentSnapshot", Field("repositories", &R::repositories, base::Empty::kNull),
                         Field("status", &R::status), Field("tunnel", &R::tunnel),
                         Field("logs", &R::logs, base::Empty::kNull));
}

// "http://<alias or kDefaultHostAlias>:<kDefaultPort>".
std::string DefaultDeveloperBaseURL(std::string_view host_alias = kDefaultHostAlias);

// The conversions between the page's request, the environment's
// configuration and status and the saved settings. repo_root stands in for a
// blank checkout.
Config DeveloperConfigFromRequest(const DeveloperEnvironmentRequest& req, const std::string& repo_root);
settings::DeveloperEnvironmentSettings DeveloperSettingsFromRequest(const DeveloperEnvironmentRequest& req, bool enabled,
                                                                    const std::string& repo_root);
DeveloperEnvironmentRequest DeveloperRequestFromSettings(const settings::DeveloperEnvironmentSettings& saved,
                                                         bool enabled, const std::string& repo_root);
DeveloperEnvironmentRequest DeveloperRequestFromStatus(bool enabled, const Status& status,
                                                       const std::string& repo_root);
// A snapshot request filled from the saved preference while that is enabled.
DeveloperEnvironmentRequest SnapshotRequestWithSavedPreferences(DeveloperEnvironmentRequest req,
                                                                const settings::DeveloperEnvironmentSettings& saved);

// The developer tunnel is to run: the environment is wanted with the tunnel,
// and it runs or was last healthy.
bool ShouldEnsureDeveloperTunnel(const Config& cfg, const Status& status);

// The environment's and the tunnel's lines merged by time (environment lines
// first among equal times), blank tunnel lines dropped, the newest limit kept.
std::vector<LogLine> CombineDeveloperLogs(std::vector<LogLine> env_lines, const std::vector<tunnel::LogLine>& tunnel_lines,
                                          long limit);

}  // namespace larkspindle::devenv
