#include "desktop-app/internal/shell/shell.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace larkspindle::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class WsSession;
class HttpSession;

struct Shell::Impl {
  // Guards io, which call threads and emitters post to from anywhere
  // (shared); it is gone once Run has finished (exclusive), and posts and
  // sends are then dropped. Off the I/O thread a page is held (and so
  // possibly destroyed, closing its socket) only under a shared lock with
  // io still there.
  std::shared_mutex io_mu;
  std::unique_ptr<net::io_context> io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::signal_set> signals;
  std::thread io_thread;

  // Accepting, on the I/O thread: the wait after a failed accept, and a
  // descriptor held in reserve, given up to accept and drop connections
  // when there is no other (libuv's way).
  std::unique_ptr<net::steady_timer> accept_timer;
  std::chrono::milliseconds accept_delay{0};
  int reserve_fd = -1;

  // The connections that have not yet shown a session, oldest first; each
  // knows its place.
  std::mutex unproven_mu;
  std::list<std::weak_ptr<HttpSession>> unproven;

  mutable std::mutex pages_mu;
  std::vector<std::weak_ptr<WsSession>> pages;

  void Post(std::function<void()> fn) {
    std::shared_lock lock(io_mu);
    if (io) net::post(*io, std::move(fn));
  }
  // Sends text to the page if both it and the I/O context are still there.
  void SendTo(const std::weak_ptr<WsSession>& page, std::string text);

  static base::Error Listen(Shell& shell, int first_port);
  static void Accept(const std::shared_ptr<Shell>& shell);
  // A failed accept: drops what waits with the reserve descriptor when
  // descriptors ran out, and tries again after a growing wait.
  static void AcceptFailed(const std::shared_ptr<Shell>& shell, const beast::error_code& ec);
  void DropWaitingConnections();
  // *proven: the request showed a session or redeemed a launch code.
  static Response HandleHttp(Shell& shell, const Request& req, bool* proven);
  static bool AllowUpgrade(Shell& shell, const Request& req);
  static void OnPageMessage(const std::shared_ptr<Shell>& shell, const std::shared_ptr<WsSession>& page,
                            std::string_view text);
  static void AddPage(Shell& shell, const std::shared_ptr<WsSession>& page);
  static void RemovePage(Shell& shell, const WsSession* page);
  static std::vector<std::shared_ptr<WsSession>> LivePages(Shell& shell);
};

namespace {

// {"id":id,"result":value} or {"id":id,"error":text}, compact.
std::string ReplyText(const base::Json& id, const base::Result<base::Json>& result) {
  constexpr base::JsonEncodeOptions kCompact{.indent = -1, .escape_html = false};
  std::string out = "{\"id\":";
  out += base::EncodeJson(id, kCompact);
  if (result.err) {
    out += ",\"error\":";
    out += base::EncodeJson(base::Json(result.err.message()), kCompact);
  } else {
    out += ",\"result\":";
    out += base::EncodeJson(result.value, kCompact);
  }
  out += '}';
  return out;
}

void SetCommonHeaders(Response& res) {
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-store");
}

Response MakeResponse(const Request& req, http::status status, std::string_view type, std::string body) {
  Response res{status, req.version()};
  SetCommonHeaders(res);
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    res.content_length(body.size());
  } else {
    res.body() = std::move(body);
    res.prepare_payload();
  }
  return res;
}

Response Forbidden(const Request& req) {
  Response res = MakeResponse(req, http::status::forbidden, "text/plain; charset=utf-8", "forbidden\n");
  res.keep_alive(false);
  return res;
}

// A request naming its host or its origin twice says two things at once;
// neither is believed (RFC 7230, section 5.4).
bool AmbiguousHead(const Request& req) {
  return req.count(http::field::host) > 1 || req.count(http::field::origin) > 1;
}

// A path that, once unescaped, climbs out of where it starts.
bool ClimbsOut(std::string_view path) {
  for (const auto& segment : base::Split(path, "/")) {
    if (segment == "..") return true;
  }
  return false;
}

