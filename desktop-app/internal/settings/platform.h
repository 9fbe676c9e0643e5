#pragma once

#include <string_view>

// The platform this program is built for, defined once. The release channel
// names its per-platform entries "<os>-<architecture>" in Go's naming, and so
// do the directories of shipped and downloaded tools under a resource root:
// every locator, manifest key, the tunnel service's requests, the snapshot
// and the diagnostics take their values from here. The macros exist for
// string literals (test fixtures build paths and documents from them).
#if defined(__x86_64__)
#define LS_PLATFORM_ARCH "amd64"
#elif defined(__aarch64__)
#define LS_PLATFORM_ARCH "arm64"
#else
#error "LarkSpindle Desktop is built for x86-64 and aarch64 Linux only"
#endif
#define LS_PLATFORM_OS "linux"
#define LS_PLATFORM_TAG LS_PLATFORM_OS "-" LS_PLATFORM_ARCH

namespace larkspindle::settings {

// "linux": the snapshot's and the diagnostics' platform.
inline constexpr std::string_view kPlatformOS = LS_PLATFORM_OS;
// "amd64" or "arm64": the snapshot's architecture.
inline constexpr std::string_view kPlatformArch = LS_PLATFORM_ARCH;
// "linux-amd64" or "linux-arm64": the key of this program's entries in the
// release channel and runtime manifests, and the platform directory of every
// tool under a resource root (<root>/platform-tools/<tag>/adb, ...).
inline constexpr std::string_view kPlatformTag = LS_PLATFORM_TAG;

}  // namespace larkspindle::settings
