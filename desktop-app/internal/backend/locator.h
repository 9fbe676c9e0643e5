#pragma once

#include <string>
#include <vector>

#include "desktop-app/internal/backend/records.h"
#include "internal/base/error.h"

namespace larkspindle::backend {

// "backend sidecar not found"
extern const base::Error ErrBinaryNotFound;

// The platform directory the bundled service is shipped under.
inline constexpr const char* kServicePlatform = "darwin-arm64";
inline constexpr const char* kServiceBinaryName = "larkspindle";

// BinaryLocator finds the local service's executable for an application root:
// in a shipped bundle, or in a checkout at bin/larkspindle or at
// build/bin/larkspindle (where the build puts it) under the repository root.
class BinaryLocator {
 public:
  BinaryLocator() = default;
  explicit BinaryLocator(std::string app_root) : app_root_(std::move(app_root)) {}

  const std::string& app_root() const { return app_root_; }

  // In order: <bundled root>/larkspindle/darwin-arm64/larkspindle for every
  // bundled resource root, then <repo>/bin/larkspindle and
  // <repo>/build/bin/larkspindle, the repository root being the application
  // root's parent.
  std::vector<ResolvedBinary> Candidates() const;
  // The first candidate that exists and is not a directory (its permissions
  // are not checked: a start reports those); ErrBinaryNotFound otherwise.
  base::Result<ResolvedBinary> Resolve() const;
  // The hint shown to the user when nothing is found.
  static std::string FriendlyError();

 private:
  std::string app_root_;
};

BinaryLocator NewBinaryLocator(std::string app_root);

}  // namespace larkspindle::backend
