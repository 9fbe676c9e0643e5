// An APK's compiled manifest comes from a file the user chose.
#include <cstdint>
#include <string_view>

#include "desktop-app/internal/installer/apk_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)larkspindle::installer::ParseBinaryManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