Response BadRequest(const Request& req) {
  Response res = MakeResponse(req, http::status::bad_request, "text/plain; charset=utf-8", "bad request\n");
  res.keep_alive(false);
  return res;
}

}  // namespace

// One WebSocket of a page: reads calls and the page-loaded message, writes
// replies and events in order. Every handler of the connection runs on its
// strand (the stream's executor), and so does every use of ws_ and queue_:
// Send, from any other thread, posts the message there.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, std::shared_ptr<Shell> shell)
      : ws_(std::move(stream)), shell_(std::move(shell)) {}

  void Start(Request req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set("Content-Security-Policy", kContentSecurityPolicy);
      res.set("Referrer-Policy", "no-referrer");
      // The protocol chosen among those offered (RFC 6455), never the one
      // that carries the secret.
      res.set(http::field::sec_websocket_protocol, kSocketProtocol);
    }));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      Shell::Impl::AddPage(*self->shell_, self);
      self->Read();
    });
  }

  // From any thread but the I/O thread, holding Impl::io_mu shared with
  // the I/O context there. Never waits.
  void Send(std::string text) {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), text = std::move(text)]() mutable { self->Enqueue(std::move(text)); });
  }

  // On the connection's strand.
  void Enqueue(std::string text) {
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) Write();
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        Shell::Impl::RemovePage(*self->shell_, self.get());
        return;
      }
      // A flat buffer holds the message in one piece.
      const auto data = self->buffer_.data();
      std::string text(static_cast<const char*>(data.data()), data.size());
      self->buffer_.consume(self->buffer_.size());
      self->Read();
      Shell::Impl::OnPageMessage(self->shell_, self, text);
    });
  }

  void Write() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->queue_.clear();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->Write();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::shared_ptr<Shell> shell_;
};

