#pragma once

#include <string>

#include "internal/base/record.h"

namespace larkspindle::service {

// The build stamp the service reports on /healthz; set by the build.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string built_at;
};

constexpr auto JsonFields(const BuildInfo*) {
  using R = BuildInfo;
  return base::Record<R>("main.BuildInfo", base::Field("version", &R::version), base::Field("commit", &R::commit),
                         base::Field("builtAt", &R::built_at));
}

const BuildInfo& CurrentBuild();

}  // namespace larkspindle::service
