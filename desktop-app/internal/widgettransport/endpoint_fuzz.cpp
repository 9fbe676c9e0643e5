// The widget endpoint the service announces on its output.
#include <cstdint>
#include <string_view>

#include "desktop-app/internal/widgettransport/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  (void)widgettransport::ParseEndpoint(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
