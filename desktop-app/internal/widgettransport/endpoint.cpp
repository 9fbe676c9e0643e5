#include "desktop-app/internal/widgettransport/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/base/hostport.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace larkspindle::widgettransport {

const base::Error ErrInvalidEndpoint = base::Error::New("悬浮球服务地址无效");

std::optional<std::string> CanonicalLoopbackIP(std::string_view text) {
  const std::string s(text);
  unsigned char v4[4];
  // inet_pton with AF_INET takes only dotted decimal, so a short form such as 127.1 fails here and
  // then fails again as IPv6.
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    if (v4[0] != 127) return std::nullopt;
    return base::IPv4Text(v4);
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, s.c_str(), v6) != 1) return std::nullopt;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    // An IPv4 address in IPv6 form is that IPv4 address.
    if (v6[12] != 127) return std::nullopt;
    return base::IPv4Text(v6 + 12);
  }
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Only ::1 is IPv6 loopback here; :: and ::2 fall through to nothing.
  if (std::memcmp(v6, kLoopback6, sizeof kLoopback6) == 0) return std::string("::1");
  return std::nullopt;
}

base::Result<std::string> ParseEndpoint(std::string_view raw) {
  // Every rejection returns this same value: an empty endpoint with ErrInvalidEndpoint.
  const base::Result<std::string> invalid{std::string(), ErrInvalidEndpoint};
  const std::string text = base::TrimSpace(raw);
  if (text.empty()) return invalid;

  auto parsed = base::ParseUrl(text);
  if (!parsed.ok()) return invalid;
  const base::Url& u = parsed.value;
  if (base::ToLowerAscii(u.scheme) != "http") return invalid;
  // force_query rejects even an empty query, as in a trailing '?'.
  if (!u.opaque.empty() || u.user.has_value() || !u.raw_query.empty() || u.force_query || !u.fragment.empty() ||
      !u.raw_fragment.empty() || !u.raw_path.empty()) {
    return invalid;
  }
  if (!u.path.empty() && u.path != "/") return invalid;
  if (u.host.empty()) return invalid;

  const std::string hostname = u.Hostname();
  const std::string port_text = u.Port();
  if (hostname.empty() || port_text.empty()) return invalid;
  auto port = base::Atoi(port_text);
  // The number is printed again, so 09000 comes out as 9000; 0 and 65536 are out of range.
  if (!port.ok() || port.value < 1 || port.value > 65535) return invalid;

  auto ip = CanonicalLoopbackIP(hostname);
  if (!ip) return invalid;
  return "http://" + base::JoinHostPort(*ip, std::to_string(port.value));
}

}  // namespace larkspindle::widgettransport
