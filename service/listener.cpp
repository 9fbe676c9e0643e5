/*
 * Runs a small HTTP/1.1 server on Boost.Beast. Bind parses host:port, chooses and checks the bind
 * address, opens the socket itself and hands it to the acceptor. Start begins accepting and runs
 * the io_context on worker threads, and Stop closes everything and joins those threads. Each
 * accepted connection becomes a Session on its own strand: it reads a request, passes it through
 * the optional guard and the handler map keyed by exact path, writes the answer and, if the
 * connection is kept alive, waits for the next one. Handle and SetGuard change state that worker
 * threads read without a lock, so they belong before Start.
 */
#include "service/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/hostport.h"
#include "internal/base/text.h"

namespace larkspindle::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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
  // Without loopback_only, a host name is resolved as IPv4 only.
  return BindTarget{host, AF_INET};
}

// A listening socket on target:port (SO_REUSEADDR only: a second copy of the
// service on the same port must fail rather than share it).
base::Result<int> OpenListeningSocket(const BindTarget& target, int port) {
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
  // Only the first getaddrinfo result is tried.
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    const int e = errno;
    freeaddrinfo(res);
    return base::Error::New("listen tcp " + addr + ": socket: " + base::Error::FromErrno(e).message());
  }
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  base::Error err;
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    err = base::Error::New("listen tcp " + addr + ": bind: " + base::Error::FromErrno(errno).message());
  } else if (::listen(fd, SOMAXCONN) != 0) {
    err = base::Error::New("listen tcp " + addr + ": listen: " + base::Error::FromErrno(errno).message());
  }
  // The address list is freed on both the success and failure paths before the descriptor is
  // closed or returned.
  freeaddrinfo(res);
  if (err) {
    ::close(fd);
    return err;
  }
  return fd;
}

// Reads the port the kernel actually bound, which is how a requested port 0 becomes a real one;
// returns -1 if getsockname fails.
int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The path of a request target without its query. A target in absolute form
// (http://host/path, as a client talking through a proxy sends it) names the
// same path as its origin form; an empty path there is "/".
std::string TargetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.empty() || target.front() == '/') return std::string(target);
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  const std::string scheme = base::ToLowerAscii(target.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::string(target);
  const std::size_t path_start = target.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  return std::string(target.substr(path_start));
}

}  // namespace

// State shared by the Listener and its sessions; sessions keep a reference to it, so it must
// outlive every handler run on ioc.
struct Listener::Impl {
  class Session;

  ListenerLimits limits;
  std::map<std::string, Handler> routes;
  Guard guard;
  std::function<void()> on_unexpected_exit;
  // Set once by Stop; accept callbacks check it so that no new accept or retry is started after
  // shutdown.
  std::atomic<bool> stopping{false};

  // The open connections per client address, oldest first.
  std::mutex mu;
  // Holds weak pointers, so the registry never keeps a session alive. Only the session's own
  // pending handlers, through shared_from_this, do that.
  std::map<std::string, std::list<std::weak_ptr<Session>>> by_address;

  std::vector<std::thread> threads;
  // Last, so that it goes first: its handlers hold the sessions.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};

  void Accept();
  // Makes room for one more connection from address; false when every
  // connection of that address is busy with a request.
  bool Admit(const std::string& address, const std::shared_ptr<Session>& session);
  void Route(const http::request<http::string_body>& req, Response& out) const;
};

