#pragma once

// A small Beast client for the shell's tests and benchmarks: plain HTTP
// requests and one page's WebSocket, on 127.0.0.1 only. Reads give up after
// a generous receive timeout so that a broken shell fails a test instead of
// hanging it.

#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/json.h"
#include "internal/base/url.h"

namespace larkspindle::shell::testclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

inline void SetReceiveTimeout(tcp::socket& socket, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined with "\n"
  std::string body;
  std::string error;  // transport failure
};

inline HttpAnswer Request(int port, http::verb verb, const std::string& target,
                          const std::map<std::string, std::string>& headers) {
  HttpAnswer out;
  try {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    SetReceiveTimeout(socket, 30);
    http::request<http::string_body> req{verb, target, 11};
    for (const auto& [k, v] : headers) req.set(k, v);
    req.set(http::field::connection, "close");
    http::write(socket, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.skip(verb == http::verb::head);
    http::read(socket, buf, parser);
    auto res = parser.release();
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto& slot = out.headers[name];
      if (!slot.empty()) slot += "\n";
      slot += std::string(field.value());
    }
    out.body = res.body();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// How many threads of this process carry name (as a thread names itself).
inline int CountThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

inline std::string HostOf(int port) { return "127.0.0.1:" + std::to_string(port); }

inline HttpAnswer Get(int port, const std::string& target, const std::string& cookie = "",
                      const std::string& host = "") {
  std::map<std::string, std::string> headers{{"Host", host.empty() ? HostOf(port) : host}};
  if (!cookie.empty()) headers["Cookie"] = cookie;
  return Request(port, http::verb::get, target, headers);
}

// What a browser keeps from following a launch URL: the session cookie and
// where the launch sent it.
struct Session {
  std::string cookie;  // "name=value"; "" when the launch was refused
  std::string base;    // the redirect's target, "/s/<prefix>/"
  std::string secret;  // the socket secret the page was handed
  bool empty() const { return cookie.empty(); }
  // The page's WebSocket, beside the page.
  std::string SocketPath() const { return base + "__shell/ws"; }
  // The Sec-WebSocket-Protocol header the page's socket offers.
  std::string SocketProtocols() const { return OfferedProtocols(secret); }
  static std::string OfferedProtocols(const std::string& secret) {
    return std::string("larkspindle, larkspindle.secret.") + secret;
  }
};

// The socket secret in a page's index.html; "" when it has none.
inline std::string SocketSecretIn(const std::string& html) {
  static const std::string kMeta = "<meta name=\"larkspindle-socket\" content=\"";
  const auto at = html.find(kMeta);
  if (at == std::string::npos) return "";
  const auto from = at + kMeta.size();
  return html.substr(from, html.find('"', from) - from);
}

// Follows the launch URL's path and query as a browser does, and loads the
// page it is sent to; an empty session when refused.
inline Session Launch(int port, const std::string& launch_url) {
  const auto pos = launch_url.find("/?launch=");
  if (pos == std::string::npos) return {};
  HttpAnswer res = Get(port, launch_url.substr(pos));
  if (res.status != 303) return {};
  const std::string& set = res.headers["set-cookie"];
  Session session{set.substr(0, set.find(';')), res.headers["location"], ""};
  session.secret = SocketSecretIn(Get(port, session.base, session.cookie).body);
  return session;
}

// The file that the file:// URL handed to the opener names; "" for any other
// kind of URL.
inline std::string LaunchPagePath(const std::string& opened) {
  auto u = base::ParseUrl(opened);
  if (u.err || u.value.scheme != "file" || !u.value.host.empty()) return "";
  return u.value.path;
}

// A launch page's text sends the browser to url, with or without scripts.
inline bool LaunchPageLeadsTo(const std::string& page, const std::string& url) {
  return page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">") != std::string::npos &&
         page.find("location.replace(\"" + url + "\")") != std::string::npos;
}

// One page's WebSocket.
class Page {
 public:
  Page() : ws_(io_) {}

  // The session's own socket, as its page opens it.
  int Connect(int port, const Session& session, const std::string& origin, const std::string& host = "") {
    return Connect(port, session.cookie, origin, host, session.SocketPath(), session.SocketProtocols());
  }
  // Returns the HTTP status of the handshake: 101 when upgraded. protocols:
  // the Sec-WebSocket-Protocol header, none when empty.
  int Connect(int port, const std::string& cookie, const std::string& origin, const std::string& host,
              const std::string& path, const std::string& protocols = "") {
    try {
      ws_.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
      SetReceiveTimeout(ws_.next_layer(), 30);
      ws_.set_option(websocket::stream_base::decorator([cookie, origin, protocols](websocket::request_type& req) {
        if (!cookie.empty()) req.set(http::field::cookie, cookie);
        if (!origin.empty()) req.set(http::field::origin, origin);
        if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
      }));
      websocket::response_type res;
      beast::error_code ec;
      ws_.handshake(res, host.empty() ? HostOf(port) : host, path, ec);
      chosen_protocol_ = std::string(res[http::field::sec_websocket_protocol]);
      return static_cast<int>(res.result_int());
    } catch (const std::exception&) {
      return -1;
    }
  }
  // The subprotocol the shell chose in its answer to the handshake.
  const std::string& ChosenProtocol() const { return chosen_protocol_; }

  void SendText(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  void SendJson(const base::Json& msg) { SendText(msg.dump()); }
  void Call(int id, const std::string& method, base::Json args = base::Json::array()) {
    SendJson({{"id", id}, {"method", method}, {"args", std::move(args)}});
  }
  void PageLoaded() { SendJson({{"type", "page-loaded"}}); }

  // The next message as JSON; a discarded value when the read fails.
  base::Json Receive() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return base::Json::value_t::discarded;
    return base::Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
  }

  websocket::stream<tcp::socket>& stream() { return ws_; }

  void Close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::string chosen_protocol_;
};

}  // namespace larkspindle::shell::testclient
