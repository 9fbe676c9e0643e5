#include "desktop-app/internal/shell/access.h"

#include <stdexcept>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace larkspindle::shell {

namespace {

std::string RandomToken() {
  auto bytes = base::RandomBytes(32);
  // Without randomness no code can be trusted; running on would be worse.
  if (bytes.err) throw std::runtime_error("random bytes: " + bytes.err.message());
  return base::Base64UrlEncode(bytes.value);
}

}  // namespace

AccessGate::AccessGate(std::chrono::steady_clock::duration launch_lifetime, std::shared_ptr<base::Clock> clock)
    : lifetime_(launch_lifetime), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

std::string AccessGate::NewLaunchCode() {
  std::string code = RandomToken();
  const auto now = clock_->Steady();
  std::lock_guard lock(mu_);
  for (auto it = codes_.begin(); it != codes_.end();) {
    it = it->second <= now ? codes_.erase(it) : std::next(it);
  }
  codes_.emplace(code, now + lifetime_);
  return code;
}

std::optional<std::string> AccessGate::RedeemLaunchCode(std::string_view code) {
  const auto now = clock_->Steady();
  std::lock_guard lock(mu_);
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (!base::ConstantTimeEquals(it->first, code)) continue;
    const bool live = now < it->second;
    codes_.erase(it);
    if (!live) return std::nullopt;
    std::string token = RandomToken();
    sessions_.insert(token);
    return token;
  }
  return std::nullopt;
}

bool AccessGate::ValidSession(std::string_view token) const {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  bool found = false;
  for (const auto& s : sessions_) found |= base::ConstantTimeEquals(s, token);
  return found;
}

bool HostAllowed(std::string_view host, int port) {
  const std::string h = base::ToLowerAscii(host);
  const std::string p = std::to_string(port);
  if (h == "127.0.0.1:" + p || h == "localhost:" + p) return true;
  return port == 80 && (h == "127.0.0.1" || h == "localhost");
}

bool OriginAllowed(std::string_view origin, std::string_view host) {
  return !host.empty() && base::ToLowerAscii(origin) == "http://" + base::ToLowerAscii(host);
}

std::string CookieValue(std::string_view header, std::string_view name) {
  for (const auto& part : base::Split(header, ";")) {
    const std::string item = base::TrimSpace(part);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (std::string_view(item).substr(0, eq) == name) return item.substr(eq + 1);
  }
  return {};
}

std::string InsertShellMarker(std::string_view html) {
  static constexpr std::string_view kMarker = "<meta name=\"larkspindle-shell\" content=\"1\">";
  const std::string lower = base::ToLowerAscii(html);
  size_t pos = 0;
  while ((pos = lower.find("<head", pos)) != std::string::npos) {
    const size_t after = pos + 5;
    if (after < lower.size() && (lower[after] == '>' || lower[after] == ' ' || lower[after] == '\t' ||
                                 lower[after] == '\n' || lower[after] == '\r')) {
      const size_t close = lower.find('>', after);
      if (close == std::string::npos) break;
      std::string out(html.substr(0, close + 1));
      out += kMarker;
      out += html.substr(close + 1);
      return out;
    }
    pos = after;
  }
  return std::string(kMarker) + std::string(html);
}

}  // namespace larkspindle::shell