// One connection. Its handlers all run on the strand the socket was accepted on, so only the
// waiting_ flag, which Admit reads from other threads, needs to be atomic.
class Listener::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& owner, tcp::socket socket) : owner_(owner), stream_(std::move(socket)) {}

  // The first request gets only head_deadline, with no idle allowance.
  void Run() { ReadRequest(owner_.limits.head_deadline); }

  // Closes the connection if it is still waiting for a request. Any thread.
  void CloseIfWaiting() {
    // The check runs on the session's strand, so a session that has started answering since Admit
    // looked at it is left open.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_) self->stream_.socket().close();
    });
  }
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.socket().close(); });
  }
  bool waiting() const { return waiting_; }

 private:
  // A kept-alive connection may idle up to idle_limit; from its first byte
  // on, the request must arrive within head_deadline.
  void AwaitNextRequest() {
    waiting_ = true;
    stream_.expires_after(owner_.limits.idle_limit);
    // Bytes of a pipelined next request are already buffered, so the request read starts at once.
    if (buffer_.size() > 0) return ReadRequest(owner_.limits.head_deadline);
    // Waits for one byte of the next request under idle_limit. ReadRequest then resets the timer,
    // so head_deadline is counted from that first byte.
    stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Shutdown();
      self->buffer_.commit(n);
      self->ReadRequest(self->owner_.limits.head_deadline);
    });
  }

  void ReadRequest(std::chrono::milliseconds deadline) {
    waiting_ = true;
    parser_.emplace();
    // Head and body size limits are set on a new parser for each request; exceeding them is an
    // HTTP error, which OnRead answers with 400.
    parser_->header_limit(static_cast<std::uint32_t>(owner_.limits.max_head));
    parser_->body_limit(owner_.limits.max_body);
    stream_.expires_after(deadline);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    // A head that cannot be read (malformed, too large, a negative or absurd
    // Content-Length) is answered; a client that left, stalled or was
    // closed to make room is not.
    const bool unreadable = ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
                            ec != http::error::end_of_stream && ec != http::error::partial_message;
    // Only errors in Beast's HTTP category count as unreadable. Timeouts, closed sockets and a
    // client that left mid-message end the connection without an answer.
    if (ec && !unreadable) return Shutdown();
    // From here until the write completes, the session is busy, so Admit will not pick it to make
    // room.
    waiting_ = false;
    Response out;
    bool keep_alive = false;
    if (ec) {
      // The head or its Content-Length cannot be read: refuse at once.
      out.status = 400;
      out.content_type = "text/plain; charset=utf-8";
      out.body = "bad request\n";
    } else {
      const auto& req = parser_->get();
      keep_alive = req.keep_alive();
      owner_.Route(req, out);
    }
    // A 400 answer is always written with keep_alive false, so the connection is closed after it.
    Write(std::move(out), keep_alive);
  }

  void Write(Response out, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<unsigned>(out.status));
    res->version(11);
    if (!out.content_type.empty()) res->set(http::field::content_type, out.content_type);
    for (auto& [name, value] : out.headers) res->set(name, value);
    res->body() = std::move(out.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    // Writing the answer gets the same head_deadline as reading a request.
    stream_.expires_after(owner_.limits.head_deadline);
    // res is captured so the response stays alive until the asynchronous write has finished.
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
      if (ec || !keep_alive) return self->Shutdown();
      self->AwaitNextRequest();
    });
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  Impl& owner_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // True while a request is being awaited or read, false while it is routed and answered.
  std::atomic<bool> waiting_{true};
};

void Listener::Impl::Route(const http::request<http::string_body>& req, Response& out) const {
  Request request;
  request.method = std::string(req.method_string());
  request.path = TargetPath(req.target());
  if (auto it = req.find(http::field::authorization); it != req.end()) request.authorization = std::string(it->value());
  // The guard runs before route lookup and can answer any path itself; when it returns false,
  // whatever it put in out is sent.
  if (guard && !guard(request, out)) return;
  auto route = routes.find(request.path);
  // Paths must match exactly; an unknown path gives 404 whatever the method.
  if (route == routes.end()) {
    out.status = 404;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "404 page not found\n";
    return;
  }
  // Known paths accept GET only; even HEAD gets 405.
  if (req.method() != http::verb::get) {
    out.status = 405;
    out.headers.emplace_back("Allow", "GET");
    out.content_type = "text/plain; charset=utf-8";
    out.body = "method not allowed\n";
    return;
  }
  route->second(request, out);
}

// Example with per_address 2: two open connections, the first busy and the second waiting. The
// second is closed and removed, and the new one is added at the end. If both were busy, the new
// session would be refused and dropped without ever running.
bool Listener::Impl::Admit(const std::string& address, const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mu);
  auto& open = by_address[address];
  // Sessions that have already ended are removed first, so only live connections count toward the
  // limit.
  open.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
  if (open.size() >= limits.per_address) {
    auto oldest_waiting = std::find_if(open.begin(), open.end(), [](const std::weak_ptr<Session>& s) {
      auto live = s.lock();
      return live && live->waiting();
    });
    if (oldest_waiting == open.end()) return false;
    if (auto victim = oldest_waiting->lock()) victim->CloseIfWaiting();
    open.erase(oldest_waiting);
  }
  open.push_back(session);
  return true;
}

