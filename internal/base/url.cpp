/*
 * Parses and rebuilds URLs and their query strings, following Go's net/url. ParseUrl cuts off the
 * fragment, then ParseNoFragment splits off the scheme (GetScheme), the query, the authority
 * (ParseAuthority and ParseHost) and the path (SetPath). Every decoding and encoding goes through
 * Unescape and Escape under one Encoding mode, and ShouldEscape decides per byte. The escaped
 * forms raw_path and raw_fragment are stored only when re-escaping the decoded text would not
 * reproduce them, and String and EscapedPath prefer them while they still decode to the current
 * value. UrlValues and ParseQuery handle "k=v&k=v" query strings.
 */
#include "internal/base/url.h"

#include "internal/base/text.h"

namespace larkspindle::base {

namespace {

// Each mode picks which bytes ShouldEscape keeps literal and which escapes or raw bytes Unescape
// accepts.
enum class Encoding { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Gives 0 for a non-hex char; Unescape validates every escape with IsHex before decoding.
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

// True when c must be written as %XX in mode. For example, '/' is kept in kPath but escaped to
// "%2F" in kPathSegment. '-', '_', '.' and '~' are kept in every mode.
bool ShouldEscape(unsigned char c, Encoding mode) {
  // Unreserved characters (alphanumerics).
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;

  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Sub-delims of reg-name, ':' for the port, '[' ']' for IPv6 literals,
    // and '<' '>' '"', which a host can never carry escaped.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }

  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    // The reserved set differs per mode. kHost and kZone take the default and fall through, so
    // '/', '?' and '@' are escaped there.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }

  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  // Everything else is escaped, including space, control bytes and every byte from 0x80 up.
  return true;
}

// Escapes with uppercase hex digits. For example, "a b" becomes "a+b" under kQueryComponent but
// "a%20b" under kPath, and byte 0xE9 becomes "%E9".
std::string Escape(std::string_view s, Encoding mode) {
  static const char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

Error InvalidHostError(std::string_view s) { return Error::New("invalid character " + Quote(s) + " in host name"); }

// Works in two passes. The first validates every escape and raw byte for the mode and counts what
// needs decoding. The second decodes, and runs only when there is something to decode; otherwise
// the input is returned as it is.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  size_t n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '%': {
        n++;
        // Two hex digits must follow. For "ab%4", i=2 and i+2=4 is not less than the size 4, so
        // the error quotes "%4".
        if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
          return Result<std::string>(EscapeError(s.substr(i, 3)));
        }
        // In a host only non-ASCII bytes may be escaped, plus %25 for the zone.
        const std::string_view esc = s.substr(i, 3);
        // A first hex digit below 8 means an ASCII byte. In a host, "%41" is refused while "%C3"
        // and "%25" pass.
        if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
          return Result<std::string>(EscapeError(esc));
        }
        if (mode == Encoding::kZone) {
          const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
          // A zone escape must decode to a byte a host keeps literal, or to space. "%2D" ('-')
          // passes, while "%2F" ('/') is refused.
          if (esc != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) {
            return Result<std::string>(EscapeError(esc));
          }
        }
        i += 3;
        break;
      }
      case '+':
        // Only query components turn '+' into a space; other modes keep it as '+'.
        has_plus = mode == Encoding::kQueryComponent;
        i++;
        break;
      default: {
        const auto c = static_cast<unsigned char>(s[i]);
        // In a host or zone, a literal ASCII byte that would need escaping is refused, while raw
        // bytes from 0x80 up pass.
        if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
          return Result<std::string>(InvalidHostError(s.substr(i, 1)));
        }
        i++;
        break;
      }
    }
  }
  if (n == 0 && !has_plus) return Result<std::string>(std::string(s));

  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // The first pass has already checked both hex digits.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += mode == Encoding::kQueryComponent ? ' ' : '+';
    } else {
      out += s[i];
    }
  }
  return Result<std::string>(std::move(out));
}

// True when s is a usable encoded form for mode (RFC 3986 pchar plus '[' ']').
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Accepts "" or ':' followed by digits only. A bare ":" passes, and the number's range is not
// checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Steps through s one rune at a time via DecodeRune. Only ASCII alphanumerics and the listed set
// pass, so any non-ASCII rune is refused.
bool ValidUserinfo(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += DecodeRune(s, i, &r);
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) continue;
    switch (r) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Control bytes are those below 0x20 and DEL.
bool ContainsCtlByte(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7F) return true;
  }
  return false;
}

// The scheme as written, the text after its ':', and an error when the text starts with ':'.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
  Error err;
};

SchemeSplit GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {"", raw, {}};
      continue;
    }
    if (c == ':') {
      if (i == 0) return {"", {}, Error::New("missing protocol scheme")};
      return {std::string(raw.substr(0, i)), raw.substr(i + 1), {}};
    }
    // Any other character: there is no scheme.
    return {"", raw, {}};
  }
  return {"", raw, {}};
}

