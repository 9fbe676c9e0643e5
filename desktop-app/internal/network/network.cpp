/*
 * Finds the local IPv4 addresses to offer for LAN access and normalises the texts used to listen
 * on and reach the local service. ListSystemInterfaces merges the getifaddrs entries per interface
 * name. DetectContextFrom then filters interfaces and addresses, scores and sorts what is left,
 * and removes duplicates. It marks the first entry recommended, or falls back to loopback. The
 * lister is injected so tests can supply interfaces. The port, listen, base URL, mode and public
 * URL helpers are independent pure functions.
 */
#include "desktop-app/internal/network/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>


#include "internal/base/hostport.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace larkspindle::network {

namespace {

using IPv4 = std::array<uint8_t, 4>;

// The IPv4 form of an address text, if it has one: a dotted quad, or an
// IPv4-mapped IPv6 address. A "/prefix" suffix is ignored.
std::optional<IPv4> ToIPv4(std::string_view text) {
  std::string addr(text.substr(0, text.find('/')));
  in_addr v4{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    IPv4 out;
    // s_addr holds network byte order, so out[0] is the first dotted octet.
    std::memcpy(out.data(), &v4.s_addr, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
      IPv4 out;
      std::memcpy(out.data(), v6.s6_addr + 12, 4);
      return out;
    }
  }
  return std::nullopt;
}

std::string DottedText(const IPv4& ip) { return base::IPv4Text(ip.data()); }

struct Candidate {
  InterfaceOption option;
  int score = 0;
};

// The single loopback option, already recommended, so a Context always has at least one interface.
Context Fallback() {
  Context ctx;
  ctx.interfaces.push_back(InterfaceOption{kLoopbackName, kLoopbackLabel, kLoopbackIP, true});
  ctx.recommended_ip = kLoopbackIP;
  ctx.recommended_tag = kLoopbackLabel;
  return ctx;
}

// Only a blank host is replaced; other hosts keep their spaces, e.g. " myhost " stays as is.
std::string ChooseHost(std::string_view host) {
  if (base::IsBlank(host)) return kLoopbackIP;
  return std::string(host);
}

}  // namespace

base::Result<std::vector<SystemInterface>> ListSystemInterfaces() {
  ifaddrs* head = nullptr;
  // On failure head was not filled, so there is nothing to free.
  if (getifaddrs(&head) != 0) return base::Error::FromErrno(errno, "getifaddrs", "");
  std::vector<SystemInterface> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    const std::string name = it->ifa_name;
    // getifaddrs reports one entry per address, so entries sharing a name are merged into one
    // SystemInterface.
    auto found = std::find_if(out.begin(), out.end(), [&](const SystemInterface& s) { return s.name == name; });
    if (found == out.end()) {
      out.push_back(SystemInterface{name});
      found = out.end() - 1;
    }
    // Flags are OR-ed across the interface's entries.
    found->up = found->up || (it->ifa_flags & IFF_UP) != 0;
    found->loopback = found->loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    // Entries without an address still register the name and flags.
    if (it->ifa_addr == nullptr) continue;
    // Large enough for either address family; families other than IPv4 and IPv6 are ignored.
    char buf[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) found->addresses.emplace_back(buf);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) != nullptr) found->addresses.emplace_back(buf);
    }
  }
  // Names and addresses were already copied into std::string, so freeing the list leaves out
  // intact.
  freeifaddrs(head);
  return out;
}

Context DetectContext() { return DetectContextFrom(ListSystemInterfaces); }

Context DetectContextFrom(const InterfaceLister& list) {
  std::vector<Candidate> candidates;
  base::Result<std::vector<SystemInterface>> listed;
  if (list) listed = list();
  // A lister error drops every candidate, which ends in the loopback fallback.
  if (!listed.err) {
    for (const auto& iface : listed.value) {
      if (!iface.up || iface.loopback) continue;
      if (internal::ShouldSkipInterface(iface.name)) continue;
      if (iface.addresses_err) continue;
      for (const auto& text : iface.addresses) {
        const auto ip = ToIPv4(text);
        if (!ip) continue;
        const auto& b = *ip;
        if (b[0] == 127) continue;                // loopback
        if (b[0] == 169 && b[1] == 254) continue;  // link-local unicast
        if (b == IPv4{0, 0, 0, 0}) continue;
        const std::string dotted = DottedText(b);
        Candidate c;
        c.option.name = iface.name;
        c.option.ip = dotted;
        c.option.label = internal::FormatInterfaceLabel(iface.name, dotted);
        c.score = internal::ScoreInterface(iface.name, dotted);
        candidates.push_back(std::move(c));
      }
    }
  }

  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.option.name != b.option.name) return a.option.name < b.option.name;
    return a.option.ip < b.option.ip;
  });

  Context ctx;
  std::set<std::string> seen;
  for (auto& c : candidates) {
    // Deduplicates on name plus address after sorting, so the first-ranked copy is kept.
    if (!seen.insert(c.option.name + "|" + c.option.ip).second) continue;
    ctx.interfaces.push_back(std::move(c.option));
  }
  if (ctx.interfaces.empty()) return Fallback();
  ctx.interfaces.front().recommended = true;
  ctx.recommended_ip = ctx.interfaces.front().ip;
  ctx.recommended_tag = ctx.interfaces.front().label;
  return ctx;
}

