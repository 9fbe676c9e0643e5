#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "desktop-app/internal/settings/platform.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::runtime {

// The platform tag under which per-platform entries are looked up.
inline constexpr std::string_view kPlatform = settings::kPlatformTag;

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
  int64_t size_bytes = 0;
};

struct ChannelManifestDesktop {
  std::string version;
  std::map<std::string, ChannelManifestDesktopTarget> platforms;
};

struct ChannelManifestWatch {
  std::string version_name;
  int64_t version_code = 0;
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
  int64_t schema_version = 0;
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
base::Result<ChannelManifest> DecodeChannelManifest(std::string_view body);

// ---- Runtime manifest ---------------------------------------------------

struct ResourceDescriptor {
  std::string version;
  std::string version_name;                 // left out when empty
  int64_t version_code = 0;                 // left out when 0
  std::string artifact;
  std::string url;
  std::string sha256;
  int64_t size_bytes = 0;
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
  int64_t schema_version = 0;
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

// ---- JSON forms ------------------------------------------------------------
//
// Keys in declaration order, the per-platform tables in ascending key order.
// The decode errors name the manifests' types without their package
// ("json: cannot unmarshal string into Go value of type ResourceDescriptor").

// A per-platform table: an object of records keyed by platform tag. It is
// read apart from the other members because its errors name the table's
// record, not the key path: "... Go struct field ManifestResources.cloudflared
// of type map[string]runtime.ResourceDescriptor" when it is not an object,
// "... Go value of type ResourceDescriptor" for an entry that is not one, and
// "... Go struct field ResourceDescriptor.version ..." inside an entry.
void ReadJsonMember(base::JsonObjectReader& reader, std::string_view key,
                    std::map<std::string, ResourceDescriptor>& out);
void ReadJsonMember(base::JsonObjectReader& reader, std::string_view key,
                    std::map<std::string, ChannelManifestDesktopTarget>& out);

constexpr auto JsonFields(const ChannelManifestSource*) {
  using R = ChannelManifestSource;
  using base::Field;
  return base::Record<R>("ChannelManifestSource", Field("repository", &R::repository), Field("branch", &R::branch),
                         Field("commit", &R::commit), Field("releaseTag", &R::release_tag),
                         Field("releaseUrl", &R::release_url));
}
constexpr auto JsonFields(const ChannelManifestRelease*) {
  using R = ChannelManifestRelease;
  using base::Field;
  return base::Record<R>("ChannelManifestRelease", Field("tag", &R::tag), Field("scope", &R::scope),
                         Field("summary", &R::summary), Field("releaseUrl", &R::release_url),
                         Field("manifestUrl", &R::manifest_url), Field("notesUrl", &R::notes_url));
}
constexpr auto JsonFields(const ChannelManifestDesktopTarget*) {
  using R = ChannelManifestDesktopTarget;
  using base::Field;
  return base::Record<R>("ChannelManifestDesktopTarget", Field("artifact", &R::artifact),
                         Field("downloadUrl", &R::download_url), Field("sha256", &R::sha256),
                         Field("sizeBytes", &R::size_bytes));
}
constexpr auto JsonFields(const ChannelManifestDesktop*) {
  using R = ChannelManifestDesktop;
  using base::Field;
  return base::Record<R>("ChannelManifestDesktop", Field("version", &R::version), Field("platforms", &R::platforms));
}
constexpr auto JsonFields(const ChannelManifestWatch*) {
  using R = ChannelManifestWatch;
  using base::Field;
  return base::Record<R>("ChannelManifestWatch", Field("versionName", &R::version_name),
                         Field("versionCode", &R::version_code), Field("artifact", &R::artifact),
                         Field("downloadUrl", &R::download_url), Field("sha256", &R::sha256),
                         Field("changelogUrl", &R::changelog_url));
}
constexpr auto JsonFields(const ChannelManifestRuntime*) {
  using R = ChannelManifestRuntime;
  using base::Field;
  return base::Record<R>("ChannelManifestRuntime", Field("manifestUrl", &R::manifest_url),
                         Field("manifestSha256", &R::manifest_sha256));
}
constexpr auto JsonFields(const ChannelManifest*) {
  using R = ChannelManifest;
  using base::Field;
  return base::Record<R>("ChannelManifest", Field("schemaVersion", &R::schema_version), Field("channel", &R::channel),
                         Field("revision", &R::revision), Field("updatedAt", &R::updated_at),
                         Field("source", &R::source), Field("release", &R::release), Field("desktop", &R::desktop),
                         Field("watch", &R::watch), Field("runtime", &R::runtime));
}
constexpr auto JsonFields(const ResourceDescriptor*) {
  using R = ResourceDescriptor;
  using base::Empty;
  using base::Field;
  return base::Record<R>("ResourceDescriptor", Field("version", &R::version),
                         Field("versionName", &R::version_name, Empty::kOmit),
                         Field("versionCode", &R::version_code, Empty::kOmit), Field("artifact", &R::artifact),
                         Field("url", &R::url), Field("sha256", &R::sha256), Field("sizeBytes", &R::size_bytes),
                         Field("archiveKind", &R::archive_kind, Empty::kOmit),
                         Field("binRelativePath", &R::bin_relative_path, Empty::kOmit),
                         Field("extraFiles", &R::extra_files, Empty::kOmit));
}
constexpr auto JsonFields(const ManifestResources*) {
  using R = ManifestResources;
  using base::Field;
  return base::Record<R>("ManifestResources", Field("watchApk", &R::watch_apk),
                         Field("platformTools", &R::platform_tools), Field("cloudflared", &R::cloudflared));
}
// current.json leaves sourceCommit out when it is empty.
constexpr auto JsonFields(const Manifest*) {
  using R = Manifest;
  using base::Empty;
  using base::Field;
  return base::Record<R>("Manifest", Field("schemaVersion", &R::schema_version), Field("channel", &R::channel),
                         Field("generatedAt", &R::generated_at), Field("releaseSlug", &R::release_slug),
                         Field("desktopMinVersion", &R::desktop_min_version),
                         Field("sourceCommit", &R::source_commit, Empty::kOmit), Field("resources", &R::resources),
                         Field("notes", &R::notes));
}

base::Result<Manifest> DecodeManifest(std::string_view body);
// The form written to current.json: two-space indentation, no trailing
// newline.
std::string EncodeManifest(const Manifest& m);

// The test of one descriptor; kind names it in the messages.
base::Error ValidateResource(std::string_view kind, const ResourceDescriptor& d);

// True when name can be used as a file name inside one directory: not empty,
// not "." or "..", without "/", "\" or NUL.
bool IsPlainFileName(std::string_view name);

// Reads manifests/current.json under the runtime directory, decodes and
// validates it (no digest test). A missing file gives the read error as is.
base::Result<Manifest> LoadCachedManifest();
// The path of current.json under the runtime directory.
base::Result<std::string> CurrentManifestPath();

}  // namespace larkspindle::runtime
