#include "service/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/hostport.h"
#include "internal/base/text.h"

namespace larkspindle::service {

namespace {

struct BindTarget {
  std::string host;  // what to bind: an IP literal or a host name
  int family = AF_INET;
};

bool IsLoopbackIPv6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // An IPv4 loopback address in IPv6 form (::ffff:127.x.x.x).
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

base::Result<BindTarget> ChooseTarget(const std::string& host, const std::string& address, bool loopback_only) {
  in_addr v4{};
  in6_addr v6{};
  if (host.empty()) return BindTarget{loopback_only ? "127.0.0.1" : "0.0.0.0", AF_INET};
  if (host == "localhost") return BindTarget{"127.0.0.1", AF_INET};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (loopback_only && (ntohl(v4.s_addr) >> 24) != 127) {
      return base::Error::New("listen tcp " + address + ": not a loopback address");
    }
    return BindTarget{host, AF_INET};
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (loopback_only && !IsLoopbackIPv6(v6)) {
      return base::Error::New("listen tcp " + address + ": not a loopback address");
    }
    return BindTarget{host, AF_INET6};
  }
  if (loopback_only) return base::Error::New("listen tcp " + address + ": not a loopback address");
  return BindTarget{host, AF_INET};
}

// httplib tells only that binding failed; the same steps on a socket of our
// own find out why.
base::Error DiagnoseBind(const BindTarget& target, int port) {
  const std::string addr = base::JoinHostPort(target.host, std::to_string(port));
  addrinfo hints{};
  hints.ai_family = target.family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(target.host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Error::New("listen tcp " + addr + ": lookup " + target.host + ": " + gai_strerror(rc));
  }
  base::Error err;
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    err = base::Error::New("listen tcp " + addr + ": socket: " + base::Error::FromErrno(errno).message());
  } else {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      err = base::Error::New("listen tcp " + addr + ": bind: " + base::Error::FromErrno(errno).message());
    } else if (::listen(fd, SOMAXCONN) != 0) {
      err = base::Error::New("listen tcp " + addr + ": listen: " + base::Error::FromErrno(errno).message());
    } else {
      err = base::Error::New("listen tcp " + addr + ": cannot listen");
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return err;
}

}  // namespace

Listener::Listener() {
  // Request bodies are not used by any route; keep them small.
  server_.set_payload_max_length(64 * 1024);
}

Listener::~Listener() { Stop(); }

base::Error Listener::Bind(const std::string& address, bool loopback_only) {
  const std::string trimmed = base::TrimSpace(address);
  auto split = base::SplitHostPort(trimmed);
  if (!split.ok()) return base::Error::New("listen tcp: " + split.err.message());
  auto port = base::ParseUint(split.value.port, 16);
  if (!port.ok()) {
    return base::Error::New("listen tcp " + trimmed + ": invalid port " + base::Quote(split.value.port));
  }
  auto target = ChooseTarget(split.value.host, trimmed, loopback_only);
  if (!target.ok()) return target.err;

  server_.set_address_family(target.value.family);
  // SO_REUSEADDR alone: httplib's default adds SO_REUSEPORT, which would let
  // a second copy of the service share the port instead of failing.
  server_.set_socket_options([this](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    socket_fd_ = sock;
  });

  int bound = -1;
  if (port.value == 0) {
    bound = server_.bind_to_any_port(target.value.host);
  } else if (server_.bind_to_port(target.value.host, static_cast<int>(port.value))) {
    bound = static_cast<int>(port.value);
  }
  if (bound <= 0) return DiagnoseBind(target.value, static_cast<int>(port.value));

  // httplib listens with a backlog of 5; give the socket the usual one.
  if (socket_fd_ >= 0) ::listen(socket_fd_, SOMAXCONN);
  port_ = bound;
  bind_host_ = target.value.host;
  address_ = base::JoinHostPort(split.value.host, std::to_string(bound));
  return {};
}

void Listener::Start(std::function<void()> on_unexpected_exit) {
  thread_ = std::thread([this, on_unexpected_exit = std::move(on_unexpected_exit)] {
    server_.listen_after_bind();
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (!stopping_.load() && on_unexpected_exit) on_unexpected_exit();
  });
}

void Listener::Stop() {
  stopping_.store(true);
  if (!thread_.joinable()) return;
  // stop() reaches the server only once it is in its accept loop; repeat
  // until the serving thread has ended.
  std::unique_lock<std::mutex> lock(mu_);
  while (!finished_) {
    lock.unlock();
    server_.stop();
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return finished_; });
  }
  lock.unlock();
  thread_.join();
}

}  // namespace larkspindle::service
