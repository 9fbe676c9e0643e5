/*
 * Builds each tunnel's Flavour once, as a function-local static, so every caller shares one
 * object. Each not-running message starts with its flavour's label.
 */
#include "desktop-app/internal/tunnel/flavour.h"

namespace larkspindle::tunnel {

const Flavour& RegularFlavour() {
  static const Flavour flavour{kManagedTunnelRootName, kManagedTunnelLabel,
                               std::string(kManagedTunnelLabel) + "进程尚未启动，请先启动本机服务。"};
  return flavour;
}

const Flavour& DeveloperFlavour() {
  static const Flavour flavour{
      kManagedDevTunnelRootName, kManagedDevTunnelLabel,
      std::string(kManagedDevTunnelLabel) + "进程尚未启动，请先启动开发环境，或重新打开开发隧道开关。"};
  return flavour;
}

}  // namespace larkspindle::tunnel
