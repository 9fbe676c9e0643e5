#pragma once

#include <string>

namespace larkspindle::service {

// The build stamp the service reports on /healthz; set by the build.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string built_at;
};

const BuildInfo& CurrentBuild();

}  // namespace larkspindle::service
