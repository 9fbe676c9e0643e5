/*
 * Builds both tunnel managers from the same app root, binary preparer and redactor, differing only
 * in the regular or developer flavour.
 */
#include "desktop-app/internal/tunnel/pair.h"

namespace larkspindle::tunnel {

Pair NewPair(const std::string& app_root, const TunnelBinaryPreparer& prepare,
             const std::shared_ptr<const logging::Redactor>& redactor) {
  return Pair{NewManager(app_root, prepare, redactor, RegularFlavour()),
              NewManager(app_root, prepare, redactor, DeveloperFlavour())};
}

}  // namespace larkspindle::tunnel
