#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop-app/internal/settings/roots.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::tunnel {

// Where a cloudflared executable was found.
struct ResolvedBinary {
  std::string label;  // "label": e.g. "runtime/cloudflared/linux-amd64" or "system PATH"
  std::string path;   // "path": absolute path
  // Found in a checked root: held open and run from this descriptor (not
  // compared, not encoded).
  std::shared_ptr<base::OwnedFd> file;

  bool operator==(const ResolvedBinary& o) const { return label == o.label && path == o.path; }
};

constexpr auto JsonFields(const ResolvedBinary*) {
  using R = ResolvedBinary;
  return base::Record<R>("tunnel.ResolvedBinary", base::Field("label", &R::label), base::Field("path", &R::path));
}

inline constexpr const char* kSystemPathLabel = "system PATH";

// BinaryLocator finds cloudflared among the runtime resource roots of the
// application root (the downloaded runtime directory first, then the shipped
// roots; settings::Roots, checked and held open), else on the search path.
class BinaryLocator {
 public:
  explicit BinaryLocator(std::string app_root)
      : app_root_(std::move(app_root)), roots_(settings::Roots::Open(app_root_)) {}

  // One candidate per resource root, in search order.
  std::vector<ResolvedBinary> Candidates() const;
  // The first candidate that exists and is not a directory, else "cloudflared"
  // on PATH; ErrBinaryNotFound when neither is there.
  base::Result<ResolvedBinary> Resolve() const;
  // The user message for a cloudflared that cannot be found.
  std::string FriendlyError() const;

  const std::string& app_root() const { return app_root_; }

 private:
  std::vector<settings::Candidate> RootCandidates() const;

  std::string app_root_;
  std::shared_ptr<const settings::Roots> roots_;
};

BinaryLocator NewBinaryLocator(std::string app_root);

}  // namespace larkspindle::tunnel
