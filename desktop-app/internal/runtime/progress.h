#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/runtime/manifest.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::runtime {

// The phases a resource's record goes through while it is prepared.
inline constexpr std::string_view kPhaseChecking = "checking";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseExtracting = "extracting";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseError = "error";

// The latest progress record of one resource, as the UI reads it.
struct ResourceProgress {
  std::string kind;
  std::string artifact;        // left out when empty
  std::string version;         // left out when empty
  std::string phase;
  bool ready = false;
  int64_t downloaded = 0;      // downloadedBytes, left out when 0
  int64_t total = 0;           // totalBytes, left out when 0
  int percent = 0;             // left out when 0
  int64_t bytes_per_second = 0;  // left out when 0
  std::string message;         // left out when empty
  std::string updated_at;       // RFC 3339 UTC; left out when empty

  bool operator==(const ResourceProgress&) const = default;
};

// The records of every resource touched since the program started.
struct Status {
  std::string platform;
  std::map<std::string, ResourceProgress> resources;  // by kind
};

constexpr auto JsonFields(const ResourceProgress*) {
  using R = ResourceProgress;
  using base::Empty;
  using base::Field;
  return base::Record<R>("runtime.ResourceProgress", Field("kind", &R::kind),
                         Field("artifact", &R::artifact, Empty::kOmit), Field("version", &R::version, Empty::kOmit),
                         Field("phase", &R::phase), Field("ready", &R::ready),
                         Field("downloadedBytes", &R::downloaded, Empty::kOmit),
                         Field("totalBytes", &R::total, Empty::kOmit), Field("percent", &R::percent, Empty::kOmit),
                         Field("bytesPerSecond", &R::bytes_per_second, Empty::kOmit),
                         Field("message", &R::message, Empty::kOmit), Field("updatedAt", &R::updated_at, Empty::kOmit));
}
// resources is an object with the kinds in ascending order; {} when empty.
constexpr auto JsonFields(const Status*) {
  using R = Status;
  using base::Field;
  return base::Record<R>("runtime.Status", Field("platform", &R::platform), Field("resources", &R::resources));
}

// The state file written beside an installed resource (.resource.json in an
// archive's installation directory, metadata.json beside the watch package).
struct ResourceState {
  std::string kind;
  std::string platform;         // left out when empty
  std::string artifact;
  std::string sha256;
  std::string url;
  std::string version;
  std::string version_name;      // left out when empty
  int64_t version_code = 0;      // left out when 0
  std::string archive_kind;      // left out when empty
  std::string bin_relative_path;  // left out when empty
  std::vector<std::string> extra_files;  // left out when empty
  std::string updated_at;
};

constexpr auto JsonFields(const ResourceState*) {
  using R = ResourceState;
  using base::Empty;
  using base::Field;
  return base::Record<R>("runtime.resourceState", Field("kind", &R::kind),
                         Field("platform", &R::platform, Empty::kOmit), Field("artifact", &R::artifact),
                         Field("sha256", &R::sha256), Field("url", &R::url), Field("version", &R::version),
                         Field("versionName", &R::version_name, Empty::kOmit),
                         Field("versionCode", &R::version_code, Empty::kOmit),
                         Field("archiveKind", &R::archive_kind, Empty::kOmit),
                         Field("binRelativePath", &R::bin_relative_path, Empty::kOmit),
                         Field("extraFiles", &R::extra_files, Empty::kOmit), Field("updatedAt", &R::updated_at));
}

ResourceState MakeResourceState(std::string_view kind, std::string_view platform, const ResourceDescriptor& d,
                                std::string updated_at);
// Two-space indentation, no trailing newline.
std::string EncodeResourceState(const ResourceState& s);
base::Result<ResourceState> DecodeResourceState(std::string_view body);

// The UI's name of a resource kind ("安装工具", "手表安装包", "托管隧道组件");
// any other kind is shown as it is.
std::string ResourceLabel(std::string_view kind);

}  // namespace larkspindle::runtime
