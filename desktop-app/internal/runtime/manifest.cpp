#include "desktop-app/internal/runtime/manifest.h"

#include <fmt/format.h>

#include "desktop-app/internal/settings/settings.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::runtime {

namespace {

using base::Error;
using base::Json;
using base::JsonObjectReader;

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Go's %q for the short names shown in messages.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Decodes an object of objects (a per-platform table) into out; read fills
// one value from its reader.
template <typename T, typename ReadFn>
void readTable(JsonObjectReader& r, std::string_view key, std::string_view valueType, std::map<std::string, T>& out,
               ReadFn read) {
  if (r.err()) return;
  const Json* raw = r.Raw(key);
  if (raw == nullptr || raw->is_null()) return;
  if (!raw->is_object()) {
    r.Fail(Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type map[string]runtime.{}",
                                  base::JsonKindName(*raw), r.type_name(), key, valueType)));
    return;
  }
  for (const auto& [k, v] : raw->items()) {
    JsonObjectReader sub(v, std::string(valueType));
    T value{};
    read(sub, value);
    if (sub.err()) {
      r.Fail(sub.err());
      return;
    }
    out[k] = std::move(value);
  }
}

void readDescriptor(JsonObjectReader& r, ResourceDescriptor& d) {
  r.String("version", d.version);
  r.String("versionName", d.version_name);
  r.Int64("versionCode", d.versionCode);
  r.String("artifact", d.artifact);
  r.String("url", d.url);
  r.String("sha256", d.sha256);
  r.Int64("sizeBytes", d.sizeBytes);
  r.String("archiveKind", d.archive_kind);
  r.String("binRelativePath", d.bin_relative_path);
  r.StringList("extraFiles", d.extra_files);
}

void readDesktopTarget(JsonObjectReader& r, ChannelManifestDesktopTarget& t) {
  r.String("artifact", t.artifact);
  r.String("downloadUrl", t.download_url);
  r.String("sha256", t.sha256);
  r.Int64("sizeBytes", t.sizeBytes);
}

Json descriptorToJson(const ResourceDescriptor& d) {
  Json j = Json::object();
  j["version"] = d.version;
  if (!d.version_name.empty()) j["versionName"] = d.version_name;
  if (d.versionCode != 0) j["versionCode"] = d.versionCode;
  j["artifact"] = d.artifact;
  j["url"] = d.url;
  j["sha256"] = d.sha256;
  j["sizeBytes"] = d.sizeBytes;
  if (!d.archive_kind.empty()) j["archiveKind"] = d.archive_kind;
  if (!d.bin_relative_path.empty()) j["binRelativePath"] = d.bin_relative_path;
  if (!d.extra_files.empty()) j["extraFiles"] = d.extra_files;
  return j;
}

Json tableToJson(const std::map<std::string, ResourceDescriptor>& table) {
  Json j = Json::object();  // std::map iterates in ascending key order
  for (const auto& [platform, d] : table) j[platform] = descriptorToJson(d);
  return j;
}

}  // namespace

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  const std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Error ChannelManifest::Validate() const {
  if (schemaVersion != 1) return Error::New(fmt::format("不支持的 channel manifest schemaVersion：{}", schemaVersion));
  if (blank(channel)) return Error::New("channel manifest 缺少 channel");
  if (blank(runtime.manifest_url)) return Error::New("channel manifest 缺少 runtime.manifestUrl");
  if (blank(runtime.manifest_sha256)) return Error::New("channel manifest 缺少 runtime.manifestSha256");
  // The desktop update is downloaded to downloads/<artifact>; a blank
  // artifact only makes it not installable, any other name must stay there.
  for (const auto& [platform, target] : desktop.platforms) {
    if (!blank(target.artifact) && !isPlainFileName(target.artifact)) {
      return Error::New(fmt::format("channel manifest {} desktop artifact 不是合法的文件名：{}", platform,
                                    quote(target.artifact)));
    }
  }
  return {};
}

