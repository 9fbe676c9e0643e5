/*
 * Builds the result of an update check: Manager::CheckForUpdates fetches the channel manifest,
 * compares the running desktop and watch versions with the latest ones, picks this platform's
 * archive and decides whether it can be installed in place. When the manifest gives a notes URL,
 * the notes are fetched and parsed as either one changelog entry or a whole feed, and only items
 * whose component is a desktop label are kept. Parsing goes through JsonObjectReader, which keeps
 * the first error, so each parse function checks the reader once at the end and only then runs
 * Validate.
 */
#include "desktop-app/internal/runtime/update_check.h"

#include <fmt/format.h>

#include <functional>

#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/runtime/version.h"
#include "internal/base/text.h"

namespace larkspindle::runtime {

namespace {

using base::Error;
using base::Json;
using base::JsonObjectReader;

// Label passed to FetchJSON when fetching release notes.
constexpr std::string_view kLabelChangelog = "changelog";
// Note components that count as desktop notes; IsDesktopComponent matches them exactly after
// trimming.
constexpr std::string_view kDesktopNoteComponents[] = {"桌面应用", "运行时依赖", "兼容性", "文档"};

// Reads a list of objects at key; read fills one element from its reader.
template <typename T>
void ReadObjectList(JsonObjectReader& r, std::string_view key, std::string_view elem_type, std::vector<T>& out,
                    const std::function<void(JsonObjectReader&, T&)>& read) {
  // A reader that has already failed skips the read, so only the first error is kept.
  if (r.err()) return;
  const Json* raw = r.Raw(key);
  // A missing or null key leaves out exactly as the caller had it, including any earlier contents.
  if (raw == nullptr || raw->is_null()) return;
  if (!raw->is_array()) {
    r.Fail(Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type []runtime.{}",
                                  base::JsonKindName(*raw), r.type_name(), key, elem_type)));
    return;
  }
  // out is cleared only once the value is known to be an array; if a later element fails, the
  // elements before it stay in out.
  out.clear();
  for (const Json& v : *raw) {
    // Each element gets its own reader named after elem_type, and its error is copied up to the
    // parent reader.
    JsonObjectReader sub(v, std::string(elem_type));
    T value{};
    read(sub, value);
    if (sub.err()) {
      r.Fail(sub.err());
      return;
    }
    out.push_back(std::move(value));
  }
}

void ReadNoteItem(JsonObjectReader& r, ChangelogNoteItem& item) {
  r.String("component", item.component);
  r.String("text", item.text);
}

void ReadComponentState(JsonObjectReader& r, std::string_view key, ChangelogComponentState& s) {
  // Only status is read from each component object; a missing component keeps its default state.
  r.Object(key, "ChangelogComponentState", [&](JsonObjectReader& c) { c.String("status", s.status); });
}

void ReadEntry(JsonObjectReader& r, ChangelogEntry& e) {
  r.String("id", e.id);
  r.String("publishedAt", e.published_at);
  r.StringList("scope", e.scope);
  // Nested readers fill the fixed set of component slots; the watch slot is read here but
  // ForDesktop ignores it.
  r.Object("components", "ChangelogComponents", [&](JsonObjectReader& c) {
    ReadComponentState(c, "desktop", e.components.desktop);
    ReadComponentState(c, "watch", e.components.watch);
    ReadComponentState(c, "runtime", e.components.runtime);
    ReadComponentState(c, "compatibility", e.components.compatibility);
    ReadComponentState(c, "docs", e.components.docs);
  });
  // Four note lists are read by key; a missing list stays empty.
  r.Object("notes", "ChangelogNotes", [&](JsonObjectReader& n) {
    ReadObjectList<ChangelogNoteItem>(n, "features", "ChangelogNoteItem", e.notes.features, ReadNoteItem);
    ReadObjectList<ChangelogNoteItem>(n, "improvements", "ChangelogNoteItem", e.notes.improvements, ReadNoteItem);
    ReadObjectList<ChangelogNoteItem>(n, "fixes", "ChangelogNoteItem", e.notes.fixes, ReadNoteItem);
    ReadObjectList<ChangelogNoteItem>(n, "compatibility", "ChangelogNoteItem", e.notes.compatibility, ReadNoteItem);
  });
}

bool IsDesktopComponent(std::string_view component) {
  const std::string c = base::TrimSpace(component);
  for (std::string_view want : kDesktopNoteComponents) {
    if (c == want) return true;
  }
  return false;
}

}  // namespace

// ---- changelog --------------------------------------------------------------

