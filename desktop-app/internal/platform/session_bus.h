#pragma once

#include <gio/gio.h>

#include <string>

namespace larkspindle::platform {

// A connection of its own to the session bus, whose messages are dispatched
// in the thread-default main context of the caller; null (and why) when
// there is no session bus to reach. The caller closes and unrefs it.
GDBusConnection* ConnectSessionBus(std::string* why);

// err's message (fallback when there is none); frees err.
std::string TakeErrorMessage(GError* err, const char* fallback);

}  // namespace larkspindle::platform
