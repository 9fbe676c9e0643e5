/*
 * Declares the plain records exchanged between the desktop shell, the developer environment
 * manager and the page. Each record has defaulted equality, which the tests compare against. Each
 * also has a JsonFields description that base::Record uses to read and write it with camelCase
 * keys. Fields marked Empty::kOmit are left out of the JSON when empty (the LogLine test shows an
 * empty source dropped), and the other fields are always written. Status carries both the resolved
 * values and a nested copy of the Config it was built from, plus the optional last Health probe.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/record.h"

namespace larkspindle::devenv {

// The developer configuration the shell hands the manager on every call.
struct Config {
  bool enabled = false;
  std::string mode;       // "workspace", the only mode; empty means "workspace"
  std::string repo_path;  // the chosen source checkout
  std::string base_url;   // how the watch reaches the developer copy
  std::string device_name;
  bool managed_tunnel_enabled = false;
  std::string host_alias;

  // Defaulted member-wise equality, so every field, including the strings, must match.
  bool operator==(const Config&) const = default;
};

// One probe of the developer copy's /healthz.
struct Health {
  // ShouldEnsureDeveloperTunnel treats an ok probe like a running environment when deciding
  // whether the tunnel should run.
  bool ok = false;
  std::string message;
  std::string endpoint;
  std::string listen;
  std::string public_base_url;
  std::string checked_at;

  bool operator==(const Health&) const = default;
};

struct LogLine {
  std::string at;
  std::string message;
  // "tunnel" for a line of the developer tunnel merged in; left out for the
  // environment's own lines.
  std::string source;

  bool operator==(const LogLine&) const = default;
};

// A candidate source checkout.
struct Repository {
  std::string path;
  std::string label;
  bool auto_detected = false;
  bool valid = false;
  std::string message;

  bool operator==(const Repository&) const = default;
};

// Everything the manager reports about the developer copy.
struct Status {
  bool enabled = false;
  std::string mode;
  std::string repo_path;
  // The checkout after resolution. DeveloperRequestFromStatus falls back to this when
  // config.repo_path is blank.
  std::string resolved_repo_path;
  std::string resolved_script_path;
  std::string resolved_env_file_path;
  std::string listen;
  std::string base_url;
  std::string host_alias;
  // Either running, or a last_health with ok set, is enough for ShouldEnsureDeveloperTunnel to
  // want the tunnel.
  bool running = false;
  bool managed_by_desktop = false;
  bool externally_managed = false;
  // DeveloperRequestFromStatus ORs this with config.managed_tunnel_enabled, so either flag turns
  // the tunnel on in the rebuilt request.
  bool managed_tunnel_enabled = false;
  std::string state;
  std::string message;
  std::string started_at;
  // Written to the JSON even at zero, unlike the string fields around it, which are omitted when
  // empty.
  int64_t recent_log_count = 0;
  std::string log_file_label;
  std::string start_command;
  bool env_file_present = false;
  // Empty when no probe is recorded. ShouldEnsureDeveloperTunnel reads ok only after checking that
  // a value is present.
  std::optional<Health> last_health;
  std::string last_error;
  std::string last_checked_at;
  // The configuration this status answers. When rebuilding a request, its non-blank fields win
  // over the top-level mode, base_url and host_alias.
  Config config;

  bool operator==(const Status&) const = default;
};

constexpr auto JsonFields(const Config*) {
  using R = Config;
  using base::Empty;
  using base::Field;
  // enabled, mode and managedTunnelEnabled are always written, so the page sees false or "" rather
  // than a missing key. The path, URL, device name and alias appear only when set.
  return base::Record<R>("devenv.Config", Field("enabled", &R::enabled), Field("mode", &R::mode),
                         Field("repoPath", &R::repo_path, Empty::kOmit), Field("baseUrl", &R::base_url, Empty::kOmit),
                         Field("deviceName", &R::device_name, Empty::kOmit),
                         Field("managedTunnelEnabled", &R::managed_tunnel_enabled),
                         Field("hostAlias", &R::host_alias, Empty::kOmit));
}

constexpr auto JsonFields(const Health*) {
  using R = Health;
  using base::Empty;
  using base::Field;
  // ok and message are always present, so a failed probe still reports its message key even when
  // it is empty.
  return base::Record<R>("devenv.Health", Field("ok", &R::ok), Field("message", &R::message),
                         Field("endpoint", &R::endpoint, Empty::kOmit), Field("listen", &R::listen, Empty::kOmit),
                         Field("publicBaseUrl", &R::public_base_url, Empty::kOmit),
                         Field("checkedAt", &R::checked_at, Empty::kOmit));
}

constexpr auto JsonFields(const LogLine*) {
  using R = LogLine;
  // source is omitted when empty, so environment lines encode as {"at","message"} and only tunnel
  // lines add "source".
  return base::Record<R>("devenv.LogLine", base::Field("at", &R::at), base::Field("message", &R::message),
                         base::Field("source", &R::source, base::Empty::kOmit));
}

constexpr auto JsonFields(const Repository*) {
  using R = Repository;
  using base::Field;
  // valid and autoDetected are always written. message is dropped when empty.
  return base::Record<R>("devenv.Repository", Field("path", &R::path), Field("label", &R::label),
                         Field("autoDetected", &R::auto_detected), Field("valid", &R::valid),
                         Field("message", &R::message, base::Empty::kOmit));
}

constexpr auto JsonFields(const Status*) {
  using R = Status;
  using base::Empty;
  using base::Field;
  // Keys are camelCase with "baseUrl". The page's DeveloperEnvironmentRequest uses "baseURL"
  // instead, so the two records do not share that key. config is always written, so the page
  // receives the settings alongside the resolved values.
  return base::Record<R>(
      "devenv.Status", Field("enabled", &R::enabled), Field("mode", &R::mode),
      Field("repoPath", &R::repo_path, Empty::kOmit), Field("resolvedRepoPath", &R::resolved_repo_path, Empty::kOmit),
      Field("resolvedScriptPath", &R::resolved_script_path, Empty::kOmit),
      Field("resolvedEnvFilePath", &R::resolved_env_file_path, Empty::kOmit), Field("listen", &R::listen, Empty::kOmit),
      Field("baseUrl", &R::base_url, Empty::kOmit), Field("hostAlias", &R::host_alias, Empty::kOmit),
      Field("running", &R::running), Field("managedByDesktop", &R::managed_by_desktop),
      Field("externallyManaged", &R::externally_managed), Field("managedTunnelEnabled", &R::managed_tunnel_enabled),
      Field("state", &R::state), Field("message", &R::message), Field("startedAt", &R::started_at, Empty::kOmit),
      Field("recentLogCount", &R::recent_log_count), Field("logFileLabel", &R::log_file_label, Empty::kOmit),
      Field("startCommand", &R::start_command, Empty::kOmit), Field("envFilePresent", &R::env_file_present),
      Field("lastHealth", &R::last_health, Empty::kOmit), Field("lastError", &R::last_error, Empty::kOmit),
      Field("lastCheckedAt", &R::last_checked_at, Empty::kOmit), Field("config", &R::config));
}

}  // namespace larkspindle::devenv
