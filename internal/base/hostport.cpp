/*
 * Splits and joins host and port text with the error wording of Go's net package, writes an IPv4
 * address as dotted text and parses a port number typed by hand. JoinHostPort puts a host that
 * contains a colon in brackets, and SplitHostPort strips them again, so the tested joins split
 * back into the same parts.
 */
#include "internal/base/hostport.h"

#include <arpa/inet.h>

#include "internal/base/text.h"

namespace larkspindle::base {

namespace {

Result<HostPort> AddrError(std::string_view addr, std::string_view why) {
  std::string text;
  // An empty address gets no "address ...: " prefix, so "" fails with just "missing port in
  // address".
  if (!addr.empty()) {
    text = "address ";
    text += addr;
    text += ": ";
  }
  text += why;
  return Result<HostPort>(Error::New(std::move(text)));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The port starts after the last colon.
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);

  HostPort out;
  // j and k stay 0 for an unbracketed host, so any bracket in it is an error; for "[a]:80" they
  // become 1 and 3, just past the one allowed pair.
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (hostport[0] == '[') {
    // The first ']' must sit just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // For "[::1]:80:90" the ']' is at 4 and the last ':' at 8, and the ':' at 5 makes it too many
    // colons; "[::1]80" has '8' there and so misses its port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    // A colon left in the host means an unbracketed IPv6 literal such as "::1" or "::1:80".
    if (out.host.find(':') != std::string::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return AddrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return AddrError(hostport, "unexpected ']' in address");
  out.port = std::string(hostport.substr(i + 1));
  return Result<HostPort>(std::move(out));
}

std::string IPv4Text(const unsigned char* four) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, four, text, sizeof text);
  return text;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]:";
  } else {
    out = host;
    out += ':';
  }
  out += port;
  return out;
}

Result<int> ParsePort(std::string_view text) {
  const std::string_view t = TrimSpaceView(text);
  if (t.empty()) return Error::New("empty port");
  int value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return Error::New("invalid port");
    // Past the largest port the value stops growing, so it cannot overflow.
    if (value <= 65535) value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return Error::New("port out of range");
  return value;
}

}  // namespace larkspindle::base
