/*
 * Finds which watch package the installer offers and reports its path, digest, package id and
 * version. Candidates lists places in preference order: the downloaded copy, shipped release and
 * debug copies under each shipped root, then three build outputs below the checkout root. Resolve
 * returns the user's choice while its file exists, else the first candidate its checked directory
 * holds. The version comes from output-metadata.json beside the package or, for the downloaded
 * copy, from the runtime manager's state file. Choose validates a manifest and stores it in a
 * mutex-guarded slot shared by every copy of the locator.
 */
#include "desktop-app/internal/installer/apk_locator.h"

#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/runtime/progress.h"
#include "desktop-app/internal/settings/layout.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::installer {

namespace {

struct OutputElement {
  std::string output_file;
  std::string version_name;
  int64_t version_code = 0;
};
struct OutputMetadata {
  std::vector<OutputElement> elements;
};
// JsonFields binds each member to its key in output-metadata.json for base's JSON decoder.
constexpr auto JsonFields(const OutputElement*) {
  using R = OutputElement;
  return base::Record<R>("installer.outputElement", base::Field("outputFile", &R::output_file),
                         base::Field("versionName", &R::version_name), base::Field("versionCode", &R::version_code));
}
constexpr auto JsonFields(const OutputMetadata*) {
  using R = OutputMetadata;
  return base::Record<R>("installer.outputMetadata", base::Field("elements", &R::elements));
}

}  // namespace

APKLocator::APKLocator(std::string app_root)
    : app_root_(std::move(app_root)), roots_(settings::Roots::Open(app_root_)) {
  // With a blank application root, or when TrustedDir::Open fails, repo_ stays null and Resolve
  // skips the three build-output candidates.
  if (!base::IsBlank(app_root_)) {
    if (auto repo = base::TrustedDir::Open(base::AbsPath(RepoRoot())); repo.ok()) repo_ = repo.value;
  }
}

std::string APKLocator::RepoRoot() const { return base::CleanPath(app_root_ + "/.."); }

std::vector<APKCandidate> APKLocator::Candidates() const {
  std::vector<APKCandidate> out;
  auto add = [&out](const settings::ResourceRoot& root, const char* label, std::string rel, bool debug, bool dev,
                    bool installed) {
    settings::Candidate c = root.At(rel, label);
    out.push_back({c.label, c.path, debug, dev, installed, c.base, c.rel});
  };
  const std::vector<settings::ResourceRoot> roots = roots_->Runtime();
  for (size_t i = 0; i < roots.size(); ++i) {
    // The first of the runtime roots is the runtime directory itself when
    // HOME is known; the others are the shipped ones.
    const bool runtime_dir = i == 0 && roots.size() > roots_->Bundled().size();
    // E.g. with two bundled roots, three runtime roots make index 0 the runtime directory; two
    // mean every root is a shipped one.
    if (runtime_dir) {
      add(roots[i], "cached watch release APK", base::JoinPath({"watch-apk", runtime::kWatchApkFileName}), false,
          false, true);
      continue;
    }
    add(roots[i], "bundled watch release APK", "watch-apk/larkspindle-watch-release.apk", false, false, false);
    add(roots[i], "bundled watch debug APK", "watch-apk/app-debug.apk", true, true, false);
  }
  const settings::ResourceRoot repo{RepoRoot(), repo_, ""};
  const std::string outputs = "watch-app/app/build/outputs/apk";
  add(repo, "watch-app local beta output", outputs + "/localBeta/app-localBeta.apk", false, true, false);
  add(repo, "watch-app release output", outputs + "/release/app-release.apk", false, false, false);
  add(repo, "watch-app debug output", outputs + "/debug/app-debug.apk", true, true, false);
  // This order is the preference order, since Resolve takes the first present entry.
  return out;
}

std::pair<std::string, int64_t> VersionFromAPKOutputMetadata(const std::string& apk_path) {
  auto text =
      base::ReadRegularFile(base::JoinPath({base::DirName(apk_path), "output-metadata.json"}), kMaxOutputMetadataBytes);
  // Every failure (unreadable, oversized, not an object, not decodable) gives the empty pair, read
  // by callers as no version.
  if (!text.ok()) return {};
  auto json = base::ParseJson(text.value);
  if (!json.ok() || !json.value.is_object()) return {};
  OutputMetadata meta;
  if (base::FromJson(json.value, meta)) return {};
  const std::string name = base::BaseName(apk_path);
  for (const OutputElement& e : meta.elements) {
    // An empty outputFile matches any package; otherwise names must match, so an element for
    // other.apk is passed over for app-release.apk.
    if (e.output_file.empty() || e.output_file == name) return {base::TrimSpace(e.version_name), e.version_code};
  }
  return {};
}

