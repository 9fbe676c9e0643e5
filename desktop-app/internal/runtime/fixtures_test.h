#pragma once

// Manifests shared by the package's tests.

#include <string>

#include "desktop-app/internal/runtime/manifest.h"

namespace larkspindle::runtime::testdata {

inline ResourceDescriptor watchApk() {
  ResourceDescriptor d;
  d.version = "1.4.0";
  d.versionName = "1.4.0";
  d.versionCode = 140;
  d.artifact = "larkspindle-watch-1.4.0.apk";
  d.url = "https://example.invalid/watch.apk";
  d.sha256 = "AB" + std::string(62, 'c');
  d.sizeBytes = 1234;
  return d;
}

inline ResourceDescriptor archive(const std::string& name, const std::string& kind, const std::string& bin) {
  ResourceDescriptor d;
  d.version = "35.0.2";
  d.artifact = name;
  d.url = "https://example.invalid/" + name;
  d.sha256 = std::string(64, 'e');
  d.sizeBytes = 99;
  d.archiveKind = kind;
  d.binRelativePath = bin;
  return d;
}

inline Manifest manifest() {
  Manifest m;
  m.schemaVersion = 1;
  m.channel = "beta";
  m.generatedAt = "2026-01-02T03:04:05Z";
  m.releaseSlug = "r-2026-01";
  m.desktopMinVersion = "0.1.0";
  m.resources.watchApk = watchApk();
  ResourceDescriptor pt = archive("platform-tools-darwin.zip", "zip", "platform-tools/adb");
  pt.extraFiles = {"platform-tools/AdbWinApi.dll"};
  m.resources.platformTools["darwin-arm64"] = pt;
  m.resources.platformTools["linux-amd64"] = archive("platform-tools-linux.zip", "zip", "platform-tools/adb");
  m.resources.cloudflared["darwin-arm64"] = archive("cloudflared-darwin-arm64.tgz", "tgz", "cloudflared");
  m.notes = "a <b> & c";
  return m;
}

}  // namespace larkspindle::runtime::testdata
