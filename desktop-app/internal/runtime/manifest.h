#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace larkspindle::runtime {

// The platform tag under which per-platform entries are looked up.
inline constexpr std::string_view kPlatform = "darwin-arm64";

// Resource kinds of the runtime manifest.
inline constexpr std::string_view kKindWatchApk = "watchApk";
inline constexpr std::string_view kKindPlatformTools = "platformTools";
inline constexpr std::string_view kKindCloudflared = "cloudflared";

// ---- Release-channel manifest -------------------------------------------

struct ChannelManifestSource {
  std::string repository;
  std::string branch;
  std::string commit;
  std::string release_tag;
  std::string release_url;
};

struct ChannelManifestRelease {
  std::string tag;
  std::vector<std::string> scope;
  std::string summary;
  std::string release_url;
  std::string manifest_url;
  std::string notes_url;
};

struct ChannelManifestDesktopTarget {
  std::string artifact;
  std::string download_url;
  std::string sha256;
  int64_t sizeBytes = 0;
};

struct ChannelManifestDesktop {
  std::string version;
  std::map<std::string, ChannelManifestDesktopTarget> platforms;
};

struct ChannelManifestWatch {
  std::string version_name;
  int64_t versionCode = 0;
  std::string artifact;
  std::string download_url;
  std::string sha256;
  std::string changelog_url;
};

struct ChannelManifestRuntime {
  std::string manifest_url;
  std::string manifest_sha256;
};

struct ChannelManifest {
  int64_t schemaVersion = 0;
  std::string channel;
  int64_t revision = 0;
  std::string updated_at;
  ChannelManifestSource source;
  ChannelManifestRelease release;
  ChannelManifestDesktop desktop;
  ChannelManifestWatch watch;
  ChannelManifestRuntime runtime;

  // First failure in order: schemaVersion, channel, runtime.manifest_url,
  // runtime.manifest_sha256; then each desktop platform's artifact, which
  // must be empty or a plain file name.
  base::Error Validate() const;
};

// Decodes the JSON document (Go rules: keys matched case-insensitively,
// unknown keys ignored, a wrong type is an error). No validation.
base::Result<ChannelManifest> decodeChannelManifest(std::string_view body);

// ---- Runtime manifest ---------------------------------------------------

struct ResourceDescriptor {
  std::string version;
  std::string version_name;                 // left out when empty
  int64_t versionCode = 0;                 // left out when 0
  std::string artifact;
  std::string url;
  std::string sha256;
  int64_t sizeBytes = 0;
  std::string archive_kind;                 // "zip" or "tgz"; left out when empty
  std::string bin_relative_path;             // left out when empty
  std::vector<std::string> extra_files;     // left out when empty

  bool operator==(const ResourceDescriptor&) const = default;
};

struct ManifestResources {
  ResourceDescriptor watch_apk;
  std::map<std::string, ResourceDescriptor> platform_tools;  // by platform tag
  std::map<std::string, ResourceDescriptor> cloudflared;    // by platform tag

  bool operator==(const ManifestResources&) const = default;
};

struct Manifest {
  int64_t schemaVersion = 0;
  std::string channel;
  std::string generated_at;
  std::string release_slug;
  std::string desktop_min_version;
  std::string source_commit;  // left out when empty
  ManifestResources resources;
  std::string notes;

  // First failure in order: schemaVersion, channel, generatedAt,
  // releaseSlug, the watch package, each platform-tools entry, each
  // cloudflared entry.
  base::Error Validate() const;
  // The descriptor of kind for platform (the watch package ignores it).
  base::Result<ResourceDescriptor> Resource(std::string_view kind, std::string_view platform) const;

  bool operator==(const Manifest&) const = default;
};

base::Result<Manifest> decodeManifest(std::string_view body);
// The form written to current.json: keys in declaration order, per-platform
// tables in ascending key order, the optional keys left out when empty.
base::Json manifestToJson(const Manifest& m);
// Two-space indentation, no trailing newline.
std::string encodeManifest(const Manifest& m);

// The test of one descriptor; kind names it in the messages.
base::Error validateResource(std::string_view kind, const ResourceDescriptor& d);

// True when name can be used as a file name inside one directory: not empty,
// not "." or "..", without "/", "\" or NUL.
bool isPlainFileName(std::string_view name);

// Reads manifests/current.json under the runtime directory, decodes and
// validates it (no digest test). A missing file gives the read error as is.
base::Result<Manifest> LoadCachedManifest();
// The path of current.json under the runtime directory.
base::Result<std::string> currentManifestPath();

}  // namespace larkspindle::runtime
