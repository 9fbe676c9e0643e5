// What adb prints comes from the tool and, through it, from the watch: the
// device list, the version banner and the package dump.
#include <cstdint>
#include <string_view>

#include "desktop-app/internal/adb/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const adb::Device& d : adb::ParseDevices(text)) (void)adb::PortFromSerial(d.serial);
  (void)adb::ParseVersion(text);
  adb::PackageInfo info;
  adb::ParsePackageDump(text, info);
  (void)adb::ParsePackagePath(text);
  return 0;
}
