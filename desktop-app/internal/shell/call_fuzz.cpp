// A page's call as the shell decodes it: the message, then its arguments as
// strings, booleans and records.
#include <cstdint>
#include <string_view>

#include "desktop-app/internal/shell/registry.h"
#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  auto parsed = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok() || !parsed.value.is_object()) return 0;
  auto args = parsed.value.find("args");
  if (args == parsed.value.end() || !(args->is_array() || args->is_null())) return 0;
  shell::CallArgs call(*args);
  (void)call.String(0);
  (void)call.Bool(1);
  call.Object(2, "main.BackendRequest", [](base::JsonObjectReader& r) {
    std::string s;
    bool b = false;
    r.String("mode", s);
    r.Bool("enabled", b);
  });
  return 0;
}