void Listener::Impl::Accept() {
  // Each connection gets its own strand, so its handlers never run at the same time even when
  // several threads run ioc.
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping.load()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted && stopping.load()) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted) {
        // Out of descriptors for a moment: try again shortly.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code) {
          if (!stopping.load()) Accept();
        });
        return;
      }
      // Any other accept error stops accepting for good; the listener does not try again and only
      // reports it through the callback.
      if (on_unexpected_exit) on_unexpected_exit();
      return;
    }
    beast::error_code addr_ec;
    const auto remote = socket.remote_endpoint(addr_ec);
    // All connections whose peer address cannot be read share the empty key, and so share one
    // limit.
    const std::string address = addr_ec ? std::string() : remote.address().to_string();
    auto session = std::make_shared<Session>(*this, std::move(socket));
    if (Admit(address, session)) session->Run();
    // The next accept is queued whether or not this connection was admitted.
    Accept();
  });
}

Listener::Listener(ListenerLimits limits) : impl_(std::make_shared<Impl>()) {
  impl_->limits = limits;
}

Listener::~Listener() { Stop(); }

// A second handler for the same path replaces the first.
void Listener::Handle(std::string path, Handler handler) { impl_->routes[std::move(path)] = std::move(handler); }

void Listener::SetGuard(Guard guard) { impl_->guard = std::move(guard); }

base::Error Listener::Bind(const std::string& address, bool loopback_only) {
  const std::string trimmed = base::TrimSpace(address);
  auto split = base::SplitHostPort(trimmed);
  if (!split.ok()) return base::Error::New("listen tcp: " + split.err.message());
  // The port must fit in 16 bits; 0 asks the kernel to choose one.
  auto port = base::ParseUint(split.value.port, 16);
  if (!port.ok()) {
    return base::Error::New("listen tcp " + trimmed + ": invalid port " + base::Quote(split.value.port));
  }
  auto target = ChooseTarget(split.value.host, trimmed, loopback_only);
  if (!target.ok()) return target.err;
  auto fd = OpenListeningSocket(target.value, static_cast<int>(port.value));
  if (!fd.ok()) return fd.err;

  beast::error_code ec;
  // The acceptor takes ownership of the descriptor only on success; on failure it is closed here.
  impl_->acceptor.assign(target.value.family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.value, ec);
  if (ec) {
    ::close(fd.value);
    return base::Error::New("listen tcp " + trimmed + ": " + ec.message());
  }
  port_ = BoundPort(fd.value);
  bind_host_ = target.value.host;
  // address_ uses the host as it was written, not the chosen bind target, together with the bound
  // port.
  address_ = base::JoinHostPort(split.value.host, std::to_string(port_));
  return {};
}

void Listener::Start(std::function<void()> on_unexpected_exit) {
  Impl& impl = *impl_;
  impl.on_unexpected_exit = std::move(on_unexpected_exit);
  impl.Accept();
  // Accept is queued before the threads start, and at least one thread runs even if limits.threads
  // is 0 or negative.
  for (int i = 0; i < std::max(1, impl_->limits.threads); ++i) {
    impl.threads.emplace_back([&impl] { impl.ioc.run(); });
  }
}

void Listener::Stop() {
  Impl& impl = *impl_;
  // exchange makes a second call, such as the one from the destructor, do nothing.
  if (impl.stopping.exchange(true)) return;
  // The acceptor and the retry timer are closed from a handler posted to ioc, not touched directly
  // from this thread.
  asio::post(impl.ioc, [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.retry.cancel();
  });
  {
    // Each live session is asked, under mu, to close its socket on its own strand.
    std::lock_guard lock(impl.mu);
    for (auto& [address, open] : impl.by_address) {
      for (auto& s : open) {
        if (auto live = s.lock()) live->Close();
      }
    }
  }
  // Stopping ioc makes run() return in every worker, so the joins below can finish.
  impl.ioc.stop();
  for (auto& t : impl.threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace larkspindle::service
