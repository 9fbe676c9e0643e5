#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/timeutil.h"

namespace larkspindle::shell {

inline constexpr const char* kSessionCookieName = "larkspindle_session";

// Who may use the loopback shell. A launch code is handed out on the launch
// line; it is random, works once and only for a short time, and is exchanged
// for a session token that the browser keeps as a cookie. Every other request
// must carry a known session token. Thread-safe.
class AccessGate {
 public:
  AccessGate(std::chrono::steady_clock::duration launch_lifetime, std::shared_ptr<base::Clock> clock);

  // A fresh launch code; earlier ones stay valid until used or expired.
  std::string NewLaunchCode();
  // Consumes code: a new session token when the code is known and not
  // expired, else nothing. A code never works a second time.
  std::optional<std::string> RedeemLaunchCode(std::string_view code);
  bool ValidSession(std::string_view token) const;

 private:
  const std::chrono::steady_clock::duration lifetime_;
  const std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> codes_;  // code -> expiry
  std::set<std::string> sessions_;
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
