// The JSON reader every file and call goes through: whatever it accepts
// (invalid UTF-8 replaced) encodes to text it accepts again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  auto parsed = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  const std::string encoded = base::EncodeJson(parsed.value, {.indent = -1});
  auto again = base::ParseJson(encoded);
  if (!again.ok() || base::EncodeJson(again.value, {.indent = -1}) != encoded) std::abort();
  return 0;
}