Error ChangelogEntry::Validate() const {
  // Blank covers empty and whitespace-only ids.
  if (base::IsBlank(id)) return Error::New("changelog entry 缺少 id");
  if (base::IsBlank(published_at)) return Error::New(fmt::format("changelog entry {} 缺少 publishedAt", id));
  return {};
}

bool ChangelogEntry::ForDesktop() const {
  // The watch component is left out, so an entry that updates only the watch is not a desktop
  // entry.
  for (const ChangelogComponentState* s :
       {&components.desktop, &components.runtime, &components.compatibility, &components.docs}) {
    // Exact match with no trimming or case folding: " updated" or "Updated" does not count.
    if (s->status == "updated") return true;
  }
  return false;
}

std::vector<ChangelogNoteItem> ChangelogEntry::DesktopNotes() const {
  std::vector<ChangelogNoteItem> out;
  // Output keeps list order (features, improvements, fixes, compatibility), then item order within
  // each list.
  for (const std::vector<ChangelogNoteItem>* list : {&notes.features, &notes.improvements, &notes.fixes,
                                                     &notes.compatibility}) {
    for (const ChangelogNoteItem& item : *list) {
      if (IsDesktopComponent(item.component)) out.push_back(item);
    }
  }
  return out;
}

Error ChangelogFeed::Validate() const {
  // Only schema version 1 is accepted; a missing schemaVersion keeps the struct's default value.
  if (schema_version != 1) return Error::New(fmt::format("不支持的 changelog schemaVersion：{}", schema_version));
  if (base::IsBlank(channel)) return Error::New("changelog 缺少 channel");
  for (const ChangelogEntry& e : entries) {
    // Stops at the first invalid entry and returns its error unchanged.
    if (Error err = e.Validate()) return err;
  }
  return {};
}

std::vector<ChangelogEntry> ChangelogFeed::FilterDesktopEntries() const {
  std::vector<ChangelogEntry> out;
  for (const ChangelogEntry& e : entries) {
    if (e.ForDesktop()) out.push_back(e);
  }
  return out;
}

base::Result<ChangelogFeed> ParseChangelogFeed(std::string_view body) {
  base::Result<Json> doc = base::ParseJson(body);
  // Malformed JSON and field type errors both get the same prefix, with the underlying error
  // wrapped.
  if (!doc.ok()) return Error::Wrap("解析 changelog 失败：" + doc.err.message(), doc.err);
  ChangelogFeed f;
  JsonObjectReader r(doc.value, "ChangelogFeed");
  r.Int64("schemaVersion", f.schema_version);
  r.String("channel", f.channel);
  r.String("updatedAt", f.updated_at);
  ReadObjectList<ChangelogEntry>(r, "entries", "ChangelogEntry", f.entries, ReadEntry);
  if (r.err()) return Error::Wrap("解析 changelog 失败：" + r.err().message(), r.err());
  // Validation runs only after a clean read, so its errors come back without the prefix.
  if (Error err = f.Validate()) return err;
  return f;
}

base::Result<ChangelogEntry> ParseChangelogEntry(std::string_view body) {
  base::Result<Json> doc = base::ParseJson(body);
  if (!doc.ok()) return Error::Wrap("解析 changelog entry 失败：" + doc.err.message(), doc.err);
  ChangelogEntry e;
  JsonObjectReader r(doc.value, "ChangelogEntry");
  ReadEntry(r, e);
  if (r.err()) return Error::Wrap("解析 changelog entry 失败：" + r.err().message(), r.err());
  if (Error err = e.Validate()) return err;
  return e;
}

// ---- result -----------------------------------------------------------------

std::string DesktopArchiveKind(std::string_view artifact) {
  // Example: " App.TAR.GZ " becomes "app.tar.gz" and gives "tgz"; "app.dmg" gives an empty kind.
  const std::string name = base::ToLowerAscii(base::TrimSpace(artifact));
  if (base::HasSuffix(name, ".tar.gz") || base::HasSuffix(name, ".tgz")) return "tgz";
  return base::HasSuffix(name, ".zip") ? "zip" : "";
}

bool DesktopTargetInstallable(const UpdateCheckResult& r) {
  // Installable needs an available update, the one accepted archive kind, a download URL, a
  // checksum and a positive size, so it is never true when no update is available.
  return r.desktop_update_available && r.desktop_archive_kind == kInstallableArchiveKind &&
         !base::IsBlank(r.desktop_download_url) &&
         !base::IsBlank(r.desktop_sha256) && r.desktop_size_bytes > 0;
}

// ---- the check --------------------------------------------------------------

