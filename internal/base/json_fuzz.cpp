// The JSON reader every file and call goes through: whatever it accepts
// (invalid UTF-8 replaced) encodes to text it accepts again, and from then on
// encoding is stable (the first round may only normalise, e.g. -0e40 to 0).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  auto parsed = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  auto again = base::ParseJson(base::EncodeJson(parsed.value, {.indent = -1}));
  if (!again.ok()) std::abort();
  const std::string stable = base::EncodeJson(again.value, {.indent = -1});
  auto third = base::ParseJson(stable);
  if (!third.ok() || base::EncodeJson(third.value, {.indent = -1}) != stable) std::abort();
  return 0;
}
