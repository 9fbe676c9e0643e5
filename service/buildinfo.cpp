/*
 * Holds the service's build stamp; the build must define all three LS_BUILD macros or compilation
 * stops, and CurrentBuild returns one static copy made on first call.
 */
#include "service/buildinfo.h"

#ifndef LS_BUILD_VERSION
#error "LS_BUILD_VERSION must be defined by the build"
#endif
#ifndef LS_BUILD_COMMIT
#error "LS_BUILD_COMMIT must be defined by the build"
#endif
#ifndef LS_BUILD_TIME
#error "LS_BUILD_TIME must be defined by the build"
#endif

namespace larkspindle::service {

const BuildInfo& CurrentBuild() {
  static const BuildInfo info{LS_BUILD_VERSION, LS_BUILD_COMMIT, LS_BUILD_TIME};
  return info;
}

}  // namespace larkspindle::service
