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

// What a redeemed launch code gives: the session token, kept by the browser as
// a cookie, and the secret path segment under which that session's page and
// WebSocket live ("/s/<prefix>/"). The cookie is scoped to that path, so a
// browser never sends it to another port of the loopback address (browsers
// share cookies across ports), and a cookie that leaks anyway is of no use
// without the prefix.
struct SessionGrant {
  std::string token;
  std::string prefix;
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

 private:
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
// index.html with <meta name="larkspindle-shell" content="1"> right after
// its <head> tag (at the very start when there is none).
std::string InsertShellMarker(std::string_view html);

}  // namespace larkspindle::shell
