#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/backend/records.h"
#include "desktop-app/internal/settings/platform.h"
#include "desktop-app/internal/settings/roots.h"
#include "internal/base/error.h"

namespace larkspindle::backend {

// "backend sidecar not found"
extern const base::Error ErrBinaryNotFound;

// The platform directory the bundled service is shipped under.
inline constexpr std::string_view kServicePlatform = settings::kPlatformTag;
inline constexpr const char* kServiceBinaryName = "larkspindle";

// BinaryLocator finds the local service's executable: beside the running
// desktop program (where the build puts it, build/bin, and an installation,
// <prefix>/bin), then in the shipped resource roots. The executable's
// directory and the application root are checked and held open from the
// locator's making (settings::Roots); nothing outside them is looked at.
class BinaryLocator {
 public:
  BinaryLocator() : BinaryLocator(std::string()) {}
  explicit BinaryLocator(std::string app_root)
      : app_root_(std::move(app_root)), roots_(settings::Roots::Open(app_root_)) {}
  // For tests: an explicit executable path.
  BinaryLocator(std::string app_root, const std::string& exe_path)
      : app_root_(std::move(app_root)), roots_(settings::Roots::OpenFor(app_root_, exe_path)) {}

  const std::string& app_root() const { return app_root_; }

  // In order: <exe dir>/larkspindle (label "<exe dir's name>/larkspindle"),
  // then <bundled root>/larkspindle/<platform>/larkspindle for every bundled
  // resource root.
  std::vector<ResolvedBinary> Candidates() const;
  // The first candidate that opens as a regular file under its checked
  // directory (its permissions to run are not checked: a start reports
  // those), held open; ErrBinaryNotFound otherwise.
  base::Result<ResolvedBinary> Resolve() const;
  // The hint shown to the user when nothing is found.
  static std::string FriendlyError();

 private:
  std::vector<settings::Candidate> RootCandidates() const;

  std::string app_root_;
  std::shared_ptr<const settings::Roots> roots_;
};

BinaryLocator NewBinaryLocator(std::string app_root);

}  // namespace larkspindle::backend
