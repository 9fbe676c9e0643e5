#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::installer {

// What an APK's manifest says about the build: the Android package id and
// the version. The version name is empty when the manifest names it through
// a resource reference rather than as text.
struct APKManifest {
  std::string package_name;
  std::string version_name;
  int64_t version_code = 0;

  bool operator==(const APKManifest&) const = default;
};

// A compiled manifest is a few kilobytes; more is no manifest of ours.
inline constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// Reads the <manifest> element of a compiled AndroidManifest.xml (Android's
// binary XML: a string pool, an optional resource map and element chunks):
// its "package", "versionName" and "versionCode" attributes, the two
// version attributes found by name or by their framework resource ids. The
// data comes from a file the user chose: every offset is checked, and
// anything that does not hold together is an error, never a crash.
base::Result<APKManifest> ParseBinaryManifest(std::string_view data);

// Opens the APK at path as a zip and parses its AndroidManifest.xml.
base::Result<APKManifest> ReadAPKManifest(const std::string& path);

}  // namespace larkspindle::installer
