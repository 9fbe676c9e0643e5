#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-app/internal/runtime/manifest.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/timeutil.h"

namespace larkspindle::runtime {

// Environment variable that overrides the release-channel manifest address.
inline constexpr const char* kChannelManifestURLEnv = "LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL";
// The maker's release channel, used when nothing overrides it.
inline constexpr const char* kDefaultChannelManifestURL = "https://releases.larkspindle.app/channels/beta.json";
// Largest manifest or changelog document read; longer bodies are cut.
inline constexpr std::size_t kMaxDocumentBytes = 2 * 1024 * 1024;

// The channel manifest address: the environment variable (trimmed) when not
// blank; else, for each shipped resource root of appRoot in order,
// runtime/channel-manifest-url.txt then runtime/manifest-url.txt, the first
// whose trimmed content is not empty; else the default.
std::string resolveChannelManifestURL(const std::string& appRoot);

struct ManagerOptions {
  // Limit of each HTTP exchange, reading the body included.
  std::chrono::milliseconds httpTimeout = std::chrono::seconds(90);
  // Extra trusted CA certificates (tests with a TLS fixture).
  std::string extraCAFile;
  // The clock behind every age and time stamp; the system clock when null.
  std::shared_ptr<base::Clock> clock;
  // Age after which the runtime manifest in memory is fetched again.
  std::chrono::nanoseconds fetchTTL = std::chrono::minutes(15);
  // When set, used instead of resolveChannelManifestURL.
  std::optional<std::string> channelManifestURL;
};

// Manager owns the runtime resources of the program. This part holds the
// release channel: the channel manifest, the runtime manifest it points to
// and the runtime-manifest cache (a copy in memory plus
// manifests/current.json under the runtime directory).
//
// mu_ guards only manifest_ and lastFetchedAt_ and is never held across the
// network or the disk.
class Manager {
 public:
  // Trims desktopVersion and resolves the channel manifest address once.
  Manager(std::string appRoot, std::string_view desktopVersion, ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& appRoot() const { return appRoot_; }
  const std::string& desktopVersion() const { return desktopVersion_; }
  const std::string& channelManifestURL() const { return channelManifestURL_; }
  const std::string& platform() const { return platform_; }
  const base::HttpClient& httpClient() const { return http_; }
  const std::shared_ptr<base::Clock>& clock() const { return clock_; }

  // GET url (no added headers), status 200 only, body cut at
  // kMaxDocumentBytes. label names the document in the error texts.
  base::Result<std::string> fetchJSON(const base::ContextPtr& ctx, const std::string& url,
                                      std::string_view label) const;
  // The channel manifest, fetched anew and validated; never cached.
  base::Result<ChannelManifest> fetchChannelManifest(const base::ContextPtr& ctx) const;
  // The runtime manifest at url; its bytes must hash to expectedSHA256
  // (letter case ignored) before they are parsed and validated.
  base::Result<Manifest> fetchRuntimeManifest(const base::ContextPtr& ctx, const std::string& url,
                                              std::string_view expectedSHA256) const;
  // The channel manifest, then the runtime manifest it points to.
  base::Result<Manifest> fetchManifest(const base::ContextPtr& ctx) const;

  // The runtime manifest through the cache: fetched when there is no copy in
  // memory or the copy is fetchTTL old; on a failed fetch the copy in memory
  // or current.json serves instead. A fetched manifest is written to
  // current.json before it is used; a failed write fails the call.
  base::Result<Manifest> currentManifest(const base::ContextPtr& ctx);
  // manifests/current.json under the runtime directory, 0644, two-space
  // indentation, no trailing newline.
  base::Error writeCurrentManifest(const Manifest& m) const;

 private:
  const std::string appRoot_;
  const std::string desktopVersion_;
  const std::string channelManifestURL_;
  const std::string platform_;
  const base::HttpClient http_;
  const std::shared_ptr<base::Clock> clock_;
  const std::chrono::nanoseconds fetchTTL_;

  std::mutex mu_;
  std::optional<Manifest> manifest_;
  std::optional<base::SystemTime> lastFetchedAt_;
};

// The one manager of the program: application root and version as the shell
// knows them, system clock, 90 s per HTTP exchange.
std::shared_ptr<Manager> NewManager(const std::string& appRoot, std::string_view desktopVersion,
                                    ManagerOptions options = {});

}  // namespace larkspindle::runtime
