#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::base {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // may be empty ("host:")
};

// Go's net.SplitHostPort: splits "host:port", "[host]:port" or
// "[host%zone]:port". The port is not checked. Errors read
// "address <addr>: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// Go's net.JoinHostPort: a host containing ':' is written in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The dotted decimal text of an IPv4 address given as its four bytes.
std::string IPv4Text(const unsigned char* four);

// A port number as typed: blanks around allowed, ASCII digits only, 1 to
// 65535. Errors read "empty port", "invalid port", "port out of range".
Result<int> ParsePort(std::string_view text);

}  // namespace larkspindle::base
