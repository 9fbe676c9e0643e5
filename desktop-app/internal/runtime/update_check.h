#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::runtime {

// ---- Changelog ------------------------------------------------------------

struct ChangelogNoteItem {
  std::string component;
  std::string text;

  bool operator==(const ChangelogNoteItem&) const = default;
};

struct ChangelogComponentState {
  std::string status;
};

struct ChangelogComponents {
  ChangelogComponentState desktop;
  ChangelogComponentState watch;
  ChangelogComponentState runtime;
  ChangelogComponentState compatibility;
  ChangelogComponentState docs;
};

struct ChangelogNotes {
  std::vector<ChangelogNoteItem> features;
  std::vector<ChangelogNoteItem> improvements;
  std::vector<ChangelogNoteItem> fixes;
  std::vector<ChangelogNoteItem> compatibility;
};

struct ChangelogEntry {
  std::string id;
  std::string published_at;
  std::vector<std::string> scope;
  ChangelogComponents components;
  ChangelogNotes notes;

  // id, then publishedAt must not be blank.
  base::Error Validate() const;
  // True when desktop, runtime, compatibility or docs is exactly "updated".
  bool ForDesktop() const;
  // The items of features, improvements, fixes, compatibility (in this order)
  // whose trimmed component is a desktop component; kept as written.
  std::vector<ChangelogNoteItem> DesktopNotes() const;
};

struct ChangelogFeed {
  int64_t schema_version = 0;
  std::string channel;
  std::string updated_at;
  std::vector<ChangelogEntry> entries;

  // schemaVersion 1, a channel, then every entry valid.
  base::Error Validate() const;
  // The entries that concern the desktop, in order.
  std::vector<ChangelogEntry> FilterDesktopEntries() const;
};

// Decode and validate.
base::Result<ChangelogFeed> ParseChangelogFeed(std::string_view body);
base::Result<ChangelogEntry> ParseChangelogEntry(std::string_view body);

// ---- Update check result ----------------------------------------------------

struct UpdateCheckResult {
  std::string channel;
  std::string checked_at;
  std::string release_tag;             // left out when empty
  std::string release_summary;         // left out when empty
  std::string release_url;             // left out when empty
  std::string notes_url;               // left out when empty
  std::string current_desktop_version;
  std::string latest_desktop_version;   // left out when empty
  bool desktop_update_available = false;
  std::string desktop_download_url;     // left out when empty
  std::string desktop_artifact;        // left out when empty
  std::string desktop_sha256;          // left out when empty
  int64_t desktop_size_bytes = 0;       // left out when 0
  std::string desktop_archive_kind;     // "zip" or empty; left out when empty
  bool desktop_installable = false;
  std::string desktop_install_message;  // left out when empty
  std::string current_watch_version;    // left out when empty
  std::string latest_watch_version;     // left out when empty
  bool watch_update_available = false;
  std::string watch_download_url;       // left out when empty
  std::vector<ChangelogNoteItem> release_notes;  // left out when empty
};

constexpr auto JsonFields(const ChangelogNoteItem*) {
  using R = ChangelogNoteItem;
  return base::Record<R>("runtime.ChangelogNoteItem", base::Field("component", &R::component),
                         base::Field("text", &R::text));
}
constexpr auto JsonFields(const UpdateCheckResult*) {
  using R = UpdateCheckResult;
  using base::Empty;
  using base::Field;
  return base::Record<R>(
      "runtime.UpdateCheckResult", Field("channel", &R::channel), Field("checkedAt", &R::checked_at),
      Field("releaseTag", &R::release_tag, Empty::kOmit), Field("releaseSummary", &R::release_summary, Empty::kOmit),
      Field("releaseUrl", &R::release_url, Empty::kOmit), Field("notesUrl", &R::notes_url, Empty::kOmit),
      Field("currentDesktopVersion", &R::current_desktop_version),
      Field("latestDesktopVersion", &R::latest_desktop_version, Empty::kOmit),
      Field("desktopUpdateAvailable", &R::desktop_update_available),
      Field("desktopDownloadUrl", &R::desktop_download_url, Empty::kOmit),
      Field("desktopArtifact", &R::desktop_artifact, Empty::kOmit),
      Field("desktopSha256", &R::desktop_sha256, Empty::kOmit),
      Field("desktopSizeBytes", &R::desktop_size_bytes, Empty::kOmit),
      Field("desktopArchiveKind", &R::desktop_archive_kind, Empty::kOmit),
      Field("desktopInstallable", &R::desktop_installable),
      Field("desktopInstallMessage", &R::desktop_install_message, Empty::kOmit),
      Field("currentWatchVersion", &R::current_watch_version, Empty::kOmit),
      Field("latestWatchVersion", &R::latest_watch_version, Empty::kOmit),
      Field("watchUpdateAvailable", &R::watch_update_available),
      Field("watchDownloadUrl", &R::watch_download_url, Empty::kOmit),
      Field("releaseNotes", &R::release_notes, Empty::kOmit));
}

// "tgz" when the trimmed artifact ends in ".tar.gz" or ".tgz", "zip" when it
// ends in ".zip" (any letter case), else "".
std::string DesktopArchiveKind(std::string_view artifact);
// The kind of archive this program installs itself from: its install tree,
// packed as a gzip-compressed tar.
inline constexpr const char* kInstallableArchiveKind = "tgz";
// An available update with a tar.gz, a download address, a digest and a size.
bool DesktopTargetInstallable(const UpdateCheckResult& r);
// The texts of an update that cannot be installed here. The package-manager
// one takes the new version.
inline constexpr const char* kNoInstallableArchiveMessage = "当前通道未提供可自动安装的 Desktop tar.gz 包";
inline constexpr const char* kPackageManagedMessage =
    "此 Desktop 由系统软件包管理器安装，不能自行替换；请通过软件包管理器（例如 sudo apt install 新版本的 .deb 软件包）更新到 {}。";
inline constexpr const char* kReadOnlyTreeMessage =
    "Desktop 安装目录 {} 不可写，不能自行替换；请用安装它的方式更新到 {}。";

}  // namespace larkspindle::runtime
