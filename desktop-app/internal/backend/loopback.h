#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::backend {

// Moves a loopback listen address ("127.0.0.1:8787", "localhost:8787",
// "[::1]:8787") to the first port from the given one upwards that can be
// listened on right now; a port is skipped only when it is in use. Addresses
// on other hosts are returned exactly as given. The port is free only at the
// moment of the test: the service binds it afterwards.
base::Result<std::string> ResolveLoopbackListen(const std::string& address);

// Opens a TCP listener on address the way the service's listener does
// (SO_REUSEADDR, an IPv4 address preferred for a host name) and closes it at
// once. Errors read "listen tcp <address>: bind: address already in use".
base::Error TrialListen(const std::string& address);

// ResolveLoopbackListen with the trial listen supplied by the caller.
using TrialListenFunc = std::function<base::Error(const std::string& address)>;
base::Result<std::string> ResolveLoopbackListenWith(const std::string& address, const TrialListenFunc& listen);

// "localhost" (exactly) or a loopback IP literal; surrounding white space
// and square brackets are ignored.
bool IsLoopbackHost(std::string_view host);

}  // namespace larkspindle::backend
