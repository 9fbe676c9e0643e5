/*
 * Finds the adb executable by trying candidates in a fixed order: adb under each runtime resource
 * root, then the SDK directories named by ANDROID_HOME and ANDROID_SDK_ROOT, then Android/Sdk
 * under HOME, and last PATH while use_path allows it. Candidates and Resolve walk the same two
 * lists, so what the page shows as candidates matches the order Resolve tries. A root candidate is
 * opened through settings::Candidate and returned with its open file; an environment candidate
 * only has to exist and not be a directory.
 */
#include "desktop-app/internal/adb/binary_locator.h"

#include <cstdlib>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace larkspindle::adb {

namespace {

// A directory named by the environment, as it is, or "" when unset or blank:
// a blank value must not turn into a path relative to the working directory.
std::string EnvDir(const char* name) {
  // An unset variable and one holding only whitespace are treated alike; any other value is kept
  // untrimmed, so " /opt/sdk " names a directory whose name starts and ends with a space.
  const char* v = std::getenv(name);
  return v == nullptr || base::IsBlank(v) ? std::string() : std::string(v);
}

// An empty dir yields an empty path rather than a relative one; Candidates keeps such an entry,
// and Resolve skips it.
std::string UnderDir(const std::string& dir, std::initializer_list<std::string_view> rest) {
  if (dir.empty()) return {};
  std::vector<std::string> parts{dir};
  for (auto p : rest) parts.emplace_back(p);
  return base::JoinPath(parts);
}

std::vector<settings::Candidate> RootCandidates(const settings::Roots& roots) {
  std::vector<settings::Candidate> out;
  // Each runtime root gives one candidate, labelled with the root's base name, e.g. a root ending
  // in "runtime" gives "runtime/platform-tools/<platform>".
  for (const settings::ResourceRoot& root : roots.Runtime()) {
    out.push_back(root.At(base::JoinPath({"platform-tools", kPlatformDir, "adb"}),
                          base::JoinPath({base::BaseName(root.path), "platform-tools", kPlatformDir})));
  }
  return out;
}

std::vector<ResolvedBinary> UserCandidates() {
  return {
      {"ANDROID_HOME/platform-tools", UnderDir(EnvDir("ANDROID_HOME"), {"platform-tools", "adb"})},
      {"ANDROID_SDK_ROOT/platform-tools", UnderDir(EnvDir("ANDROID_SDK_ROOT"), {"platform-tools", "adb"})},
      {"Android SDK default", UnderDir(EnvDir("HOME"), {"Android", "Sdk", "platform-tools", "adb"})},
  };
}

}  // namespace

std::vector<ResolvedBinary> BinaryLocator::Candidates() const {
  std::vector<ResolvedBinary> out;
  for (const settings::Candidate& c : RootCandidates(*roots_)) out.push_back({c.label, c.path});
  for (ResolvedBinary& c : UserCandidates()) out.push_back(std::move(c));
  return out;
}

base::Result<ResolvedBinary> BinaryLocator::Resolve() const {
  for (const settings::Candidate& c : RootCandidates(*roots_)) {
    // The first root candidate that opens wins, and its open file travels with the result.
    auto found = c.Open();
    if (found.ok()) return ResolvedBinary{found.value.label, found.value.path, found.value.file};
  }
  for (const ResolvedBinary& c : UserCandidates()) {
    if (c.path.empty()) continue;
    if (base::FileExistsNotDir(c.path)) return c;
  }
  // An empty use_path counts as allowing PATH; a set one is asked again on every Resolve, so a
  // changed setting takes effect on the next lookup.
  if (!use_path_ || use_path_()) {
    auto found = base::LookPath("adb");
    if (found.ok()) return ResolvedBinary{"system PATH", found.value};
  }
  return base::Error::New("adb not found");
}

BinaryLocator NewBinaryLocator(std::string app_root, std::function<bool()> use_path) {
  return BinaryLocator(std::move(app_root), std::move(use_path));
}

}  // namespace larkspindle::adb