Error validateResource(std::string_view kind, const ResourceDescriptor& d) {
  if (blank(d.version)) return Error::New(fmt::format("{} 缺少 version", kind));
  if (blank(d.artifact)) return Error::New(fmt::format("{} 缺少 artifact", kind));
  // The artifact names a file inside the downloads directory.
  if (!isPlainFileName(d.artifact)) {
    return Error::New(fmt::format("{} artifact 不是合法的文件名：{}", kind, quote(d.artifact)));
  }
  if (blank(d.url)) return Error::New(fmt::format("{} 缺少 url", kind));
  if (blank(d.sha256)) return Error::New(fmt::format("{} 缺少 sha256", kind));
  if (d.sizeBytes <= 0) return Error::New(fmt::format("{} 缺少 sizeBytes", kind));
  if (kind == kKindPlatformTools || kind == kKindCloudflared) {
    if (blank(d.archive_kind)) return Error::New(fmt::format("{} 缺少 archiveKind", kind));
    if (blank(d.bin_relative_path)) return Error::New(fmt::format("{} 缺少 binRelativePath", kind));
  }
  return {};
}

Error Manifest::Validate() const {
  if (schemaVersion != 1) return Error::New(fmt::format("不支持的 runtime manifest schemaVersion：{}", schemaVersion));
  if (blank(channel)) return Error::New("runtime manifest 缺少 channel");
  if (blank(generated_at)) return Error::New("runtime manifest 缺少 generatedAt");
  if (blank(release_slug)) return Error::New("runtime manifest 缺少 releaseSlug");
  if (Error err = validateResource(kKindWatchApk, resources.watch_apk)) return err;
  for (const auto& [platform, d] : resources.platform_tools) {
    if (Error err = validateResource(kKindPlatformTools, d)) {
      return Error::Wrap(fmt::format("{} platformTools: {}", platform, err.message()), err);
    }
  }
  for (const auto& [platform, d] : resources.cloudflared) {
    if (Error err = validateResource(kKindCloudflared, d)) {
      return Error::Wrap(fmt::format("{} cloudflared: {}", platform, err.message()), err);
    }
  }
  return {};
}

base::Result<ResourceDescriptor> Manifest::Resource(std::string_view kind, std::string_view platform) const {
  if (kind == kKindWatchApk) return resources.watch_apk;
  if (kind == kKindPlatformTools) {
    auto it = resources.platform_tools.find(std::string(platform));
    if (it == resources.platform_tools.end()) {
      return Error::New(fmt::format("manifest 缺少平台 {} 的 platform-tools 资源", platform));
    }
    return it->second;
  }
  if (kind == kKindCloudflared) {
    auto it = resources.cloudflared.find(std::string(platform));
    if (it == resources.cloudflared.end()) {
      return Error::New(fmt::format("manifest 缺少平台 {} 的 cloudflared 资源", platform));
    }
    return it->second;
  }
  return Error::New(fmt::format("未知 runtime 资源类型：{}", kind));
}

base::Result<ChannelManifest> decodeChannelManifest(std::string_view body) {
  base::Result<Json> parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.err;
  ChannelManifest m;
  JsonObjectReader r(parsed.value, "ChannelManifest");
  r.Int64("schemaVersion", m.schemaVersion);
  r.String("channel", m.channel);
  r.Int64("revision", m.revision);
  r.String("updatedAt", m.updated_at);
  r.Object("source", "ChannelManifestSource", [&](JsonObjectReader& s) {
    s.String("repository", m.source.repository);
    s.String("branch", m.source.branch);
    s.String("commit", m.source.commit);
    s.String("releaseTag", m.source.release_tag);
    s.String("releaseUrl", m.source.release_url);
  });
  r.Object("release", "ChannelManifestRelease", [&](JsonObjectReader& s) {
    s.String("tag", m.release.tag);
    s.StringList("scope", m.release.scope);
    s.String("summary", m.release.summary);
    s.String("releaseUrl", m.release.release_url);
    s.String("manifestUrl", m.release.manifest_url);
    s.String("notesUrl", m.release.notes_url);
  });
  r.Object("desktop", "ChannelManifestDesktop", [&](JsonObjectReader& s) {
    s.String("version", m.desktop.version);
    readTable(s, "platforms", "ChannelManifestDesktopTarget", m.desktop.platforms, readDesktopTarget);
  });
  r.Object("watch", "ChannelManifestWatch", [&](JsonObjectReader& s) {
    s.String("versionName", m.watch.version_name);
    s.Int64("versionCode", m.watch.versionCode);
    s.String("artifact", m.watch.artifact);
    s.String("downloadUrl", m.watch.download_url);
    s.String("sha256", m.watch.sha256);
    s.String("changelogUrl", m.watch.changelog_url);
  });
  r.Object("runtime", "ChannelManifestRuntime", [&](JsonObjectReader& s) {
    s.String("manifestUrl", m.runtime.manifest_url);
    s.String("manifestSha256", m.runtime.manifest_sha256);
  });
  if (r.err()) return r.err();
  return m;
}

