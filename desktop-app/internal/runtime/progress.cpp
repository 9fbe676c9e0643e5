#include "desktop-app/internal/runtime/progress.h"

namespace larkspindle::runtime {

using base::Json;

Json resourceProgressToJson(const ResourceProgress& p) {
  Json j = Json::object();
  j["kind"] = p.kind;
  if (!p.artifact.empty()) j["artifact"] = p.artifact;
  if (!p.version.empty()) j["version"] = p.version;
  j["phase"] = p.phase;
  j["ready"] = p.ready;
  if (p.downloaded != 0) j["downloadedBytes"] = p.downloaded;
  if (p.total != 0) j["totalBytes"] = p.total;
  if (p.percent != 0) j["percent"] = p.percent;
  if (p.bytesPerSecond != 0) j["bytesPerSecond"] = p.bytesPerSecond;
  if (!p.message.empty()) j["message"] = p.message;
  if (!p.updated_at.empty()) j["updatedAt"] = p.updated_at;
  return j;
}

Json statusToJson(const Status& s) {
  Json j = Json::object();
  j["platform"] = s.platform;
  Json resources = Json::object();
  for (const auto& [kind, p] : s.resources) resources[kind] = resourceProgressToJson(p);
  j["resources"] = std::move(resources);
  return j;
}

resourceState makeResourceState(std::string_view kind, std::string_view platform, const ResourceDescriptor& d,
                                std::string updatedAt) {
  resourceState s;
  s.kind = kind;
  s.platform = platform;
  s.artifact = d.artifact;
  s.sha256 = d.sha256;
  s.url = d.url;
  s.version = d.version;
  s.version_name = d.version_name;
  s.versionCode = d.versionCode;
  s.archive_kind = d.archive_kind;
  s.bin_relative_path = d.bin_relative_path;
  s.extra_files = d.extra_files;
  s.updated_at = std::move(updatedAt);
  return s;
}

std::string encodeResourceState(const resourceState& s) {
  Json j = Json::object();
  j["kind"] = s.kind;
  if (!s.platform.empty()) j["platform"] = s.platform;
  j["artifact"] = s.artifact;
  j["sha256"] = s.sha256;
  j["url"] = s.url;
  j["version"] = s.version;
  if (!s.version_name.empty()) j["versionName"] = s.version_name;
  if (s.versionCode != 0) j["versionCode"] = s.versionCode;
  if (!s.archive_kind.empty()) j["archiveKind"] = s.archive_kind;
  if (!s.bin_relative_path.empty()) j["binRelativePath"] = s.bin_relative_path;
  if (!s.extra_files.empty()) j["extraFiles"] = s.extra_files;
  j["updatedAt"] = s.updated_at;
  return base::EncodeJson(j);
}

base::Result<resourceState> decodeResourceState(std::string_view body) {
  base::Result<Json> doc = base::ParseJson(body);
  if (!doc.ok()) return doc.err;
  resourceState s;
  base::JsonObjectReader r(doc.value, "runtime.resourceState");
  r.String("kind", s.kind);
  r.String("platform", s.platform);
  r.String("artifact", s.artifact);
  r.String("sha256", s.sha256);
  r.String("url", s.url);
  r.String("version", s.version);
  r.String("versionName", s.version_name);
  r.Int64("versionCode", s.versionCode);
  r.String("archiveKind", s.archive_kind);
  r.String("binRelativePath", s.bin_relative_path);
  r.StringList("extraFiles", s.extra_files);
  r.String("updatedAt", s.updated_at);
  if (r.err()) return r.err();
  return s;
}

std::string resourceLabel(std::string_view kind) {
  if (kind == kKindPlatformTools) return "安装工具";
  if (kind == kKindWatchApk) return "手表安装包";
  if (kind == kKindCloudflared) return "托管隧道组件";
  return std::string(kind);
}

}  // namespace larkspindle::runtime
