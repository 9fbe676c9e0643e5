#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::tunnel {

// Where a cloudflared executable was found.
struct ResolvedBinary {
  std::string label;  // "label": e.g. "runtime/cloudflared/darwin-arm64" or "system PATH"
  std::string path;   // "path": absolute path

  bool operator==(const ResolvedBinary&) const = default;
};

constexpr auto JsonFields(const ResolvedBinary*) {
  using R = ResolvedBinary;
  return base::Record<R>("tunnel.ResolvedBinary", base::Field("label", &R::label), base::Field("path", &R::path));
}

inline constexpr const char* kSystemPathLabel = "system PATH";

// BinaryLocator finds cloudflared among the runtime resource roots of the
// application root (the downloaded runtime directory first, then the shipped
// roots), else on the search path.
class BinaryLocator {
 public:
  explicit BinaryLocator(std::string app_root) : app_root_(std::move(app_root)) {}

  // One candidate per resource root, in search order.
  std::vector<ResolvedBinary> Candidates() const;
  // The first candidate that exists and is not a directory, else "cloudflared"
  // on PATH; ErrBinaryNotFound when neither is there.
  base::Result<ResolvedBinary> Resolve() const;
  // The user message for a cloudflared that cannot be found.
  std::string FriendlyError() const;

  const std::string& app_root() const { return app_root_; }

 private:
  std::string app_root_;
};

BinaryLocator NewBinaryLocator(std::string app_root);

}  // namespace larkspindle::tunnel
