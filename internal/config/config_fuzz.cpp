// config.json as the service and the desktop read it: whatever decodes must
// encode and decode again to the same configuration.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  auto parsed = config::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  const std::string encoded = config::EncodeConfig(parsed.value);
  auto again = config::ParseConfig(encoded);
  if (!again.ok() || !(again.value == parsed.value)) std::abort();
  return 0;
}
