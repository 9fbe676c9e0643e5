/*
 * Validates, decodes and encodes two manifest documents: the release-channel manifest, which
 * points at a runtime manifest by URL and sha256, and the runtime manifest, which lists a watch
 * package plus per-platform platform-tools and cloudflared archives. Decoding parses the JSON and
 * then fills the records through base::FromJson. The two per-platform tables are read by
 * ReadTable, so their errors name the table's record type. Validation is a separate step that
 * callers run after decoding. LoadCachedManifest chains these steps for the copy on disk: it
 * clears stale temporary files, reads current.json under a size cap, decodes it and validates it.
 */
#include "desktop-app/internal/runtime/manifest.h"

#include <fmt/format.h>

#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/settings/settings.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::runtime {

namespace {

using base::Error;
using base::Json;
using base::JsonObjectReader;

// Whitespace-only counts as missing, so a field holding "  " fails validation just as an empty one
// does.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Go's %q for the short names shown in messages.
std::string Quote(std::string_view s) {
  // A quote or backslash gets a backslash in front, control bytes and 0x7f become \xNN, and every
  // other byte passes through unchanged. For example, ../evil becomes "../evil" with its quotes,
  // and a tab inside a name shows as \x09.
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

// Reads a per-platform table into out (see ReadJsonMember).
template <typename T>
void ReadTable(JsonObjectReader& r, std::string_view key, std::map<std::string, T>& out) {
  // An error already on the reader wins, and later tables are skipped, so the first failure is the
  // one reported.
  if (r.err()) return;
  const Json* raw = r.Raw(key);
  // A missing or null table leaves out untouched, which for a freshly built record means an empty
  // map.
  if (raw == nullptr || raw->is_null()) return;
  const std::string value_type = base::RecordTypeName<T>();
  if (!raw->is_object()) {
    r.Fail(Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type map[string]runtime.{}",
                                  base::JsonKindName(*raw), r.type_name(), key, value_type)));
    return;
  }
  // Each entry gets its own reader named after the record type, so an error inside names, for
  // example, ResourceDescriptor.version rather than a key path. The first bad entry stops the loop
  // and keeps the entries already stored in out.
  for (const auto& [k, v] : raw->items()) {
    JsonObjectReader sub(v, value_type);
    T value{};
    base::ReadRecord(sub, value);
    if (sub.err()) {
      r.Fail(sub.err());
      return;
    }
    out[k] = std::move(value);
  }
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  // Both the raw and the trimmed name are checked, so " .. " is rejected too. Blanks around an
  // otherwise plain name are kept and accepted: " a " passes.
  if (name.empty() || name == "." || name == "..") return false;
  const std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return false;
  // The view is built with an explicit length of 3 so that it includes the NUL byte; a plain
  // literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// schema_version must be exactly 1. A document without the key keeps the default 0 and is rejected
// here with that 0 in the message.
Error ChannelManifest::Validate() const {
  if (schema_version != 1) return Error::New(fmt::format("不支持的 channel manifest schemaVersion：{}", schema_version));
  if (Blank(channel)) return Error::New("channel manifest 缺少 channel");
  if (Blank(runtime.manifest_url)) return Error::New("channel manifest 缺少 runtime.manifestUrl");
  if (Blank(runtime.manifest_sha256)) return Error::New("channel manifest 缺少 runtime.manifestSha256");
  // The desktop update is downloaded to downloads/<artifact>; a blank
  // artifact only makes it not installable, any other name must stay there.
  for (const auto& [platform, target] : desktop.platforms) {
    if (!Blank(target.artifact) && !IsPlainFileName(target.artifact)) {
      return Error::New(fmt::format("channel manifest {} desktop artifact 不是合法的文件名：{}", platform,
                                    Quote(target.artifact)));
    }
  }
  return {};
}

// Checks run in field order and the first failure is returned. A size_bytes of zero or below is
// reported as missing.
Error ValidateResource(std::string_view kind, const ResourceDescriptor& d) {
  if (Blank(d.version)) return Error::New(fmt::format("{} 缺少 version", kind));
  if (Blank(d.artifact)) return Error::New(fmt::format("{} 缺少 artifact", kind));
  // The artifact names a file inside the downloads directory.
  if (!IsPlainFileName(d.artifact)) {
    return Error::New(fmt::format("{} artifact 不是合法的文件名：{}", kind, Quote(d.artifact)));
  }
  if (Blank(d.url)) return Error::New(fmt::format("{} 缺少 url", kind));
  if (Blank(d.sha256)) return Error::New(fmt::format("{} 缺少 sha256", kind));
  if (d.size_bytes <= 0) return Error::New(fmt::format("{} 缺少 sizeBytes", kind));
  // Only the two archive kinds need archiveKind and binRelativePath, so watchApk passes without
  // them.
  if (kind == kKindPlatformTools || kind == kKindCloudflared) {
    if (Blank(d.archive_kind)) return Error::New(fmt::format("{} 缺少 archiveKind", kind));
    if (Blank(d.bin_relative_path)) return Error::New(fmt::format("{} 缺少 binRelativePath", kind));
  }
  return {};
}

// Errors from the watch package come back as ValidateResource gives them. Table errors are wrapped
// with the platform tag and table name. Maps iterate in ascending key order, so the first failing
// tag in that order is the one reported.
Error Manifest::Validate() const {
  if (schema_version != 1) return Error::New(fmt::format("不支持的 runtime manifest schemaVersion：{}", schema_version));
  if (Blank(channel)) return Error::New("runtime manifest 缺少 channel");
  if (Blank(generated_at)) return Error::New("runtime manifest 缺少 generatedAt");
  if (Blank(release_slug)) return Error::New("runtime manifest 缺少 releaseSlug");
  if (Error err = ValidateResource(kKindWatchApk, resources.watch_apk)) return err;
  for (const auto& [platform, d] : resources.platform_tools) {
    if (Error err = ValidateResource(kKindPlatformTools, d)) {
      return Error::Wrap(fmt::format("{} platformTools: {}", platform, err.message()), err);
    }
  }
  for (const auto& [platform, d] : resources.cloudflared) {
    if (Error err = ValidateResource(kKindCloudflared, d)) {
      return Error::Wrap(fmt::format("{} cloudflared: {}", platform, err.message()), err);
    }
  }
  return {};
}

// Returns a copy of the descriptor. The platform is matched exactly, with no trimming, and any
// kind other than the three constants is an error.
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

// Both overloads share ReadTable; the record reader picks them for the map-typed members.
void ReadJsonMember(JsonObjectReader& reader, std::string_view key, std::map<std::string, ResourceDescriptor>& out) {
  ReadTable(reader, key, out);
}

void ReadJsonMember(JsonObjectReader& reader, std::string_view key,
                    std::map<std::string, ChannelManifestDesktopTarget>& out) {
  ReadTable(reader, key, out);
}

// Parse and type errors are returned without a prefix, and no validation runs; callers add both.
base::Result<ChannelManifest> DecodeChannelManifest(std::string_view body) {
  base::Result<Json> parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.err;
  ChannelManifest m;
  if (Error err = base::FromJson(parsed.value, m)) return err;
  return m;
}

base::Result<Manifest> DecodeManifest(std::string_view body) {
  base::Result<Json> parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.err;
  Manifest m;
  if (Error err = base::FromJson(parsed.value, m)) return err;
  return m;
}

// This exact byte form is what current.json holds, so fixture text compared against the file must
// use the same two-space layout.
std::string EncodeManifest(const Manifest& m) {
  base::JsonEncodeOptions opts;
  opts.indent = 2;
  opts.trailing_newline = false;
  return base::EncodeJson(base::ToJson(m), opts);
}

// A failure to resolve the runtime directory is passed on unchanged.
base::Result<std::string> CurrentManifestPath() {
  base::Result<std::string> dir = settings::RuntimeDir();
  if (!dir.ok()) return dir.err;
  return base::JoinPath({dir.value, "manifests", "current.json"});
}

base::Result<Manifest> LoadCachedManifest() {
  base::Result<std::string> path = CurrentManifestPath();
  if (!path.ok()) return path.err;
  // Temporary files of writes killed in an earlier run go first.
  (void)base::RemoveStaleTempFiles(base::DirName(path.value), {base::BaseName(path.value)});
  base::Result<std::string> body = base::ReadRegularFile(path.value, kMaxDocumentBytes);
  if (!body.ok()) return body.err;
  base::Result<Manifest> m = DecodeManifest(body.value);
  // Decode failures get the parse prefix; validation failures below are returned without it.
  if (!m.ok()) return Error::Wrap("解析 runtime manifest 失败：" + m.err.message(), m.err);
  if (Error err = m.value.Validate()) return err;
  return m;
}

}  // namespace larkspindle::runtime
