/*
 * Turns version strings into numeric parts and compares them position by position;
 * EnsureDesktopVersion uses that comparison to enforce a minimum desktop version.
 */
#include "desktop-app/internal/runtime/version.h"

#include <fmt/format.h>

#include <limits>

#include "internal/base/text.h"

namespace larkspindle::runtime {

std::vector<uint64_t> VersionParts(std::string_view version) {
  // Only one lowercase "v" goes: "vv1" leaves "v1", whose piece reads as 0.
  std::string v = base::TrimSpace(version);
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  std::vector<uint64_t> parts;
  // An empty string still gives one empty piece, hence {0}; "1..2" gives {1, 0, 2}.
  for (const std::string& piece : base::Split(v, ".")) {
    uint64_t n = 0;
    for (char c : piece) {
      // Reading stops at the first non-digit: "3-beta" gives 3 and "x7" gives 0.
      if (c < '0' || c > '9') break;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Saturate rather than wrap on absurdly long digit runs.
      n = n > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : n * 10 + d;
    }
    parts.push_back(n);
  }
  return parts;
}

int CompareVersion(std::string_view a, std::string_view b) {
  const std::vector<uint64_t> pa = VersionParts(a);
  const std::vector<uint64_t> pb = VersionParts(b);
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0".
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < pa.size() ? pa[i] : 0;
    const uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

base::Error EnsureDesktopVersion(std::string_view minimum, std::string_view current) {
  const std::string min = base::TrimSpace(minimum);
  // Only an exactly empty current is skipped; a current like "dev" reads as 0 and fails against
  // "0.0.1".
  if (min.empty() || current.empty()) return {};
  // Equal or newer passes; only strictly older fails.
  if (CompareVersion(current, min) == -1) {
    return base::Error::New(fmt::format("当前 Desktop 版本过旧，需要至少 {} 才能使用当前运行时资源", min));
  }
  return {};
}

}  // namespace larkspindle::runtime
