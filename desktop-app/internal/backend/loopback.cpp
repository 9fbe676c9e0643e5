/*
 * Picks the loopback address the service will listen on by trying ports in turn.
 * ResolveLoopbackListenWith splits the address and hands back any non-loopback host untouched. For
 * a loopback host it validates the port, then asks a trial-listen function about each port from
 * the given one up to 65535. It stops at the first port that binds, or at the first failure other
 * than "address already in use". TrialListen, the default trial, turns host and port into a socket
 * address through ResolveListenAddress, then binds, listens and closes a real socket.
 */
#include "desktop-app/internal/backend/loopback.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop-app/internal/widgettransport/endpoint.h"
#include "internal/base/hostport.h"
#include "internal/base/text.h"

namespace larkspindle::backend {
namespace {

// Storage large enough for an IPv4 or IPv6 address, with the length and family that socket() and
// bind() need; family stays AF_UNSPEC until one of the paths below fills it.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// Tries, in order, an IPv4 literal, an IPv6 literal, the name localhost, then a resolver lookup;
// address is used only in error text.
base::Result<SockAddr> ResolveListenAddress(const std::string& address, const std::string& host, int port) {
  SockAddr out;
  // An IPv4 loopback address written in IPv6 form listens as IPv4.
  std::string literal = host;
  if (auto ip = widgettransport::CanonicalLoopbackIP(host)) literal = *ip;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return out;
  }
  // Resets storage, length and family so neither failed literal parse can leave bytes behind for
  // the paths below.
  out = SockAddr{};
  // "localhost" is loopback by definition (RFC 6761), also on a system
  // without /etc/hosts or a resolver.
  if (base::ToLowerAscii(host) == "localhost") {
    v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.len = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  // A host name: the first IPv4 address, else the first IPv6 one.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always decimal digits from std::to_string, so no service-name lookup is wanted.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Error::New("listen tcp " + address + ": lookup " + host + ": " + gai_strerror(rc));
  }
  const addrinfo* pick = nullptr;
  // Any IPv4 entry wins at once; an IPv6 entry is kept only if none came before it. For a list [v6
  // A, v6 B, v4 C], C is chosen.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (pick == nullptr && ai->ai_family == AF_INET6) pick = ai;
  }
  if (pick != nullptr) {
    std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
    out.len = pick->ai_addrlen;
    out.family = pick->ai_family;
  }
  // Freed on both paths; pick points into the list, so its address is copied out first.
  freeaddrinfo(list);
  if (pick == nullptr) return base::Error::New("listen tcp " + address + ": lookup " + host + ": no suitable address");
  return out;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  // Trim strips every bracket at either end, so "[[::1]]" is accepted too.
  const std::string h = base::Trim(base::TrimSpace(host), "[]");
  if (h == "localhost") return true;
  return widgettransport::CanonicalLoopbackIP(h).has_value();
}

base::Error TrialListen(const std::string& address) {
  auto split = base::SplitHostPort(address);
  if (!split.ok()) return base::Error::Wrapf("listen tcp " + address, split.err);
  auto port = base::Atoi(split.value.port);
  // Port 0 passes here, unlike in ResolveLoopbackListenWith, and would bind an ephemeral port.
  if (!port.ok() || port.value < 0 || port.value > 65535) {
    return base::Error::New("listen tcp " + address + ": invalid port");
  }
  auto resolved = ResolveListenAddress(address, split.value.host, static_cast<int>(port.value));
  if (!resolved.ok()) return resolved.err;
  const SockAddr& sa = resolved.value;

  const std::string prefix = "listen tcp " + address + ": ";
  int fd = ::socket(sa.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno(errno, prefix + "socket");
  base::Error err;
  const int one = 1;
  // Matches the service's own listener, so a port held only by a connection in TIME_WAIT counts as
  // free.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    err = base::Error::FromErrno(errno, prefix + "setsockopt");
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0) {
    err = base::Error::FromErrno(errno, prefix + "bind");
  } else if (::listen(fd, SOMAXCONN) != 0) {
    err = base::Error::FromErrno(errno, prefix + "listen");
  }
  ::close(fd);
  // Empty on success; the socket is closed on every path, so the port is free again for the
  // service.
  return err;
}

base::Result<std::string> ResolveLoopbackListenWith(const std::string& address, const TrialListenFunc& listen) {
  // Trimmed only for parsing; a non-loopback address is returned with its original white space.
  auto split = base::SplitHostPort(base::TrimSpace(address));
  if (!split.ok()) return {std::string(), split.err};
  const std::string& host = split.value.host;
  const std::string& port_text = split.value.port;
  if (!IsLoopbackHost(host)) return address;

  auto port = base::Atoi(port_text);
  // Port 0 is refused: the search needs a real starting port. The port text is quoted as written.
  if (!port.ok() || port.value < 1 || port.value > 65535) {
    return {std::string(), base::Error::New("invalid loopback port: " + base::Quote(port_text))};
  }
  for (int64_t p = port.value; p <= 65535; ++p) {
    std::string candidate = base::JoinHostPort(host, std::to_string(p));
    base::Error err = listen(candidate);
    if (!err) return candidate;
    // The match ignores case. Any other failure is returned at once with an empty value, so later
    // ports are never tried.
    if (!base::Contains(base::ToLowerAscii(err.message()), "address already in use")) return {std::string(), err};
  }
  // Reached only when every port up to 65535 was in use; the original address is quoted as it was
  // passed, white space included.
  return {std::string(), base::Error::New("no available loopback port from " + address)};
}

base::Result<std::string> ResolveLoopbackListen(const std::string& address) {
  return ResolveLoopbackListenWith(address, TrialListen);
}

}  // namespace larkspindle::backend
