#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::widgettransport {

// Every rejection of ParseEndpoint: "悬浮球服务地址无效".
extern const base::Error ErrInvalidEndpoint;

// Checks the URL at which the local service offers the floating widget's
// endpoint and normalises it to "http://<loopback IP>:<port>". Only plain
// http on a loopback IP literal with an explicit port 1-65535 and no path
// (or "/"), query, fragment or user part is accepted; anything else gives
// ErrInvalidEndpoint and an empty endpoint.
base::Result<std::string> ParseEndpoint(std::string_view raw);

// When text is an IP literal (IPv4 dotted decimal or IPv6, no zone) in the
// loopback range (127.0.0.0/8, ::1, IPv4 loopback in IPv6 form), its
// canonical form ("127.0.0.1", "::1"); otherwise nothing.
std::optional<std::string> CanonicalLoopbackIP(std::string_view text);

}  // namespace larkspindle::widgettransport
