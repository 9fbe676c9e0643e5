/*
 * Locates resource directories (the application root, the executable's directory, the runtime
 * directory and the bundled roots below them) and opens files only through TrustedDir handles held
 * for those directories. Roots opens the app and executable directories once, caches them under a
 * mutex, and builds ResourceRoot lists from them. A ResourceRoot turns a relative path into a
 * Candidate, which pairs a display path and label with a path relative to an open base; OpenFirst
 * tries candidates in order.
 */
#include "desktop-app/internal/settings/roots.h"

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::settings {

namespace {

std::shared_ptr<const base::TrustedDir> OpenOrNull(const std::string& path) {
  // Both an empty path and a failed open give null, so callers treat them alike.
  if (path.empty()) return nullptr;
  auto dir = base::TrustedDir::Open(path);
  return dir.ok() ? dir.value : nullptr;
}

}  // namespace

base::Result<FoundFile> Candidate::Open() const {
  // A root whose directory could not be opened yields ENOENT for every file below it.
  if (!base) return base::Error::FromErrno(ENOENT, "open", path);
  auto file = base->OpenFile(rel);
  if (!file.ok()) return file.err;
  return FoundFile{label, path, file.value};
}

Candidate ResourceRoot::At(std::string_view rel, std::string label) const {
  Candidate c;
  c.label = std::move(label);
  c.path = base::JoinPath({path, rel});
  c.base = base;
  // The display path joins the root's own path with rel, while the opened path is prefix plus rel
  // relative to base, because base may be the parent holding the bundled directory.
  c.rel = base::JoinPath({prefix, rel});
  return c;
}

std::shared_ptr<const Roots> Roots::Open(const std::string& app_root) {
  return OpenFor(app_root, internal::ExecutablePath());
}

std::shared_ptr<const Roots> Roots::OpenFor(const std::string& app_root, const std::string& exe_path) {
  auto r = std::make_shared<Roots>();
  const std::string trimmed = base::TrimSpace(app_root);
  // An empty or blank app root stays empty, which Held takes as no directory at all.
  r->app_root_ = trimmed.empty() ? std::string() : base::CleanPath(trimmed);
  if (!exe_path.empty()) r->exe_dir_path_ = base::DirName(exe_path);
  // Checked and opened now, once.
  (void)r->app_dir();
  (void)r->exe_dir();
  return r;
}

std::shared_ptr<const base::TrustedDir> Roots::Held(std::shared_ptr<const base::TrustedDir>& held,
                                                    const std::string& path) const {
  std::lock_guard lock(mu_);
  // A failed open is not cached: held stays null and the next call tries again.
  if (!held && !path.empty()) held = OpenOrNull(base::AbsPath(path));
  return held;
}

std::shared_ptr<const base::TrustedDir> Roots::app_dir() const { return Held(app_dir_, app_root_); }
std::shared_ptr<const base::TrustedDir> Roots::exe_dir() const { return Held(exe_dir_, exe_dir_path_); }

std::vector<ResourceRoot> Roots::Bundled() const {
  // The list BundledResourceRoots gives, each entry below the directory it
  // lies in.
  const auto exe = exe_dir();
  const auto app = app_dir();
  const std::string exe_bundled =
      exe_dir_path_.empty() ? std::string() : base::JoinPath({exe_dir_path_, kBundledDirName});
  std::vector<ResourceRoot> out;
  for (const std::string& path : internal::BundledResourceRootsFrom(
           app_root_, exe_dir_path_.empty() ? std::string() : base::JoinPath({exe_dir_path_, "x"}))) {
    // The bundled directory beside the executable is opened through the executable's directory
    // handle.
    if (path == exe_bundled) {
      out.push_back({path, exe, kBundledDirName});
      continue;
    }
    // The same directory reached by another path (a link of ours) counts once.
    if (!out.empty() && exe && app && exe->path() == app->path()) continue;
    out.push_back({path, app, kBundledDirName});
  }
  return out;
}

std::vector<ResourceRoot> Roots::Runtime() const {
  std::vector<ResourceRoot> out;
  // The runtime directory comes first and has no prefix: its handle is the directory itself.
  if (auto dir = RuntimeDir(); dir.ok()) out.push_back({dir.value, OpenOrNull(dir.value), ""});
  for (auto& root : Bundled()) out.push_back(std::move(root));
  return out;
}

base::Result<FoundFile> Roots::FindProgram(std::string_view name, const std::vector<std::string>& rels) const {
  // The bare name under ExeDir() is tried before every bundled root; labels name the root's last
  // component and rel's directory.
  std::vector<Candidate> candidates{ExeDir().At(name, std::string(name))};
  for (const ResourceRoot& root : Bundled()) {
    for (const std::string& rel : rels) {
      candidates.push_back(root.At(rel, base::JoinPath({base::BaseName(root.path), base::DirName(rel)})));
    }
  }
  return OpenFirst(candidates, base::Error::New(std::string(name) + " not found"));
}

// Individual open errors are dropped; an empty list, or no candidate opening, returns not_found.
base::Result<FoundFile> OpenFirst(const std::vector<Candidate>& candidates, const base::Error& not_found) {
  for (const Candidate& c : candidates) {
    auto found = c.Open();
    if (found.ok()) return found;
  }
  return not_found;
}

}  // namespace larkspindle::settings