std::string NormalizePort(std::string_view port) {
  std::string trimmed = base::TrimSpace(port);
  // The trimmed text is returned unchanged, so "+80" and "-5" pass. Text Atoi rejects, such as
  // "80a", "0x50" or a 20-digit number, gives the default.
  if (base::Atoi(trimmed).err) return kDefaultPort;
  return trimmed;
}

std::string BuildListen(std::string_view host, std::string_view port, bool bind_all) {
  const std::string p = NormalizePort(port);
  // With bind_all the host is ignored entirely.
  if (bind_all) return "0.0.0.0:" + p;
  return base::JoinHostPort(ChooseHost(host), p);
}

std::string BuildLANBaseURL(std::string_view address, std::string_view port) {
  return "http://" + base::JoinHostPort(ChooseHost(address), NormalizePort(port));
}

Mode NormalizeMode(std::string_view mode) {
  const std::string m = base::TrimSpace(mode);
  if (m == "public" || m == "public-url") return Mode::kPublicURL;
  if (m == "tunnel" || m == "managed-beta") return Mode::kManagedBeta;
  return Mode::kLan;
}

std::string_view ModeText(Mode mode) {
  // Every enumerator is handled; kLan and any out-of-range value reach the "lan" return.
  switch (mode) {
    case Mode::kPublicURL:
      return "public-url";
    case Mode::kManagedBeta:
      return "managed-beta";
    case Mode::kLan:
      break;
  }
  return "lan";
}

base::Result<std::string> ValidatePublicURL(std::string_view raw, bool require_https) {
  std::string text = base::TrimSpace(raw);
  if (text.empty()) return base::Error::New("请填写自定义公网 URL");
  if (!base::Contains(text, "://")) text = "https://" + text;
  auto parsed = base::ParseUrl(text);
  if (parsed.err) return base::Error::New("自定义公网 URL 格式不合法");
  base::Url u = std::move(parsed.value);
  const std::string scheme = base::ToLowerAscii(base::TrimSpace(u.scheme));
  if (scheme != "http" && scheme != "https") return base::Error::New("自定义公网 URL 只支持 http 或 https");
  if (require_https && scheme != "https") {
    return base::Error::New("自定义公网 URL 仅支持 https；局域网调试请改用局域网模式");
  }
  if (base::IsBlank(u.host)) return base::Error::New("自定义公网 URL 缺少主机名");
  // A bare "?" counts as a query too: callers append paths to this URL.
  if (!u.raw_query.empty() || u.force_query || !u.fragment.empty()) {
    return base::Error::New("自定义公网 URL 不能携带 query 或 fragment");
  }
  u.scheme = scheme;
  // All trailing slashes go: "/a/b//" becomes "/a/b", and "///" becomes empty.
  u.path = base::TrimRight(u.path, "/");
  return u.String();
}

std::string NormalizePublicURL(std::string_view raw) {
  auto res = ValidatePublicURL(raw, false);
  // The placeholder itself passes strict validation.
  if (res.err) return kPlaceholderPublicURL;
  return res.value;
}

namespace internal {

bool ShouldSkipInterface(std::string_view name) {
  const std::string n = base::ToLowerAscii(base::TrimSpace(name));
  // Blank names are skipped.
  if (n.empty()) return true;
  // Substring match on the lowercased name, so "VBoxNet0" matches "vbox" and "Tailscale0" matches
  // "tailscale".
  static constexpr const char* kMarkers[] = {"docker", "br-",       "bridge",   "vbox", "vmnet", "utun",
                                             "tailscale", "zerotier", "awdl", "llw",   "anpi"};
  for (const char* marker : kMarkers) {
    if (base::Contains(n, marker)) return true;
  }
  return false;
}

std::string FormatInterfaceLabel(std::string_view name, std::string_view ip) {
  const std::string n(name);
  const std::string tail = " \u2014 " + std::string(ip);
  // Prefixes are matched case-sensitively against the untrimmed name, so "EN0" and " en4 " keep
  // their raw names as labels.
  if (base::HasPrefix(name, "en")) return "Wi-Fi (" + n + ")" + tail;
  if (base::HasPrefix(name, "eth")) return "Ethernet (" + n + ")" + tail;
  if (base::HasPrefix(name, "wlan")) return "WLAN (" + n + ")" + tail;
  return n + tail;
}

int ScoreInterface(std::string_view name, std::string_view ip) {
  int score = IsPrivateRFC1918(ip) ? 180 : 100;
  if (base::HasPrefix(name, "en0") || base::HasPrefix(name, "wlan0")) score += 40;
  if (base::HasPrefix(name, "en") || base::HasPrefix(name, "wlan")) score += 20;
  if (base::HasPrefix(ip, "192.168.")) score += 15;
  return score;
}

bool IsPrivateRFC1918(std::string_view ip) {
  const auto v4 = ToIPv4(ip);
  if (!v4) return false;
  const auto& b = *v4;
  // The second octet of 172 must be 16 to 31, so 172.15 and 172.32 are not private.
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

}  // namespace internal

}  // namespace larkspindle::network