// Example "[fe80::1%25en0]:80": ']' is found by rfind and ":80" passes as the port. The host is
// then cut at "%25" into "[fe80::1", "%25en0" (zone rules) and "]:80", and decodes to
// "[fe80::1%en0]:80". Without a zone, or without brackets, the whole host, port included, is
// decoded under kHost.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal (RFC 3986, RFC 6874): "[fe80::1]", "[fe80::1%25en0]:80".
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Result<std::string>(Error::New("missing ']' in host"));
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Result<std::string>(Error::New("invalid port " + Quote(colon_port) + " after host"));
    }
    // The zone after %25 may use any escape that gives a host byte.
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (h1.err) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Encoding::kZone);
      if (h2.err) return h2;
      auto h3 = Unescape(host.substr(i), Encoding::kHost);
      if (h3.err) return h3;
      return Result<std::string>(h1.value + h2.value + h3.value);
    }
  } else {
    // A non-bracket host's port is whatever follows its last ':'; "h:8x" is refused.
    const size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      const std::string_view colon_port = host.substr(i);
      if (!ValidOptionalPort(colon_port)) {
        return Result<std::string>(Error::New("invalid port " + Quote(colon_port) + " after host"));
      }
    }
  }
  return Unescape(host, Encoding::kHost);
}

Error ParseAuthority(std::string_view authority, Url& u) {
  // The last '@' ends the userinfo, so "a@b@h" gives userinfo "a@b" and host "h".
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (host.err) return host.err;
  u.host = std::move(host.value);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  UrlUserinfo info;
  // The username runs up to the first ':'. A password, even an empty one, sets password_set
  // whenever a ':' is present.
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (name.err) return name.err;
  info.username = std::move(name.value);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (password.err) return password.err;
    info.password = std::move(password.value);
    info.password_set = true;
  }
  u.user = std::move(info);
  return {};
}

