// The line the service prints to announce its widget endpoint, read from its
// output as it comes.
#include <cstdint>
#include <string_view>

#include "desktop-app/internal/backend/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  (void)backend::ParseWidgetEndpointLine(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
