/*
 * Controls access to the loopback shell and checks the parts of each request. AccessGate keeps
 * launch codes and sessions under one mutex: NewLaunchCode issues a code, RedeemLaunchCode turns
 * it once into a SessionGrant, and later requests are matched against the grants by token and
 * prefix or by prefix and socket secret. Free functions split session paths, check Host, Origin,
 * cookies and WebSocket subprotocols, and put the shell's meta tags into the page.
 */
#include "desktop-app/internal/shell/access.h"

#include <stdexcept>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace larkspindle::shell {

namespace {

// Gives bytes_wanted random bytes as base64url: 32 for tokens and secrets, 16 for a prefix.
std::string RandomToken(size_t bytes_wanted = 32) {
  auto bytes = base::RandomBytes(bytes_wanted);
  // Without randomness no code can be trusted; running on would be worse.
  if (bytes.err) throw std::runtime_error("random bytes: " + bytes.err.message());
  return base::Base64UrlEncode(bytes.value);
}

}  // namespace

// A prefix "abc" gives "/s/abc/".
std::string SessionBase(std::string_view prefix) { return "/s/" + std::string(prefix) + "/"; }

std::optional<SessionPath> SplitSessionPath(std::string_view raw_path) {
  static constexpr std::string_view kRoot = "/s/";
  if (raw_path.substr(0, kRoot.size()) != kRoot) return std::nullopt;
  const std::string_view after = raw_path.substr(kRoot.size());
  const size_t slash = after.find('/');
  // slash at 0 means an empty prefix ("/s//x"); npos means nothing follows the prefix ("/s/p").
  // "/s/p/" gives "p" and "/".
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  return SessionPath{std::string(after.substr(0, slash)), std::string(after.substr(slash))};
}

AccessGate::AccessGate(std::chrono::steady_clock::duration launch_lifetime, std::shared_ptr<base::Clock> clock)
    : lifetime_(launch_lifetime), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

std::string AccessGate::NewLaunchCode() {
  // Made before the lock is taken; this throws when no random bytes are available.
  std::string code = RandomToken();
  const auto now = clock_->Steady();
  std::lock_guard lock(mu_);
  // Each new code sweeps out expired ones so unused codes do not pile up. A code at exactly its
  // expiry counts as expired, matching RedeemLaunchCode's now < expiry.
  for (auto it = codes_.begin(); it != codes_.end();) {
    it = it->second <= now ? codes_.erase(it) : std::next(it);
  }
  codes_.emplace(code, now + lifetime_);
  return code;
}

std::optional<SessionGrant> AccessGate::RedeemLaunchCode(std::string_view code) {
  const auto now = clock_->Steady();
  std::lock_guard lock(mu_);
  // Each code is compared with ConstantTimeEquals instead of a map lookup, so the time a lookup
  // takes does not depend on the guessed text.
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (!base::ConstantTimeEquals(it->first, code)) continue;
    const bool live = now < it->second;
    // The code is erased whether or not it is still live, so a matching but expired code cannot be
    // tried again.
    codes_.erase(it);
    if (!live) return std::nullopt;
    // 128 random bits for the prefix, as much as it needs to be unguessable.
    SessionGrant grant{RandomToken(), RandomToken(16), RandomToken()};
    // Each redeemed code adds one session.
    sessions_.push_back(grant);
    return grant;
  }
  return std::nullopt;
}

const SessionGrant* AccessGate::FindLocked(std::string SessionGrant::*field_a, std::string_view a,
                                           std::string SessionGrant::*field_b, std::string_view b) const {
  // An empty token, prefix or secret matches nothing, so a missing cookie or header is refused
  // before the scan.
  if (a.empty() || b.empty()) return nullptr;
  const SessionGrant* found = nullptr;
  for (const auto& s : sessions_) {
    // Every session is compared in full, whichever matches.
    const bool a_matches = base::ConstantTimeEquals(s.*field_a, a);
    const bool b_matches = base::ConstantTimeEquals(s.*field_b, b);
    // No early break: the last match is kept and every session is still compared.
    if (a_matches && b_matches) found = &s;
  }
  return found;
}

bool AccessGate::ValidSession(std::string_view token, std::string_view prefix) const {
  std::lock_guard lock(mu_);
  return FindLocked(&SessionGrant::token, token, &SessionGrant::prefix, prefix) != nullptr;
}

std::optional<std::string> AccessGate::SocketSecret(std::string_view token, std::string_view prefix) const {
  std::lock_guard lock(mu_);
  const SessionGrant* s = FindLocked(&SessionGrant::token, token, &SessionGrant::prefix, prefix);
  if (s == nullptr) return std::nullopt;
  return s->socket_secret;
}

bool AccessGate::ValidSocketSecret(std::string_view prefix, std::string_view secret) const {
  std::lock_guard lock(mu_);
  // Needs no token, so a page whose cookie has been crowded out can still open its socket.
  return FindLocked(&SessionGrant::prefix, prefix, &SessionGrant::socket_secret, secret) != nullptr;
}

std::string OfferedSocketSecret(std::string_view protocols) {
  bool ours = false;
  std::string secret;
  int secrets = 0;
  // For example, "larkspindle, larkspindle.secret.abc" gives "abc". Without "larkspindle" in the
  // list, the result is "".
  for (const auto& part : base::Split(protocols, ",")) {
    const std::string name = base::TrimSpace(part);
    if (name == kSocketProtocol) ours = true;
    if (base::HasPrefix(name, kSocketSecretProtocolPrefix)) {
      secret = name.substr(std::string_view(kSocketSecretProtocolPrefix).size());
      ++secrets;
    }
  }
  // Two secrets say two things at once; neither is believed.
  return ours && secrets == 1 ? secret : "";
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
    // Items without '=' are skipped and the first item with that exact name wins. For "a=1; b=2",
    // name "b" gives "2".
    if (eq == std::string::npos) continue;
    if (std::string_view(item).substr(0, eq) == name) return item.substr(eq + 1);
  }
  return {};
}

std::string InsertShellMarker(std::string_view html, std::string_view socket_secret) {
  std::string marker = "<meta name=\"larkspindle-shell\" content=\"1\">";
  // The secret is base64url: nothing in it needs escaping in an attribute.
  if (!socket_secret.empty()) {
    marker += std::string("<meta name=\"") + kSocketSecretMetaName + "\" content=\"" + std::string(socket_secret) + "\">";
  }
  const std::string_view kMarker = marker;
  // Searches a lowered copy of the same length, so its positions also index html.
  const std::string lower = base::ToLowerAscii(html);
  size_t pos = 0;
  while ((pos = lower.find("<head", pos)) != std::string::npos) {
    const size_t after = pos + 5;
    // The next character must be '>' or whitespace, so "<header>" is passed over. For "<head
    // lang=en>", the marker goes after that tag's '>'.
    if (after < lower.size() && (lower[after] == '>' || lower[after] == ' ' || lower[after] == '\t' ||
                                 lower[after] == '\n' || lower[after] == '\r')) {
      const size_t close = lower.find('>', after);
      // An unclosed head tag stops the search, and the marker goes at the start.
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
