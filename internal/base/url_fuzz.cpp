// URLs and host:port pairs from requests, settings and manifests.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/hostport.h"
#include "internal/base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = base::ParseUrl(text); u.ok()) (void)u.value.String();
  (void)base::ParseQuery(text);
  if (auto hp = base::SplitHostPort(text); hp.ok()) {
    // Joining what was split gives a pair that splits the same way.
    auto again = base::SplitHostPort(base::JoinHostPort(hp.value.host, hp.value.port));
    if (!again.ok() || again.value.host != hp.value.host || again.value.port != hp.value.port) std::abort();
  }
  return 0;
}