base::Result<UpdateCheckResult> Manager::CheckForUpdates(const base::ContextPtr& ctx,
                                                         std::string_view watch_version) const {
  base::Result<ChannelManifest> cm = FetchChannelManifest(ctx);
  if (!cm.ok()) return cm.err;
  const ChannelManifest& c = cm.value;

  UpdateCheckResult r;
  r.channel = base::TrimSpace(c.channel);
  // checked_at comes from the injected clock, not from the manifest.
  r.checked_at = base::FormatRFC3339UTC(clock_->Now());
  r.release_tag = base::TrimSpace(c.release.tag);
  r.release_summary = base::TrimSpace(c.release.summary);
  r.release_url = base::TrimSpace(c.release.release_url);
  r.notes_url = base::TrimSpace(c.release.notes_url);
  r.current_desktop_version = desktop_version_;
  r.latest_desktop_version = base::TrimSpace(c.desktop.version);
  r.current_watch_version = base::TrimSpace(watch_version);
  r.latest_watch_version = base::TrimSpace(c.watch.version_name);
  r.watch_download_url = base::TrimSpace(c.watch.download_url);

  // An update counts only when both versions are known and CompareVersion returns -1; an empty
  // current version means no update is reported.
  r.desktop_update_available = !r.current_desktop_version.empty() && !r.latest_desktop_version.empty() &&
                             CompareVersion(r.current_desktop_version, r.latest_desktop_version) == -1;
  r.watch_update_available = !r.current_watch_version.empty() && !r.latest_watch_version.empty() &&
                           CompareVersion(r.current_watch_version, r.latest_watch_version) == -1;

  // The platform entry is looked up by exact key; a missing entry leaves every desktop artifact
  // field empty.
  const auto target = c.desktop.platforms.find(platform_);
  if (target == c.desktop.platforms.end()) {
    // The message is only set when an update exists, so an up-to-date install gets no warning.
    if (r.desktop_update_available) r.desktop_install_message = "当前通道缺少本机平台的 Desktop 更新包";
  } else {
    r.desktop_artifact = base::TrimSpace(target->second.artifact);
    r.desktop_download_url = base::TrimSpace(target->second.download_url);
    r.desktop_sha256 = base::TrimSpace(target->second.sha256);
    r.desktop_size_bytes = target->second.size_bytes;
    r.desktop_archive_kind = DesktopArchiveKind(r.desktop_artifact);
    r.desktop_installable = DesktopTargetInstallable(r);
    // This branch runs only with an available update, because DesktopTargetInstallable already
    // requires one.
    if (r.desktop_update_available && !r.desktop_installable) {
      r.desktop_install_message = kNoInstallableArchiveMessage;
    } else if (r.desktop_installable) {
      // A copy that the package manager or another user keeps is updated
      // their way: the page says so where it would offer the install.
      const std::string why = WhyNotSelfReplaceable(r.latest_desktop_version);
      if (!why.empty()) {
        r.desktop_installable = false;
        r.desktop_install_message = why;
      }
    }
  }

  if (!r.notes_url.empty()) {
    // Release notes are a courtesy: any failure just leaves them out.
    base::Result<std::vector<ChangelogNoteItem>> notes = FetchDesktopReleaseNotes(ctx, r.notes_url);
    if (notes.ok()) r.release_notes = std::move(notes.value);
  }
  return r;
}

base::Result<std::vector<ChangelogNoteItem>> Manager::FetchDesktopReleaseNotes(const base::ContextPtr& ctx,
                                                                               const std::string& url) const {
  base::Result<std::string> body = FetchJSON(ctx, url, kLabelChangelog);
  if (!body.ok()) return body.err;
  // The single-entry form is tried first; a feed body normally fails it because the feed has no
  // top-level id, so it falls through to the feed parse.
  if (base::Result<ChangelogEntry> entry = ParseChangelogEntry(body.value); entry.ok()) {
    return entry.value.DesktopNotes();
  }
  // Only the feed parse error is returned; the failed single-entry attempt is discarded.
  base::Result<ChangelogFeed> feed = ParseChangelogFeed(body.value);
  if (!feed.ok()) return feed.err;
  std::vector<ChangelogNoteItem> out;
  // Notes are joined across desktop entries in feed order, with each entry's notes already
  // filtered to desktop components.
  for (const ChangelogEntry& e : feed.value.FilterDesktopEntries()) {
    std::vector<ChangelogNoteItem> notes = e.DesktopNotes();
    out.insert(out.end(), notes.begin(), notes.end());
  }
  return out;
}

}  // namespace larkspindle::runtime