base::Result<Manifest> decodeManifest(std::string_view body) {
  base::Result<Json> parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.err;
  Manifest m;
  JsonObjectReader r(parsed.value, "Manifest");
  r.Int64("schemaVersion", m.schemaVersion);
  r.String("channel", m.channel);
  r.String("generatedAt", m.generated_at);
  r.String("releaseSlug", m.release_slug);
  r.String("desktopMinVersion", m.desktop_min_version);
  r.String("sourceCommit", m.source_commit);
  r.Object("resources", "ManifestResources", [&](JsonObjectReader& s) {
    s.Object("watchApk", "ResourceDescriptor", [&](JsonObjectReader& d) { readDescriptor(d, m.resources.watch_apk); });
    readTable(s, "platformTools", "ResourceDescriptor", m.resources.platform_tools, readDescriptor);
    readTable(s, "cloudflared", "ResourceDescriptor", m.resources.cloudflared, readDescriptor);
  });
  r.String("notes", m.notes);
  if (r.err()) return r.err();
  return m;
}

Json manifestToJson(const Manifest& m) {
  Json j = Json::object();
  j["schemaVersion"] = m.schemaVersion;
  j["channel"] = m.channel;
  j["generatedAt"] = m.generated_at;
  j["releaseSlug"] = m.release_slug;
  j["desktopMinVersion"] = m.desktop_min_version;
  if (!m.source_commit.empty()) j["sourceCommit"] = m.source_commit;
  Json res = Json::object();
  res["watchApk"] = descriptorToJson(m.resources.watch_apk);
  res["platformTools"] = tableToJson(m.resources.platform_tools);
  res["cloudflared"] = tableToJson(m.resources.cloudflared);
  j["resources"] = std::move(res);
  j["notes"] = m.notes;
  return j;
}

std::string encodeManifest(const Manifest& m) {
  base::JsonEncodeOptions opts;
  opts.indent = 2;
  opts.trailing_newline = false;
  return base::EncodeJson(manifestToJson(m), opts);
}

base::Result<std::string> currentManifestPath() {
  base::Result<std::string> dir = settings::RuntimeDir();
  if (!dir.ok()) return dir.err;
  return base::JoinPath({dir.value, "manifests", "current.json"});
}

base::Result<Manifest> LoadCachedManifest() {
  base::Result<std::string> path = currentManifestPath();
  if (!path.ok()) return path.err;
  // Temporary files of writes killed in an earlier run go first.
  (void)base::RemoveStaleTempFiles(base::DirName(path.value), {base::BaseName(path.value)});
  base::Result<std::string> body = base::ReadFile(path.value);
  if (!body.ok()) return body.err;
  base::Result<Manifest> m = decodeManifest(body.value);
  if (!m.ok()) return Error::Wrap("解析 runtime manifest 失败：" + m.err.message(), m.err);
  if (Error err = m.value.Validate()) return err;
  return m;
}

}  // namespace larkspindle::runtime
