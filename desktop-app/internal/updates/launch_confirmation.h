#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "desktop-app/internal/backend/manager.h"

namespace larkspindle::updates {

// The file the updater asked this program to confirm its start in, taken
// out of the environment so that no child of ours inherits it; "" when the
// program was not started by the updater.
std::string TakeLaunchConfirmation();

// After start-up, on a thread of its own: once the service that start-up
// started answers as healthy, writes the confirmation (selfupdate::Launched)
// to path, so that the updater keeps the new install tree. With automatic
// start off there is no service to wait for and it is written at once.
// Nothing is written when the service is not healthy within limit; the
// updater then puts the old tree back.
void ConfirmLaunch(std::string path, std::shared_ptr<backend::Manager> service, std::string version,
                   std::chrono::milliseconds limit = std::chrono::seconds(110));

}  // namespace larkspindle::updates
