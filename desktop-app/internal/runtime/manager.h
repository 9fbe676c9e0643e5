#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/settings/roots.h"
#include "desktop-app/internal/runtime/manifest.h"
#include "desktop-app/internal/runtime/progress.h"
#include "desktop-app/internal/runtime/self_update.h"
#include "desktop-app/internal/runtime/update_check.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/timeutil.h"

namespace larkspindle::runtime {

// Environment variable that overrides the release-channel manifest address.
inline constexpr const char* kChannelManifestURLEnv = "LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL";
// The maker's release channel, used when nothing overrides it.
inline constexpr const char* kDefaultChannelManifestURL = "https://releases.larkspindle.app/channels/beta.json";
// Largest manifest or changelog document read; longer bodies are cut. The
// cached copy of the runtime manifest is read up to the same size.
inline constexpr std::size_t kMaxDocumentBytes = 2 * 1024 * 1024;
// Largest small local file read: a resource's state record (a dozen fields
// copied from the manifest's descriptor, usually well under 1 KiB) or a
// shipped file naming the manifest address.
inline constexpr std::size_t kMaxLocalRecordBytes = 1024 * 1024;

// The channel manifest address: the environment variable (trimmed) when not
// blank; else, for each shipped resource root of app_root in order,
// runtime/channel-manifest-url.txt then runtime/manifest-url.txt, the first
// whose trimmed content is not empty; else the default.
std::string ResolveChannelManifestURL(const std::string& app_root);

struct ManagerOptions {
  // Limit of each HTTP exchange, reading the body included.
  std::chrono::milliseconds http_timeout = std::chrono::seconds(90);
  // Extra trusted CA certificates (tests with a TLS fixture).
  std::string extra_ca_file;
  // The clock behind every age and time stamp; the system clock when null.
  std::shared_ptr<base::Clock> clock;
  // Age after which the runtime manifest in memory is fetched again.
  std::chrono::nanoseconds fetch_ttl = std::chrono::minutes(15);
  // When set, used instead of ResolveChannelManifestURL.
  std::optional<std::string> channel_manifest_url;
  // Limit of one background preparation run.
  std::chrono::milliseconds run_timeout = std::chrono::minutes(2);
  // Called with every progress record right after it is stored (outside the
  // manager's locks). For observers such as tests; may be empty.
  std::function<void(const ResourceProgress&)> progress_observer;
  // The running program's executable, which a self-update replaces; empty:
  // the path the kernel reports (/proc/self/exe).
  std::string executable_path;
  // The arguments the program is started with again after a self-update;
  // unset: this process's own (/proc/self/cmdline) when executable_path is
  // empty, else none.
  std::optional<std::vector<std::string>> launch_args;
  // Whether the system's package manager owns a file; empty: dpkg is asked
  // (selfupdate::PackageManagerOwns).
  std::function<bool(const std::string& path)> package_owner;
};

// Progress records of a running download are stored at most this often,
// plus one when the count reaches the total and one at the end.
inline constexpr std::chrono::milliseconds kProgressInterval{150};
// The file name of the installed watch package, and its state file.
inline constexpr const char* kWatchApkFileName = "larkspindle-watch-release.apk";
inline constexpr const char* kWatchApkStateName = "metadata.json";
// The state file inside an archive resource's installation directory.
inline constexpr const char* kArchiveStateName = ".resource.json";

// Average speed in bytes per second since start, truncated; 0 when no time
// has passed.
int64_t DownloadSpeed(int64_t bytes, std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point now);
// True when the state file at path can be read and its kind, platform,
// artifact, sha256, url, version, versionName, versionCode and
// binRelativePath all equal kind, platform and d's values exactly.
bool StateMatches(const std::string& path, std::string_view kind, std::string_view platform,
                  const ResourceDescriptor& d);
// Writes the state file (two-space indentation, 0644) with t in UTC.
base::Error WriteResourceState(const std::string& path, std::string_view kind, std::string_view platform,
                               const ResourceDescriptor& d, base::SystemTime t);
// True when binRelativePath and every extraFiles item (trimmed, blank ones
// skipped, the archive's top directory removed) exist below dir and are not
// directories. An item that climbs out of dir counts as missing.
bool ResourceFilesReady(const std::string& dir, const ResourceDescriptor& d);

// Manager owns the runtime resources of the program: the release channel
// (the channel manifest, the runtime manifest it points to and the
// runtime-manifest cache: a copy in memory plus manifests/current.json under
// the runtime directory), the preparation of the resources it names
// (platform tools, the watch package, cloudflared) with a progress record per
// resource, and the update check.
//
// Locks: mu_ guards manifest_ and last_fetched_at_; ensure_mu_ is held for the
// whole of one preparation run; progress_mu_ guards progress_; async_mu_ guards
// ensure_running_. mu_ and progress_mu_ are taken briefly and never together,
// and none of them is held across the network except ensure_mu_, which
// only serialises runs.
//
// Background runs hold the manager by shared_ptr: create it with NewManager.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Trims desktop_version and resolves the channel manifest address once.
  Manager(std::string app_root, std::string_view desktop_version, ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& app_root() const { return app_root_; }
  const std::string& desktop_version() const { return desktop_version_; }
  const std::string& channel_manifest_url() const { return channel_manifest_url_; }
  const std::string& platform() const { return platform_; }
  const base::HttpClient& http_client() const { return http_; }
  const std::shared_ptr<base::Clock>& clock() const { return clock_; }

  // GET url (no added headers), status 200 only, body cut at
  // kMaxDocumentBytes. label names the document in the error texts.
  base::Result<std::string> FetchJSON(const base::ContextPtr& ctx, const std::string& url,
                                      std::string_view label) const;
  // The channel manifest, fetched anew and validated; never cached.
  base::Result<ChannelManifest> FetchChannelManifest(const base::ContextPtr& ctx) const;
  // The runtime manifest at url; its bytes must hash to expected_sha256
  // (letter case ignored) before they are parsed and validated.
  base::Result<Manifest> FetchRuntimeManifest(const base::ContextPtr& ctx, const std::string& url,
                                              std::string_view expected_sha256) const;
  // The channel manifest, then the runtime manifest it points to.
  base::Result<Manifest> FetchManifest(const base::ContextPtr& ctx) const;

  // The runtime manifest through the cache: fetched when there is no copy in
  // memory or the copy is fetch_ttl old; on a failed fetch the copy in memory
  // or current.json serves instead. A fetched manifest is written to
  // current.json before it is used; a failed write fails the call.
  base::Result<Manifest> CurrentManifest(const base::ContextPtr& ctx);
  // manifests/current.json under the runtime directory, 0644, two-space
  // indentation, no trailing newline.
  base::Error WriteCurrentManifest(const Manifest& m) const;

  // ---- Resource preparation --------------------------------------------

  // Starts a background run for platform tools, the watch package and
  // cloudflared, in this order. Dropped (not queued) while another
  // background run is active.
  void StartEnsureAll();
  // Starts a background run for platform tools and the watch package; dropped
  // like StartEnsureAll.
  void StartEnsureInstaller();
  // Prepares cloudflared within ctx. Waits for a run under way first.
  base::Error EnsureTunnel(const base::ContextPtr& ctx);
  // A copy of the progress records.
  runtime::Status Status() const;
  // The runtime directory, recomputed at every call.
  base::Result<std::string> RuntimeRoot() const;
  // True from the acceptance of a background request until its run ended.
  bool EnsureRunning() const;

  // One preparation run: the manifest through the cache, the minimum desktop
  // version, then each kind in order; the first error ends the run. Errors of
  // the manifest and the version test leave every record as it was.
  base::Error Ensure(const base::ContextPtr& ctx, const std::vector<std::string>& kinds);

  // ---- Update check ----------------------------------------------------

  // Compares this program's and the given watch version with the channel's
  // latest releases; the channel manifest is always fetched anew. Only a
  // failed channel manifest fails the check; the release notes are best
  // effort.
  base::Result<UpdateCheckResult> CheckForUpdates(const base::ContextPtr& ctx, std::string_view watch_version) const;
  // The desktop notes of the changelog at url: one entry's desktop notes, or
  // those of a feed's entries that concern the desktop, in feed order.
  base::Result<std::vector<ChangelogNoteItem>> FetchDesktopReleaseNotes(const base::ContextPtr& ctx,
                                                                        const std::string& url) const;

  // ---- Desktop self-update ----------------------------------------------

  // Downloads and verifies the channel's desktop tar.gz, unpacks it beside
  // the running program's install tree, copies the updater out of the tree
  // and starts it detached with the new and the current tree; status.json
  // follows each stage. progress (may be empty)
  // is called on this task. One preparation at a time: a second one while
  // one runs fails at once with kDesktopUpdateBusyMessage.
  base::Result<DesktopUpdateInstallResult> PrepareDesktopUpdate(const base::ContextPtr& ctx,
                                                                 const DesktopUpdateProgressFunc& progress);
  // status.json as the UI reads it; the empty record when it is unreadable.
  DesktopUpdateStatus GetDesktopUpdateStatus() const;
  // <runtime>/self-update, else larkspindle-self-update in $TMPDIR (or /tmp).
  std::string DesktopUpdateRoot() const;
  std::string DesktopUpdateStatusPath() const;

 private:
  void StartEnsure(std::vector<std::string> kinds);
  base::Error EnsureResource(const base::ContextPtr& ctx, const Manifest& m, const std::string& kind);
  base::Error EnsureWatchAPK(const base::ContextPtr& ctx, const ResourceDescriptor& d);
  base::Error EnsureArchiveResource(const base::ContextPtr& ctx, const std::string& kind, const ResourceDescriptor& d,
                                    const std::string& rel_dir);
  base::Result<std::string> EnsureDownload(const base::ContextPtr& ctx, const std::string& kind,
                                           const ResourceDescriptor& d);
  void SetResourceProgress(const std::string& kind, const ResourceDescriptor& d, std::string_view phase,
                           int64_t downloaded, int64_t total, int64_t speed, bool ready, std::string message);
  void SetResourceError(const std::string& kind, const ResourceDescriptor& d, const base::Error& err);
  void SetResourceReady(const std::string& kind, const ResourceDescriptor& d, std::string message);

  struct DesktopUpdateTarget;
  base::Result<std::string> DownloadDesktopArchive(const base::ContextPtr& ctx, const DesktopUpdateTarget& t,
                                                   const DesktopUpdateProgressFunc& progress) const;
  // Unpacks the archive (of stated_size bytes, as the channel names it)
  // beside the install tree and finds the new tree in it.
  base::Result<std::string> StageDesktopUpdate(const std::string& archive_path, const std::string& tree,
                                               const std::string& stamp, int64_t stated_size) const;
  base::Result<std::string> PrepareUpdaterHelper(const std::string& stamp) const;
  base::Result<settings::FoundFile> ResolveUpdaterHelper() const;
  base::Result<std::string> CurrentDesktopInstallPaths() const;
  base::Error StartUpdaterHelper(const std::string& helper, const std::string& source, const std::string& tree,
                                 const DesktopUpdateTarget& t) const;
  std::string ExecutablePath() const;
  std::vector<std::string> LaunchArgs() const;
  // Why the running program may not replace its own files ("" when it may):
  // a package manager owns it, or its install tree is not writable by us.
  std::string WhyNotSelfReplaceable(const std::string& new_version) const;


  const std::string app_root_;
  const std::string desktop_version_;
  const std::string channel_manifest_url_;
  const std::string platform_;
  const base::HttpClient http_;
  const std::shared_ptr<base::Clock> clock_;
  const std::chrono::nanoseconds fetch_ttl_;

  const std::chrono::milliseconds run_timeout_;
  const std::function<void(const ResourceProgress&)> progress_observer_;

  std::mutex mu_;
  std::optional<Manifest> manifest_;
  // The monotonic reading of the last fetch: the wall clock may be set back.
  std::optional<std::chrono::steady_clock::time_point> last_fetched_at_;

  std::mutex ensure_mu_;
  mutable std::mutex progress_mu_;
  std::map<std::string, ResourceProgress> progress_;
  mutable std::mutex async_mu_;
  bool ensure_running_ = false;

  const std::string executable_path_;
  const std::optional<std::vector<std::string>> launch_args_;
  const std::function<bool(const std::string& path)> package_owner_;
  std::atomic<bool> desktop_update_running_{false};
};

// The one manager of the program: application root and version as the shell
// knows them, system clock, 90 s per HTTP exchange, 2 minutes per background
// run, no progress records yet.
std::shared_ptr<Manager> NewManager(const std::string& app_root, std::string_view desktop_version,
                                    ManagerOptions options = {});

}  // namespace larkspindle::runtime