// raw_path keeps p only when re-escaping the decoded path differs from it. "/a%2Fb" decodes to
// "/a/b", which escapes back to "/a/b", so "/a%2Fb" is kept.
Error SetPath(Url& u, std::string_view p) {
  auto path = Unescape(p, Encoding::kPath);
  if (path.err) return path.err;
  u.path = std::move(path.value);
  if (Escape(u.path, Encoding::kPath) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return {};
}

// Keeps raw_fragment by the same rule as SetPath.
Error SetFragment(Url& u, std::string_view f) {
  auto frag = Unescape(f, Encoding::kFragment);
  if (frag.err) return frag.err;
  u.fragment = std::move(frag.value);
  if (Escape(u.fragment, Encoding::kFragment) == f) {
    u.raw_fragment.clear();
  } else {
    u.raw_fragment = std::string(f);
  }
  return {};
}

// Go's parse(rawURL, viaRequest): the text before '#' of a URL, or a whole
// request target. A request target has no fragment, must not be empty, and is
// either absolute or a path starting with "/" ("//x" is a path there, not an
// authority).
Error ParseNoFragment(std::string_view raw, Url& u, bool via_request) {
  // Control bytes are refused before any other check.
  if (ContainsCtlByte(raw)) return Error::New("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return Error::New("empty url");
  // "*" alone is taken as the whole path.
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  auto split = GetScheme(raw);
  if (split.err) return split.err;
  // The scheme is stored lowercased.
  u.scheme = ToLowerAscii(split.scheme);
  std::string_view rest = split.rest;

  const size_t first_q = rest.find('?');
  // A '?' as the last byte sets force_query with an empty query. Otherwise everything after the
  // first '?' is raw_query, still escaped, so "a?b?c" gives "b?c".
  if (first_q != std::string_view::npos && first_q == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (first_q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(first_q + 1));
    rest = rest.substr(0, first_q);
  }

  // A path that does not start with '/' is opaque after a scheme, an error for a request, and
  // otherwise a relative reference.
  if (!HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      u.opaque = std::string(rest);
      return {};
    }
    if (via_request) return Error::New("invalid URI for request");
    // A relative reference's first segment cannot hold a colon: it would read
    // as a scheme.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  // "//" starts an authority after a scheme, or when not parsing a request unless the text starts
  // "///". So "//h/p" gives host "h" and path "/p", while "///p" and a request's "//x" are paths.
  if ((!u.scheme.empty() || (!via_request && !HasPrefix(rest, "///"))) && HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    const size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && HasPrefix(rest, "/")) {
    // For example, "file:/x" sets omit_host, so String writes it back without "//".
    u.omit_host = true;
  }
  return SetPath(u, rest);
}

// Go's unexported splitHostPort used by Hostname and Port.
void SplitUrlHostPort(std::string_view host_port, std::string* host, std::string* port) {
  std::string_view h = host_port;
  std::string_view p;
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (host) *host = std::string(h);
  if (port) *port = std::string(p);
}

std::string UserinfoString(const UrlUserinfo& info) {
  std::string s = Escape(info.username, Encoding::kUserPassword);
  if (info.password_set) {
    s += ':';
    s += Escape(info.password, Encoding::kUserPassword);
  }
  return s;
}

}  // namespace

// Only the text before the first '#' is parsed as the URL, and a '#' with nothing after it leaves
// the fragment empty. Errors keep the underlying error wrapped, with the quoted input in front.
Result<Url> ParseUrl(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view before = raw.substr(0, hash);
  Url u;
  if (Error err = ParseNoFragment(before, u, false)) {
    return Result<Url>(Error::Wrap("parse " + Quote(before) + ": " + err.message(), err));
  }
  if (hash == std::string_view::npos) return Result<Url>(std::move(u));
  const std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return Result<Url>(std::move(u));
  if (Error err = SetFragment(u, frag)) {
    return Result<Url>(Error::Wrap("parse " + Quote(raw) + ": " + err.message(), err));
  }
  return Result<Url>(std::move(u));
}

// A request target is parsed whole, with no fragment split off, so the rules for requests apply.
Result<Url> ParseRequestUri(std::string_view raw) {
  Url u;
  if (Error err = ParseNoFragment(raw, u, true)) {
    return Result<Url>(Error::Wrap("parse " + Quote(raw) + ": " + err.message(), err));
  }
  return Result<Url>(std::move(u));
}

// raw_path is returned only while it is a valid encoding that still decodes to path, so a path
// changed after parsing is escaped afresh.
std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto p = Unescape(raw_path, Encoding::kPath);
    if (!p.err && p.value == path) return raw_path;
  }
  // Escape would turn '*' into "%2A", so the asterisk form is returned as it is.
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto f = Unescape(raw_fragment, Encoding::kFragment);
    if (!f.err && f.value == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

// Writes scheme, then either the opaque text or the authority and path, then the query and
// fragment.
std::string Url::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        // "//" is written only before a host, a path or userinfo, so a scheme alone such as
        // "http:" stays "http:".
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += UserinfoString(*user);
          buf += '@';
        }
        if (!host.empty()) buf += Escape(host, Encoding::kHost);
      }
    }
    const std::string p = EscapedPath();
    // A relative path after a host gets a '/' so it does not run into the host.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    // An empty buf means no scheme and no authority, so a path like "a:b" is written as "./a:b".
    if (buf.empty()) {
      // "./" keeps a first segment with a colon from reading as a scheme.
      const std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf += '?';
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

std::string Url::Redacted() const {
  if (user && user->password_set) {
    // The copy is changed so that this URL keeps its password.
    Url copy = *this;
    copy.user->password = "xxxxx";
    return copy.String();
  }
  return String();
}

std::string Url::Hostname() const {
  std::string h;
  SplitUrlHostPort(host, &h, nullptr);
  return h;
}

std::string Url::Port() const {
  std::string p;
  SplitUrlHostPort(host, nullptr, &p);
  return p;
}

// An empty path becomes "/". Opaque text starting with "//" gets its scheme in front, so it is not
// read as an authority.
std::string Url::RequestUri() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (HasPrefix(result, "//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) {
    result += '?';
    result += raw_query;
  }
  return result;
}

std::string UrlValues::Get(std::string_view key) const {
  // Gives the first value, or "" for a missing key or an empty list.
  auto it = values_.find(std::string(key));
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

void UrlValues::Set(std::string_view key, std::string_view value) {
  // Replaces every value held under the key.
  values_[std::string(key)] = {std::string(value)};
}

void UrlValues::Add(std::string_view key, std::string_view value) {
  values_[std::string(key)].emplace_back(value);
}

void UrlValues::Del(std::string_view key) { values_.erase(std::string(key)); }

bool UrlValues::Has(std::string_view key) const { return values_.count(std::string(key)) > 0; }

// Writes key=value pairs joined by '&' in values_'s iteration order, one pair per value, with keys
// and values query-escaped.
std::string UrlValues::Encode() const {
  std::string buf;
  for (const auto& [key, vals] : values_) {
    const std::string k = QueryEscape(key);
    for (const auto& v : vals) {
      if (!buf.empty()) buf += '&';
      buf += k;
      buf += '=';
      buf += QueryEscape(v);
    }
  }
  return buf;
}

// Keeps parsing after a bad pair and returns the values that did parse together with an error. A
// semicolon error is recorded even over an earlier error, while unescape errors keep only the
// first.
Result<UrlValues> ParseQuery(std::string_view query) {
  UrlValues values;
  Error err;
  while (!query.empty()) {
    std::string_view key = query;
    const size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (key.find(';') != std::string_view::npos) {
      err = Error::New("invalid semicolon separator in query");
      continue;
    }
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (key.empty()) continue;
    std::string_view value;
    // A pair with no '=' gets an empty value, so "a" gives a="".
    const size_t eq = key.find('=');
    if (eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (k.err) {
      if (!err) err = k.err;
      continue;
    }
    auto v = QueryUnescape(value);
    if (v.err) {
      if (!err) err = v.err;
      continue;
    }
    values.Add(k.value, v.value);
  }
  return Result<UrlValues>(std::move(values), std::move(err));
}

// Any parse error is dropped; only the pairs that parsed are returned.
UrlValues Query(const Url& u) { return ParseQuery(u.raw_query).value; }

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }

// Escapes one path segment, so '/', ';', ',' and '?' become escapes as well.
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::kQueryComponent); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }

}  // namespace larkspindle::base
