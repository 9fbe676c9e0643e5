/*
 * Supplies the resource descriptors and the runtime manifest that the runtime tests share, the
 * JSON text that manifest encodes to, and zip or gzip tar archives written with libarchive.
 * SampleManifest combines WatchApk with several ArchiveResource entries. Platform tools appear
 * under the build's platform tag and under darwin-arm64, and cloudflared appears under the tag
 * only, so the manifest holds both a matching and a foreign platform entry. kManifestJson must
 * equal the encoding of SampleManifest byte for byte, so any change to one needs the same change
 * to the other.
 */
#pragma once

// Manifests and archives shared by the package's tests.

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "desktop-app/internal/runtime/manifest.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::runtime::testdata {

inline ResourceDescriptor WatchApk() {
  ResourceDescriptor d;
  d.version = "1.4.0";
  d.version_name = "1.4.0";
  d.version_code = 140;
  d.artifact = "larkspindle-watch-1.4.0.apk";
  d.url = "https://example.invalid/watch.apk";
  // The digest is 2 + 62 = 64 characters with an uppercase prefix; the JSON fixture keeps that
  // case, so encoding must not lowercase it.
  d.sha256 = "AB" + std::string(62, 'c');
  d.size_bytes = 1234;
  return d;
}

// A descriptor for a resource shipped as an archive: kind is the archive kind and bin is the
// executable's path inside the archive. The version, digest and size are fixed values shared by
// every descriptor this returns.
inline ResourceDescriptor ArchiveResource(const std::string& name, const std::string& kind, const std::string& bin) {
  ResourceDescriptor d;
  d.version = "35.0.2";
  d.artifact = name;
  d.url = "https://example.invalid/" + name;
  d.sha256 = std::string(64, 'e');
  d.size_bytes = 99;
  d.archive_kind = kind;
  d.bin_relative_path = bin;
  return d;
}

inline Manifest SampleManifest() {
  Manifest m;
  m.schema_version = 1;
  m.channel = "beta";
  m.generated_at = "2026-01-02T03:04:05Z";
  m.release_slug = "r-2026-01";
  m.desktop_min_version = "0.1.0";
  m.resources.watch_apk = WatchApk();
  // Only this platform's platform-tools entry carries extraFiles, so the JSON shows extraFiles
  // under that key alone.
  ResourceDescriptor pt = ArchiveResource("platform-tools-linux.zip", "zip", "platform-tools/adb");
  pt.extra_files = {"platform-tools/AdbWinApi.dll"};
  m.resources.platform_tools[LS_PLATFORM_TAG] = pt;
  m.resources.platform_tools["darwin-arm64"] = ArchiveResource("platform-tools-darwin.zip", "zip", "platform-tools/adb");
  // The artifact name is joined with LS_PLATFORM_TAG by literal concatenation, so that macro must
  // expand to a string literal.
  m.resources.cloudflared[LS_PLATFORM_TAG] = ArchiveResource("cloudflared-" LS_PLATFORM_TAG ".tgz", "tgz", "cloudflared");
  m.notes = "a <b> & c";
  return m;
}

// SampleManifest() as current.json holds it, byte for byte.
inline constexpr const char* kManifestJson = R"({
  "schemaVersion": 1,
  "channel": "beta",
  "generatedAt": "2026-01-02T03:04:05Z",
  "releaseSlug": "r-2026-01",
  "desktopMinVersion": "0.1.0",
  "resources": {
    "watchApk": {
      "version": "1.4.0",
      "versionName": "1.4.0",
      "versionCode": 140,
      "artifact": "larkspindle-watch-1.4.0.apk",
      "url": "https://example.invalid/watch.apk",
      "sha256": "ABcccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
      "sizeBytes": 1234
    },
    "platformTools": {
      "darwin-arm64": {
        "version": "35.0.2",
        "artifact": "platform-tools-darwin.zip",
        "url": "https://example.invalid/platform-tools-darwin.zip",
        "sha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
        "sizeBytes": 99,
        "archiveKind": "zip",
        "binRelativePath": "platform-tools/adb"
      },
      ")" LS_PLATFORM_TAG R"(": {
        "version": "35.0.2",
        "artifact": "platform-tools-linux.zip",
        "url": "https://example.invalid/platform-tools-linux.zip",
        "sha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
        "sizeBytes": 99,
        "archiveKind": "zip",
        "binRelativePath": "platform-tools/adb",
        "extraFiles": [
          "platform-tools/AdbWinApi.dll"
        ]
      }
    },
    "cloudflared": {
      ")" LS_PLATFORM_TAG R"(": {
        "version": "35.0.2",
        "artifact": "cloudflared-)" LS_PLATFORM_TAG R"(.tgz",
        "url": "https://example.invalid/cloudflared-)" LS_PLATFORM_TAG R"(.tgz",
        "sha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
        "sizeBytes": 99,
        "archiveKind": "tgz",
        "binRelativePath": "cloudflared"
      }
    }
  },
  "notes": "a \u003cb\u003e \u0026 c"
})";

// One member of an archive written by WriteTestArchive.
struct ArchiveMember {
  std::string name;
  std::string content;
  // Permission bits written into the header; a directory also uses them.
  mode_t perm = 0644;
  // When true, the member is written as a directory of size 0 and content is ignored.
  bool dir = false;
};

// Writes a zip (kind "zip") or a gzip-compressed tar (any other kind) with
// libarchive's writer; returns libarchive's error text, empty on success.
inline std::string WriteTestArchive(const std::string& path, const std::string& kind,
                                    const std::vector<ArchiveMember>& members) {
  struct archive* a = archive_write_new();
  if (kind == "zip") {
    archive_write_set_format_zip(a);
  } else {
    // Any kind other than "zip" gets a restricted pax tar through a gzip filter, so "tgz",
    // "tar.gz" or any other string all produce the same format.
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::string err;
  // After an open failure the loop writes nothing, but close and free still run.
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) err = archive_error_string(a);
  for (const ArchiveMember& m : members) {
    if (!err.empty()) break;
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    // A fixed mtime gives members the same timestamp on every run.
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_entry_set_filetype(e, m.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, m.perm);
    archive_entry_set_size(e, m.dir ? 0 : static_cast<la_int64_t>(m.content.size()));
    // Only results below ARCHIVE_WARN count as failure; a header write that ends with a warning is
    // accepted.
    if (archive_write_header(a, e) < ARCHIVE_WARN) {
      err = archive_error_string(a);
    } else if (!m.dir && !m.content.empty() &&
               archive_write_data(a, m.content.data(), m.content.size()) != static_cast<la_ssize_t>(m.content.size())) {
      // A short write counts as failure; empty content and directories skip the data call.
      err = archive_error_string(a);
    }
    archive_entry_free(e);
  }
  // Close flushes the compressed stream, so its error is kept only when nothing earlier failed;
  // the first error wins.
  if (archive_write_close(a) != ARCHIVE_OK && err.empty()) err = archive_error_string(a);
  archive_write_free(a);
  return err;
}

}  // namespace larkspindle::runtime::testdata
