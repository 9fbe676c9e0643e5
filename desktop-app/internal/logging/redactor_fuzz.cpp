// Log lines of the service and cloudflared pass the redactor before anyone
// reads them; no line may crash it or make it run away.
#include <cstdint>
#include <string_view>

#include "desktop-app/internal/logging/redactor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  static const logging::Redactor redactor("/home/someone");
  (void)redactor.RedactLine(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
