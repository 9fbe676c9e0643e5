// Channel and runtime manifests come from the network (checked by hash only
// after they are read) and from the cache.
#include <cstdint>
#include <string_view>

#include "desktop-app/internal/runtime/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto channel = runtime::DecodeChannelManifest(body); channel.ok()) (void)channel.value.Validate();
  (void)runtime::DecodeManifest(body);
  return 0;
}
