#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::base {

// Go's url.Userinfo.
struct UrlUserinfo {
  std::string username;
  std::string password;
  bool password_set = false;
};

// Go's url.url: scheme:opaque?query#fragment or
// scheme://userinfo@host/path?query#fragment, with the same field meanings.
struct Url {
  std::string scheme;  // lower case after Parse
  std::string opaque;  // encoded opaque data ("mailto:x@y" gives "x@y")
  std::optional<UrlUserinfo> user;
  std::string host;      // "host" or "host:port", brackets kept for IPv6
  std::string path;      // decoded form
  std::string raw_path;  // encoded form when it differs from the default encoding
  bool omit_host = false;    // "scheme:/path": no "//" when written back
  bool force_query = false;  // a trailing "?" with an empty query
  std::string raw_query;     // encoded, without the "?"
  std::string fragment;      // decoded, without the "#"
  std::string raw_fragment;  // encoded form when it differs from the default encoding

  // Go's URL.String.
  std::string String() const;
  // Go's URL.Redacted: String with any password replaced by "xxxxx".
  std::string Redacted() const;
  // The path in escaped form (raw_path when it is a valid encoding of path).
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port after the last ':' when it is all digits, else "".
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  // Go's URL.RequestURI: the encoded path (or opaque) and query.
  std::string RequestUri() const;
};

// Go's url.Parse. Errors read `parse "<text>": <reason>` with reasons such as
// "missing protocol scheme", "first path segment in URL cannot contain colon",
// `invalid character " " in host name`, `invalid port ":x" after host`,
// "missing ']' in host", `invalid URL escape "%zz"`, "net/url: invalid userinfo"
// and "net/url: invalid control character in URL".
Result<Url> ParseUrl(std::string_view raw);

// Go's url.ParseRequestURI: raw is an HTTP request target, either an absolute
// URI or an absolute path ("/x"; "//x" is a path too). No fragment is split
// off. Errors read `parse "<text>": <reason>` with the reasons of ParseUrl,
// "empty url" and "invalid URI for request".
Result<Url> ParseRequestUri(std::string_view raw);

// Go's url.Values: keys in byte order, each with its values in order.
class UrlValues {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  bool empty() const { return values_.empty(); }
  const Map& map() const { return values_; }
  Map& map() { return values_; }

  // "k=v&k2=v2", sorted by key, each part QueryEscaped.
  std::string Encode() const;

 private:
  Map values_;
};

// Go's url.ParseQuery: every well-formed pair is kept; the error reports the
// first malformed escape, or "invalid semicolon separator in query".
Result<UrlValues> ParseQuery(std::string_view query);
// Go's URL.Query: ParseQuery of raw_query, errors dropped.
UrlValues Query(const Url& u);

// Escaping as Go's net/url: QueryEscape writes " " as "+", PathEscape as "%20"
// and also escapes "/", ";", ",", "?".
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace larkspindle::base