// One HTTP connection: requests in turn, until an upgrade hands the
// connection to a WsSession or either side closes.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // socket's executor is the connection's strand.
  HttpSession(tcp::socket socket, std::shared_ptr<Shell> shell)
      : stream_(std::move(socket)), shell_(std::move(shell)) {}
  ~HttpSession() { Proven(); }

  net::any_io_executor Executor() { return stream_.get_executor(); }

  // On the I/O thread, once accepted: counted among the connections that
  // have not shown a session; the oldest of them goes when there are too many.
  void Admit() {
    Shell::Impl& impl = *shell_->impl_;
    std::shared_ptr<HttpSession> oldest;
    {
      std::lock_guard lock(impl.unproven_mu);
      if (impl.unproven.size() >= shell_->options_.max_unproven_connections) {
        // One that is going already leaves its place itself.
        for (auto it = impl.unproven.begin(); it != impl.unproven.end(); ++it) {
          oldest = it->lock();
          if (!oldest) continue;
          impl.unproven.erase(it);
          oldest->slot_.reset();
          break;
        }
      }
      slot_ = impl.unproven.insert(impl.unproven.end(), weak_from_this());
    }
    if (oldest) net::post(oldest->Executor(), [oldest] { oldest->Close(); });
  }

  void Read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    // A connection that has not shown a session gets a short while for its
    // request; one that has may idle between requests.
    if (proven_) {
      stream_.expires_after(kIdleConnectionLimit);
    } else {
      stream_.expires_after(shell_->options_.first_request_limit);
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // On the strand; nothing once the connection went to its WebSocket.
  void Close() {
    if (handed_over_) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

 private:
  // No longer counted among the unproven.
  void Proven() {
    proven_ = true;
    Shell::Impl& impl = *shell_->impl_;
    std::lock_guard lock(impl.unproven_mu);
    if (slot_) {
      impl.unproven.erase(*slot_);
      slot_.reset();
    }
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      Close();
      return;
    }
    Request req = parser_->release();
    if (AmbiguousHead(req)) {
      Write(BadRequest(req));
      return;
    }
    if (websocket::is_upgrade(req)) {
      if (!Shell::Impl::AllowUpgrade(*shell_, req)) {
        Write(Forbidden(req));
        return;
      }
      Proven();
      handed_over_ = true;
      stream_.expires_never();
      std::make_shared<WsSession>(std::move(stream_), shell_)->Start(std::move(req));
      return;
    }
    bool proven = false;
    Response res = Shell::Impl::HandleHttp(*shell_, req, &proven);
    if (proven) Proven();
    Write(std::move(res));
  }

  void Write(Response res) {
    auto msg = std::make_shared<Response>(std::move(res));
    const bool close = msg->need_eof();
    http::async_write(stream_, *msg, [self = shared_from_this(), msg, close](beast::error_code ec, size_t) {
      if (ec || close) {
        self->Close();
        return;
      }
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Shell> shell_;
  bool proven_ = false;
  bool handed_over_ = false;
  // Its place among the unproven (under Impl::unproven_mu).
  std::optional<std::list<std::weak_ptr<HttpSession>>::iterator> slot_;
};

base::Error Shell::Impl::Listen(Shell& shell, int first_port) {
  Impl& impl = *shell.impl_;
  const int last_port = first_port == 0 ? 0 : std::min(first_port + 100, 65535);
  beast::error_code first_error;
  std::string first_step;
  for (int port = first_port; port <= last_port; ++port) {
    auto acceptor = std::make_unique<tcp::acceptor>(*impl.io);
    beast::error_code ec;
    std::string step = "socket";
    acceptor->open(tcp::v4(), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) {
      step = "bind";
      acceptor->bind(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    }
    if (!ec) {
      step = "listen";
      acceptor->listen(net::socket_base::max_listen_connections, ec);
    }
    // Accepts to drop (DropWaitingConnections) must never wait.
    if (!ec) acceptor->native_non_blocking(true, ec);
    if (!ec) {
      shell.port_ = acceptor->local_endpoint().port();
      impl.acceptor = std::move(acceptor);
      impl.accept_timer = std::make_unique<net::steady_timer>(*impl.io);
      impl.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      return {};
    }
    if (!first_error) {
      first_error = ec;
      first_step = step;
    }
    if (ec != net::error::address_in_use) break;
  }
  std::string text = first_error.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error::New("listen tcp 127.0.0.1:" + std::to_string(first_port) + ": " + first_step + ": " + text);
}

void Shell::Impl::Accept(const std::shared_ptr<Shell>& shell) {
  Impl& impl = *shell->impl_;
  // Each connection's handlers run on a strand of its own.
  impl.acceptor->async_accept(net::make_strand(*impl.io), [shell](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    Impl& impl = *shell->impl_;
    if (!impl.acceptor || !impl.acceptor->is_open()) return;
    if (ec) {
      AcceptFailed(shell, ec);
      return;
    }
    impl.accept_delay = std::chrono::milliseconds(0);
    if (impl.reserve_fd < 0) impl.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(std::move(socket), shell);
    session->Admit();
    // Starts on the connection's strand like every later handler.
    net::dispatch(session->Executor(), [session] { session->Read(); });
    Accept(shell);
  });
}

void Shell::Impl::AcceptFailed(const std::shared_ptr<Shell>& shell, const beast::error_code& ec) {
  Impl& impl = *shell->impl_;
  const bool out_of_descriptors = ec == net::error::no_descriptors || ec.value() == ENFILE;
  const bool out_of_memory = ec == net::error::no_buffer_space || ec == net::error::no_memory;
  if (!out_of_descriptors && !out_of_memory) {
    // The client gave up before it was accepted, and the like.
    Accept(shell);
    return;
  }
  // Accepting again at once would fail again at once, as long as nothing
  // frees a descriptor: wait, longer each time.
  if (out_of_descriptors) impl.DropWaitingConnections();
  impl.accept_delay = impl.accept_delay.count() == 0 ? kAcceptRetryFirst
                                                     : std::min(impl.accept_delay * 2, kAcceptRetryMost);
  impl.accept_timer->expires_after(impl.accept_delay);
  impl.accept_timer->async_wait([shell](beast::error_code wait_ec) {
    if (wait_ec) return;
    Impl& impl = *shell->impl_;
    if (impl.acceptor && impl.acceptor->is_open()) Accept(shell);
  });
}

void Shell::Impl::DropWaitingConnections() {
  // The clients waiting in the backlog are told no at once rather than
  // left to wait for descriptors that may not come.
  if (reserve_fd < 0) return;
  ::close(reserve_fd);
  reserve_fd = -1;
  for (int dropped = 0; dropped < 64; ++dropped) {
    const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
  }
  reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Response Shell::Impl::HandleHttp(Shell& shell, const Request& req, bool* proven) {
  const std::string host(req[http::field::host]);
  if (!HostAllowed(host, shell.Port())) return Forbidden(req);

  const std::string_view target = req.target();
  const size_t qmark = target.find('?');
  const std::string_view raw_path = target.substr(0, qmark);
  const std::string_view raw_query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

  if (raw_path == "/" && !raw_query.empty()) {
    auto query = base::ParseQuery(raw_query);
    if (query.value.Has("launch")) {
      if (req.method() != http::verb::get) return Forbidden(req);
      const std::string code = query.value.Get("launch");
      auto grant = shell.gate_->RedeemLaunchCode(code);
      // Used or expired, the code is gone and so is its page.
      shell.launch_pages_.Remove(code);
      if (!grant) return Forbidden(req);
      *proven = true;
      const std::string base = SessionBase(grant->prefix);
      // A browser sent here by a page of another site (as our launch page,
      // a file:// page, sends it) would not carry a SameSite=Strict cookie
      // on the redirect that follows; it is told to go on from a page of
      // ours instead, whose own navigation carries it.
      Response res;
      if (base::ToLowerAscii(req["Sec-Fetch-Site"]) == "cross-site") {
        res = MakeResponse(req, http::status::ok, "text/html; charset=utf-8",
                           "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=" + base +
                               "\"><title>LarkSpindle</title>\n");
      } else {
        res = MakeResponse(req, http::status::see_other, "text/plain; charset=utf-8", "");
        res.set(http::field::location, base);
      }
      res.set(http::field::set_cookie,
              std::string(kSessionCookieName) + "=" + grant->token + "; Path=" + base + "; HttpOnly; SameSite=Strict");
      return res;
    }
  }

  // Everything else lies under the base of the session whose cookie it
  // carries, and stays there once unescaped.
  const auto scoped = SplitSessionPath(raw_path);
  const std::optional<std::string> socket_secret =
      scoped ? shell.gate_->SocketSecret(CookieValue(req[http::field::cookie], kSessionCookieName), scoped->prefix)
             : std::nullopt;
  if (!socket_secret) return Forbidden(req);
  *proven = true;
  auto path = base::PathUnescape(scoped->rest);
  if (!path.err && ClimbsOut(path.value)) return Forbidden(req);

  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response res = MakeResponse(req, http::status::method_not_allowed, "text/plain; charset=utf-8",
                                "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  if (scoped->rest == std::string("/") + kSocketPath) {
    return MakeResponse(req, http::status::bad_request, "text/plain; charset=utf-8", "websocket upgrade required\n");
  }

  if (path.err || path.value.empty() || path.value[0] != '/' || base::CleanPath(path.value) != path.value) {
    if (path.err || path.value != "/") {
      return MakeResponse(req, http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
    }
  }
  std::string rel = path.value.substr(1);
  const bool index = rel.empty() || rel == "index.html";
  if (index) rel = "index.html";
  const std::string_view* data = shell.options_.assets.Find(rel);
  if (!data) return MakeResponse(req, http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
  // Every load of the page hands it the socket secret again.
  return MakeResponse(req, http::status::ok, ContentTypeFor(rel),
                      index ? InsertShellMarker(*data, *socket_secret) : std::string(*data));
}

bool Shell::Impl::AllowUpgrade(Shell& shell, const Request& req) {
  const std::string_view host = req[http::field::host];
  const auto scoped = SplitSessionPath(req.target());
  // The page's socket secret opens its socket; the cookie, which another
  // port can crowd out of the browser's jar, neither is needed nor does it
  // do alone.
  std::string protocols;
  const auto offered = req.equal_range(http::field::sec_websocket_protocol);
  for (auto it = offered.first; it != offered.second; ++it) {
    if (!protocols.empty()) protocols += ", ";
    protocols += std::string(it->value());
  }
  return req.method() == http::verb::get && scoped && scoped->rest == std::string("/") + kSocketPath &&
         HostAllowed(host, shell.Port()) && OriginAllowed(req[http::field::origin], host) &&
         shell.gate_->ValidSocketSecret(scoped->prefix, OfferedSocketSecret(protocols));
}

void Shell::Impl::OnPageMessage(const std::shared_ptr<Shell>& shell, const std::shared_ptr<WsSession>& page,
                                std::string_view text) {
  // Runs on the page's strand: replies made here are queued with Enqueue.
  auto parsed = base::ParseJson(text);
  if (parsed.err || !parsed.value.is_object()) return;
  base::Json& msg = parsed.value;

  auto type = msg.find("type");
  if (type != msg.end() && type->is_string() && type->get<std::string>() == kPageLoadedMessage) {
    shell->PostMain([shell] {
      if (shell->options_.on_dom_ready) shell->options_.on_dom_ready(shell);
    });
    return;
  }

  auto method_it = msg.find("method");
  auto id_it = msg.find("id");
  if (method_it == msg.end()) {
    // Not a call; one that carries an id is still told why.
    if (id_it != msg.end()) page->Enqueue(ReplyText(*id_it, base::Error::New("invalid call: method is missing")));
    return;
  }
  base::Json id;
  if (id_it != msg.end()) id = std::move(*id_it);
  if (!method_it->is_string()) {
    page->Enqueue(ReplyText(id, base::Error::New("invalid call: method must be a string")));
    return;
  }
  const std::string& method = method_it->get_ref<const std::string&>();
  base::Json args = base::Json::array();
  if (auto it = msg.find("args"); it != msg.end()) args = std::move(*it);

  if (method == kToggleMaximiseMethod) {
    bool was = shell->maximised_.load();
    while (!shell->maximised_.compare_exchange_weak(was, !was)) {
    }
    if (shell->options_.toggle_maximise) shell->options_.toggle_maximise();
    page->Enqueue(ReplyText(id, base::Json()));
    return;
  }

  if (method == kSetThemeMethod) {
    const std::string theme = args.is_array() && args.size() == 1 && args[0].is_string() ? args[0].get<std::string>() : "";
    if (theme != "dark" && theme != "light") {
      page->Enqueue(ReplyText(id, base::Error::New("unknown theme: want \"dark\" or \"light\"")));
      return;
    }
    if (shell->options_.set_theme) shell->options_.set_theme(theme);
    page->Enqueue(ReplyText(id, base::Json()));
    return;
  }

  const BoundMethod* fn = shell->options_.bound ? shell->options_.bound->Find(method) : nullptr;
  if (!fn) {
    page->Enqueue(ReplyText(id, base::Error::New("unknown method " + method)));
    return;
  }
  try {
    // On a call thread with no time limit: a slow method holds up nothing
    // but the calls waiting for a free thread. The task keeps the shell
    // alive (fn is one of its methods) and sends the reply to the page if
    // it is still there.
    // Queued as this page's: pages take turns for free threads.
    shell->calls_.Run(reinterpret_cast<uintptr_t>(page.get()), [shell, fn, id, args = std::move(args),
                                                                 page = std::weak_ptr<WsSession>(page)] {
      base::Result<base::Json> result;
      try {
        result = (*fn)(args);
      } catch (const std::exception& e) {
        result = base::Error::New(e.what());
      } catch (...) {
        result = base::Error::New("bound method failed");
      }
      shell->impl_->SendTo(page, ReplyText(id, result));
    });
  } catch (const std::exception& e) {
    page->Enqueue(ReplyText(id, base::Error::New(std::string("cannot start call: ") + e.what())));
  }
}

void Shell::Impl::SendTo(const std::weak_ptr<WsSession>& page, std::string text) {
  std::shared_lock lock(io_mu);
  if (!io) return;  // the shell has finished: dropped
  if (auto live = page.lock()) live->Send(std::move(text));
}

void Shell::Impl::AddPage(Shell& shell, const std::shared_ptr<WsSession>& page) {
  std::lock_guard lock(shell.impl_->pages_mu);
  auto& pages = shell.impl_->pages;
  std::erase_if(pages, [](const std::weak_ptr<WsSession>& p) { return p.expired(); });
  pages.push_back(page);
}

void Shell::Impl::RemovePage(Shell& shell, const WsSession* page) {
  std::lock_guard lock(shell.impl_->pages_mu);
  std::erase_if(shell.impl_->pages, [page](const std::weak_ptr<WsSession>& p) {
    auto live = p.lock();
    return !live || live.get() == page;
  });
}

std::vector<std::shared_ptr<WsSession>> Shell::Impl::LivePages(Shell& shell) {
  std::lock_guard lock(shell.impl_->pages_mu);
  std::vector<std::shared_ptr<WsSession>> out;
  for (const auto& p : shell.impl_->pages) {
    if (auto live = p.lock()) out.push_back(std::move(live));
  }
  return out;
}

std::shared_ptr<Shell> Shell::New(Options options) {
  return std::shared_ptr<Shell>(new Shell(std::move(options)));
}

Shell::Shell(Options options)
    : options_(std::move(options)), launch_pages_(options_.launch_page_dir, options_.launch_page_fallback_dir), impl_(std::make_shared<Impl>()) {
  if (!options_.clock) options_.clock = base::DefaultClock();
  if (!options_.opener) options_.opener = std::make_shared<platform::SystemOpener>();
  if (!options_.chooser) options_.chooser = std::make_shared<platform::ZenityDirectoryChooser>();
  if (!options_.print_line) {
    options_.print_line = [](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    };
  }
  gate_ = std::make_unique<AccessGate>(options_.launch_code_lifetime, options_.clock);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Shell::~Shell() {
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
}

std::string Shell::NewLaunchURL() {
  return "http://127.0.0.1:" + std::to_string(Port()) + "/?launch=" + gate_->NewLaunchCode();
}

size_t Shell::ConnectedPages() const {
  std::lock_guard lock(impl_->pages_mu);
  return static_cast<size_t>(
      std::count_if(impl_->pages.begin(), impl_->pages.end(), [](const auto& p) { return !p.expired(); }));
}

void Shell::PostMain(std::function<void()> task) {
  std::lock_guard lock(main_mu_);
  if (quit_) return;  // the loop has ended: nothing would run it
  main_queue_.push_back(std::move(task));
  main_cv_.notify_one();
}

void Shell::Quit() {
  std::lock_guard lock(main_mu_);
  quit_ = true;
  main_cv_.notify_all();
}

void Shell::EmitEvent(const std::string& name, const base::Json& payload) {
  base::Json event = base::Json::object();
  event["event"] = name;
  event["payload"] = payload;
  const std::string text = base::EncodeJson(event, {.indent = -1, .escape_html = false});
  std::shared_lock lock(impl_->io_mu);
  if (!impl_->io) return;
  for (const auto& page : Impl::LivePages(*this)) page->Send(text);
}

base::Result<std::string> Shell::OpenDirectoryDialog(const platform::DirectoryDialogOptions& options) {
  return options_.chooser->ChooseDirectory(options);
}

base::Error Shell::OpenInBrowser(const std::string& launch_url) {
  const size_t qmark = launch_url.find('?');
  const std::string code =
      qmark == std::string::npos ? "" : base::ParseQuery(launch_url.substr(qmark + 1)).value.Get("launch");
  if (code.empty()) return base::Error::New("not a launch URL");
  const auto lifetime = options_.launch_code_lifetime;
  auto page = launch_pages_.Write(code, launch_url, options_.clock->Steady() + lifetime);
  if (page.err) return page.err;
  // A page whose code is never used goes when the code expires.
  impl_->Post([self = shared_from_this(), lifetime] {
    auto timer = std::make_shared<net::steady_timer>(*self->impl_->io, lifetime);
    timer->async_wait([self, timer](beast::error_code ec) {
      if (!ec) self->launch_pages_.RemoveExpired(self->options_.clock->Steady());
    });
  });
  auto err = options_.opener->Open(FileUrl(page.value));
  if (err) launch_pages_.Remove(code);
  return err;
}

void Shell::Announce(const std::string& url) {
  options_.print_line("LarkSpindle UI: " + url);
  if (!options_.open_browser) return;
  if (auto err = OpenInBrowser(url)) {
    std::fprintf(stderr, "LarkSpindle: 无法打开浏览器: %s\n", err.message().c_str());
  }
}

void Shell::Show() {
  if (Port() == 0 || ConnectedPages() > 0) return;
  Announce(NewLaunchURL());
}

void Shell::AnnounceLaunch() {
  if (Port() == 0) return;
  Announce(NewLaunchURL());
}

base::Error Shell::Run() {
  if (ran_.exchange(true)) return base::Error::New("shell: already run");
  auto self = shared_from_this();
  {
    std::unique_lock lock(impl_->io_mu);
    impl_->io = std::make_unique<net::io_context>(1);
  }
  if (auto err = Impl::Listen(*this, options_.port)) {
    std::lock_guard lock(impl_->io_mu);
    impl_->acceptor.reset();
    impl_->io.reset();
    return err;
  }
  if (options_.handle_signals) {
    impl_->signals = std::make_unique<net::signal_set>(*impl_->io, SIGINT, SIGTERM);
    impl_->signals->async_wait([self](beast::error_code ec, int) {
      if (!ec) self->Quit();
    });
  }
  impl_->work.emplace(impl_->io->get_executor());
  Impl::Accept(self);
  impl_->io_thread = std::thread([io = impl_->io.get()] { io->run(); });

  launch_pages_.SweepStale(options_.clock->Now() - options_.launch_code_lifetime);
  Announce(NewLaunchURL());

  std::thread([self] {
    if (self->options_.on_startup) self->options_.on_startup(self);
    std::lock_guard lock(self->main_mu_);
    self->startup_done_ = true;
    self->main_cv_.notify_all();
  }).detach();

  {
    std::unique_lock lock(main_mu_);
    while (true) {
      main_cv_.wait(lock, [this] { return quit_ || !main_queue_.empty(); });
      if (quit_) break;
      auto task = std::move(main_queue_.front());
      main_queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    main_queue_.clear();
    // A quit that arrives while start-up still runs waits for it: shut-down
    // must stop what start-up starts, not race with it.
    main_cv_.wait(lock, [this] { return startup_done_; });
  }

  // No new pages while shutting down.
  impl_->Post([impl = impl_] {
    beast::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
    if (impl->accept_timer) impl->accept_timer->cancel();
  });
  if (options_.on_shutdown) options_.on_shutdown(self);

  {
    std::lock_guard lock(impl_->io_mu);
    impl_->work.reset();
    impl_->io->stop();
  }
  impl_->io_thread.join();
  {
    // Pending handlers hold the connections, and they hold the shell:
    // dropping the I/O context breaks that cycle and closes every socket.
    std::lock_guard lock(impl_->io_mu);
    impl_->signals.reset();
    impl_->accept_timer.reset();
    impl_->acceptor.reset();
    impl_->io.reset();
    if (impl_->reserve_fd >= 0) ::close(impl_->reserve_fd);
    impl_->reserve_fd = -1;
  }
  {
    std::lock_guard lock(impl_->pages_mu);
    impl_->pages.clear();
  }
  launch_pages_.RemoveAll();
  cancel_();
  return {};
}

}  // namespace larkspindle::shell