std::pair<std::string, int64_t> InstalledRuntimeWatchVersion() {
  auto runtime_dir = settings::RuntimeDir();
  if (!runtime_dir.ok()) return {};
  auto text = base::ReadRegularFile(base::JoinPath({runtime_dir.value, "watch-apk", runtime::kWatchApkStateName}),
                                    runtime::kMaxLocalRecordBytes);
  if (!text.ok()) return {};
  auto state = runtime::DecodeResourceState(text.value);
  if (!state.ok()) return {};
  return {state.value.version_name, state.value.version_code};
}

base::Result<APKManifest> APKLocator::Choose(const std::string& path) const {
  if (path.empty() || path.front() != '/') return base::Error::New("请选择一个 APK 文件");
  if (!base::FileExistsNotDir(path)) return base::Error::New("找不到所选文件：" + path);
  auto manifest = ReadAPKManifest(path);
  if (!manifest.ok()) return base::Error::New("所选文件不是有效的 APK：" + manifest.err.message());
  const std::string& id = manifest.value.package_name;
  if (id != kReleasePackageId && id != kDebugPackageId) {
    return base::Error::New("所选 APK 不是 LarkSpindle 手表应用：它的包名是 " + id + "，应为 " + kReleasePackageId);
  }
  // chosen_ is shared by all copies, so the lock orders this write against Resolve in any of them.
  std::lock_guard lock(chosen_->mu);
  chosen_->chosen = Chosen{path, manifest.value};
  return manifest.value;
}

APKInfo APKLocator::Resolve() const {
  std::optional<Chosen> chosen;
  {
    // The choice is copied out under the lock so hashing and file checks run without holding it.
    std::lock_guard lock(chosen_->mu);
    chosen = chosen_->chosen;
  }
  // A chosen file that has since vanished or become a directory is ignored and the candidates
  // apply again.
  if (chosen && base::FileExistsNotDir(chosen->path)) {
    APKInfo info;
    info.path = chosen->path;
    info.label = kChosenAPKLabel;
    if (auto digest = base::Sha256FileHex(chosen->path); digest.ok()) info.sha256 = digest.value;
    info.package_name = chosen->manifest.package_name;
    info.debug = info.package_name == kDebugPackageId;
    info.dev_fallback = info.debug;
    info.version_name = chosen->manifest.version_name;
    info.version_code = chosen->manifest.version_code;
    info.available = true;
    return info;
  }
  for (const APKCandidate& c : Candidates()) {
    // A null base or a file HasFile rejects skips the candidate; the tests show a directory or
    // socket in its place is passed over.
    if (!c.base || !c.base->HasFile(c.rel)) continue;
    APKInfo info;
    info.path = c.path;
    info.label = c.label;
    // An unreadable file is still offered, without a digest.
    if (auto digest = base::Sha256FileHex(c.path); digest.ok()) info.sha256 = digest.value;
    auto [name, code] = VersionFromAPKOutputMetadata(c.path);
    if (c.use_installed_state) {
      auto [state_name, state_code] = InstalledRuntimeWatchVersion();
      // The state overrides only when it has a name or a positive code, and then both are
      // replaced: code 77 with no name yields "" and 77.
      if (!state_name.empty() || state_code > 0) {
        name = state_name;
        code = state_code;
      }
    }
    if (c.debug) {
      info.package_name = kDebugPackageId;
      // A debug name gains a suffix, 3.1 becoming 3.1-debug, while an empty name stays empty.
      if (!name.empty()) name += "-debug";
    } else {
      info.package_name = kReleasePackageId;
    }
    info.version_name = name;
    info.version_code = code;
    info.debug = c.debug;
    info.dev_fallback = c.dev_fallback;
    info.available = true;
    return info;
  }
  APKInfo missing;
  missing.message = kAPKNotFoundHint;
  return missing;
}

APKLocator NewAPKLocator(std::string app_root) { return APKLocator(std::move(app_root)); }

}  // namespace larkspindle::installer
