/*
 * Builds, encodes and decodes the state record kept beside an installed resource, and maps
 * resource kinds to the names the UI shows. Encoding and decoding both go through the field table
 * that base::ToJson and base::FromJson read.
 */
#include "desktop-app/internal/runtime/progress.h"

namespace larkspindle::runtime {

ResourceState MakeResourceState(std::string_view kind, std::string_view platform, const ResourceDescriptor& d,
                                std::string updated_at) {
  ResourceState s;
  s.kind = kind;
  s.platform = platform;
  s.artifact = d.artifact;
  s.sha256 = d.sha256;
  s.url = d.url;
  s.version = d.version;
  s.version_name = d.version_name;
  s.version_code = d.version_code;
  s.archive_kind = d.archive_kind;
  s.bin_relative_path = d.bin_relative_path;
  s.extra_files = d.extra_files;
  s.updated_at = std::move(updated_at);
  return s;
}

std::string EncodeResourceState(const ResourceState& s) { return base::EncodeJson(base::ToJson(s)); }

base::Result<ResourceState> DecodeResourceState(std::string_view body) {
  base::Result<base::Json> doc = base::ParseJson(body);
  // A parse failure and a field type mismatch both come back as the error object itself, so
  // callers see the JSON library's own text unchanged.
  if (!doc.ok()) return doc.err;
  ResourceState s;
  if (base::Error err = base::FromJson(doc.value, s)) return err;
  return s;
}

std::string ResourceLabel(std::string_view kind) {
  if (kind == kKindPlatformTools) return "安装工具";
  if (kind == kKindWatchApk) return "手表安装包";
  if (kind == kKindCloudflared) return "托管隧道组件";
  return std::string(kind);
}

}  // namespace larkspindle::runtime
