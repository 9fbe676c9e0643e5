#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timeutil.h"

namespace larkspindle::shell {

inline constexpr const char* kSessionCookieName = "larkspindle_session";
// The WebSocket subprotocols of a page: the one the shell answers with, and
// the one that carries the session's socket secret after this prefix.
inline constexpr const char* kSocketProtocol = "larkspindle";
inline constexpr const char* kSocketSecretProtocolPrefix = "larkspindle.secret.";
// The meta element of index.html that hands the page its socket secret.
inline constexpr const char* kSocketSecretMetaName = "larkspindle-socket";

// What a redeemed launch code gives: the session token, kept by the browser as
// a cookie, the secret path segment under which that session's page and
// WebSocket live ("/s/<prefix>/"), and the secret with which the page opens
// its WebSocket. The cookie is scoped to that path, so a browser never sends
// it to another port of the loopback address (browsers share cookies across
// ports), and a cookie that leaks anyway is of no use without the prefix.
// The page keeps the socket secret in its own memory, which no other port
// can reach, while another port can crowd the cookie out of the browser's
// jar: a running page keeps its socket without the cookie.
struct SessionGrant {
  std::string token;
  std::string prefix;
  std::string socket_secret;
};

// "/s/<prefix>/": where a session's page is served.
std::string SessionBase(std::string_view prefix);

// A request path under a session's base: the prefix segment and the rest,
// which begins with "/" ("/s/p/assets/a.js" gives "p" and "/assets/a.js").
// Nothing for a path that is not of that form (no "/s/", an empty prefix, or
// no "/" after it). Works on the path as it came, escapes and all.
struct SessionPath {
  std::string prefix;
  std::string rest;
};
std::optional<SessionPath> SplitSessionPath(std::string_view raw_path);

// Who may use the loopback shell. A launch code is handed out on the launch
// line; it is random, works once and only for a short time, and is exchanged
// for a session (SessionGrant). Every other request must carry a known
// session token under that session's own prefix. Thread-safe.
class AccessGate {
 public:
  AccessGate(std::chrono::steady_clock::duration launch_lifetime, std::shared_ptr<base::Clock> clock);

  // A fresh launch code; earlier ones stay valid until used or expired.
  std::string NewLaunchCode();
  // Consumes code: a new session when the code is known and not expired,
  // else nothing. A code never works a second time.
  std::optional<SessionGrant> RedeemLaunchCode(std::string_view code);
  // token is a session's and prefix is that same session's.
  bool ValidSession(std::string_view token, std::string_view prefix) const;
  // The socket secret of the session of token and prefix; nothing when
  // they are not one session's.
  std::optional<std::string> SocketSecret(std::string_view token, std::string_view prefix) const;
  // secret is the socket secret of the session of prefix.
  bool ValidSocketSecret(std::string_view prefix, std::string_view secret) const;

 private:
  // Under mu_: the session whose two fields are a and b (neither empty);
  // every session is compared in full, so that no timing tells how close a
  // guess came.
  const SessionGrant* FindLocked(std::string SessionGrant::*field_a, std::string_view a,
                                 std::string SessionGrant::*field_b, std::string_view b) const;

  const std::chrono::steady_clock::duration lifetime_;
  const std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> codes_;  // code -> expiry
  std::vector<SessionGrant> sessions_;
};

// The Host header is this shell's own address: "127.0.0.1:<port>" or
// "localhost:<port>" (the port may be left out only when it is 80).
bool HostAllowed(std::string_view host, int port);
// The Origin of a WebSocket upgrade is the page's own: "http://" + host.
bool OriginAllowed(std::string_view origin, std::string_view host);
// The value of the named cookie in a Cookie header; empty when absent.
std::string CookieValue(std::string_view header, std::string_view name);
// The socket secret a WebSocket handshake offers in its
// Sec-WebSocket-Protocol header (one or more headers joined by ", "): the
// rest of a "larkspindle.secret." protocol, when "larkspindle" is offered
// beside it; empty otherwise.
std::string OfferedSocketSecret(std::string_view protocols);
// index.html with <meta name="larkspindle-shell" content="1"> and, when
// socket_secret is not empty, <meta name="larkspindle-socket"
// content="<socket_secret>"> right after its <head> tag (at the very start
// when there is none).
std::string InsertShellMarker(std::string_view html, std::string_view socket_secret = "");

}  // namespace larkspindle::shell
