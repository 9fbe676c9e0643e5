#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/trusted_dir.h"

namespace larkspindle::settings {

// A file found under a trusted directory, held open: a program is run from
// this descriptor (base::ProcessOptions::exec_fd) and a file is read from
// it, so that what was checked is what is used.
struct FoundFile {
  std::string label;  // where it was found, e.g. "bundled/larkspindle/linux-amd64"
  std::string path;   // its path when found: for display and argv[0]
  std::shared_ptr<base::OwnedFd> file;
};

// One place a resource may be: rel below a trusted directory. base is null
// when the directory is missing or was refused; the candidate then never
// matches, but is still listed (with its path) for display.
struct Candidate {
  std::string label;
  std::string path;
  std::shared_ptr<const base::TrustedDir> base;
  std::string rel;

  // The regular file at rel below base, opened by the rule of
  // base::TrustedDir::OpenFile.
  base::Result<FoundFile> Open() const;
};

// A resource root: a directory, rel_prefix below a trusted directory.
struct ResourceRoot {
  std::string path;  // for display and labels
  std::shared_ptr<const base::TrustedDir> base;
  std::string prefix;  // below base; "" for base itself

  // The candidate for rel below this root (label: label, or the root's last
  // path element joined with label_rest).
  Candidate At(std::string_view rel, std::string label) const;
};

// The directories that programs of ours and shipped or downloaded resources
// are taken from, each checked by base::TrustedDir's rule once and held open
// from then on:
//   - the running executable's directory (/proc/self/exe's), where the build
//     and an installation put every program of ours beside the desktop
//     program (bin/larkspindle-desktop, bin/larkspindle, ...);
//   - the application root (AppRoot's answer: a project root that passed the
//     rule, or the executable's directory).
// Shipped resources are under "bundled" of either; downloaded ones in the
// runtime directory, which is walked and checked at each use (it is made
// later, by the runtime manager). Nothing outside these directories is ever
// looked at: no "..", no link is followed below them.
class Roots {
 public:
  // For the application root and the running executable.
  static std::shared_ptr<const Roots> Open(const std::string& app_root);
  // For an explicit executable path ("" when unknown).
  static std::shared_ptr<const Roots> OpenFor(const std::string& app_root, const std::string& exe_path);

  // The application root as given (cleaned).
  const std::string& app_root() const { return app_root_; }
  // Null while missing or refused. A directory that was missing when these
  // roots were made is opened (and checked) at its first use where it
  // exists, and held from then on.
  std::shared_ptr<const base::TrustedDir> app_dir() const;
  std::shared_ptr<const base::TrustedDir> exe_dir() const;
  const std::string& exe_dir_path() const { return exe_dir_path_; }

  // The executable's directory as a root of its own ("" prefix).
  ResourceRoot ExeDir() const { return {exe_dir_path_, exe_dir(), ""}; }
  // <exe dir>/bundled, then <app root>/bundled (left out when the same
  // directory): settings::BundledResourceRoots in this form.
  std::vector<ResourceRoot> Bundled() const;
  // The runtime directory (walked and checked now; left out when HOME is
  // unknown), then Bundled().
  std::vector<ResourceRoot> Runtime() const;

  // A program of ours: name beside the executable, then each of rels below
  // each shipped root; the first that opens.
  base::Result<FoundFile> FindProgram(std::string_view name, const std::vector<std::string>& rels) const;

 private:
  // Opens path into held unless it is open already.
  std::shared_ptr<const base::TrustedDir> Held(std::shared_ptr<const base::TrustedDir>& held,
                                               const std::string& path) const;

  std::string app_root_;
  std::string exe_dir_path_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const base::TrustedDir> app_dir_;
  mutable std::shared_ptr<const base::TrustedDir> exe_dir_;
};

// The first candidate that opens; "not found" (not_found) otherwise.
base::Result<FoundFile> OpenFirst(const std::vector<Candidate>& candidates, const base::Error& not_found);

}  // namespace larkspindle::settings
