#include "internal/base/url.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace larkspindle::base {
namespace {

UrlUserinfo User(std::string name) { return UrlUserinfo{std::move(name), "", false}; }
UrlUserinfo UserPassword(std::string name, std::string password) {
  return UrlUserinfo{std::move(name), std::move(password), true};
}

// One line per URL so a failing case shows every field at once.
std::string Describe(const Url& u) {
  std::string s = "scheme=" + u.scheme + " opaque=" + u.opaque;
  if (u.user) {
    s += " user=" + u.user->username;
    if (u.user->password_set) s += ":" + u.user->password;
  }
  s += " host=" + u.host + " path=" + u.path + " raw_path=" + u.raw_path + " omit_host=" +
       std::to_string(u.omit_host) + " force_query=" + std::to_string(u.force_query) + " query=" + u.raw_query +
       " fragment=" + u.fragment + " raw_fragment=" + u.raw_fragment;
  return s;
}

TEST(UrlTest, ParseAndStringLikeGo) {
  struct Case {
    std::string in;
    Url want;
    std::string out;  // String() result; "" means the input itself
  };
  const Case cases[] = {
      {"http://www.google.com", {.scheme = "http", .host = "www.google.com"}, ""},
      {"http://www.google.com/", {.scheme = "http", .host = "www.google.com", .path = "/"}, ""},
      {"http://www.google.com/file%20one%26two",
       {.scheme = "http", .host = "www.google.com", .path = "/file one&two", .raw_path = "/file%20one%26two"},
       ""},
      {"http://www.google.com/#", {.scheme = "http", .host = "www.google.com", .path = "/"}, "http://www.google.com/"},
      {"ftp://webmaster@www.google.com/",
       {.scheme = "ftp", .user = User("webmaster"), .host = "www.google.com", .path = "/"}, ""},
      {"ftp://john%20doe@www.google.com/",
       {.scheme = "ftp", .user = User("john doe"), .host = "www.google.com", .path = "/"}, ""},
      {"http://www.google.com/?", {.scheme = "http", .host = "www.google.com", .path = "/", .force_query = true}, ""},
      {"http://www.google.com/?foo=bar?",
       {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "foo=bar?"}, ""},
      {"http://www.google.com/a%20b?q=c+d",
       {.scheme = "http", .host = "www.google.com", .path = "/a b", .raw_query = "q=c+d"}, ""},
      {"http:www.google.com/?q=go+language",
       {.scheme = "http", .opaque = "www.google.com/", .raw_query = "q=go+language"}, ""},
      {"http:%2f%2fwww.google.com/?q=go+language",
       {.scheme = "http", .opaque = "%2f%2fwww.google.com/", .raw_query = "q=go+language"}, ""},
      {"mailto:/webmaster@golang.org", {.scheme = "mailto", .path = "/webmaster@golang.org", .omit_host = true}, ""},
      {"mailto:webmaster@golang.org", {.scheme = "mailto", .opaque = "webmaster@golang.org"}, ""},
      {"MaIlTo:webmaster@golang.org", {.scheme = "mailto", .opaque = "webmaster@golang.org"},
       "mailto:webmaster@golang.org"},
      {"magnet:?xt=urn:btih:c12f&dn", {.scheme = "magnet", .raw_query = "xt=urn:btih:c12f&dn"}, ""},
      {"/foo?query=http://bad", {.path = "/foo", .raw_query = "query=http://bad"}, ""},
      {"//foo", {.host = "foo"}, ""},
      {"//user@foo/path?a=b", {.user = User("user"), .host = "foo", .path = "/path", .raw_query = "a=b"}, ""},
      {"///threeslashes", {.path = "///threeslashes"}, ""},
      {"a/b/c", {.path = "a/b/c"}, ""},
      {"http://user:password@google.com",
       {.scheme = "http", .user = UserPassword("user", "password"), .host = "google.com"}, ""},
      {"http://j@ne:password@google.com",
       {.scheme = "http", .user = UserPassword("j@ne", "password"), .host = "google.com"},
       "http://j%40ne:password@google.com"},
      {"http://jane:p@ssword@google.com",
       {.scheme = "http", .user = UserPassword("jane", "p@ssword"), .host = "google.com"},
       "http://jane:p%40ssword@google.com"},
      {"http://j@ne:password@google.com/p@th?q=@go",
       {.scheme = "http", .user = UserPassword("j@ne", "password"), .host = "google.com", .path = "/p@th",
        .raw_query = "q=@go"},
       "http://j%40ne:password@google.com/p@th?q=@go"},
      {"http://%3Fam:pa%3Fsword@google.com",
       {.scheme = "http", .user = UserPassword("?am", "pa?sword"), .host = "google.com"}, ""},
      {"http://www.google.com/?q=go+language#foo&bar",
       {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "q=go+language",
        .fragment = "foo&bar"},
       ""},
      {"http://www.google.com/?q=go+language#foo%26bar",
       {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "q=go+language",
        .fragment = "foo&bar", .raw_fragment = "foo%26bar"},
       ""},
      {"file:///home/adg/rabbits", {.scheme = "file", .path = "/home/adg/rabbits"}, ""},
      {"http://192.168.0.1:8080/", {.scheme = "http", .host = "192.168.0.1:8080", .path = "/"}, ""},
      {"http://192.168.0.2:/foo", {.scheme = "http", .host = "192.168.0.2:", .path = "/foo"}, ""},
      {"http://[fe80::1]:8080/", {.scheme = "http", .host = "[fe80::1]:8080", .path = "/"}, ""},
      {"http://[fe80::1%25en0]/", {.scheme = "http", .host = "[fe80::1%en0]", .path = "/"}, ""},
      {"http://[fe80::1%25%65%6e%301-._~]/", {.scheme = "http", .host = "[fe80::1%en01-._~]", .path = "/"},
       "http://[fe80::1%25en01-._~]/"},
      {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media",
       {.scheme = "http", .host = "rest.rsc.io", .path = "/foo/bar/baz/quux", .raw_path = "/foo%2fbar/baz%2Fquux",
        .raw_query = "alt=media"},
       ""},
      {"mysql://a,b,c/bar", {.scheme = "mysql", .host = "a,b,c", .path = "/bar"}, ""},
      {"scheme://!$&'()*+,;=hello!:1/path", {.scheme = "scheme", .host = "!$&'()*+,;=hello!:1", .path = "/path"}, ""},
      {"http://host/!$&'()*+,;=:@[hello]",
       {.scheme = "http", .host = "host", .path = "/!$&'()*+,;=:@[hello]", .raw_path = "/!$&'()*+,;=:@[hello]"}, ""},
      {"http://example.com/oid/[order_id]",
       {.scheme = "http", .host = "example.com", .path = "/oid/[order_id]", .raw_path = "/oid/[order_id]"}, ""},
      {"http://hello.世界.com/foo", {.scheme = "http", .host = "hello.世界.com", .path = "/foo"},
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://hello.%e4%b8%96%e7%95%8c.com/foo", {.scheme = "http", .host = "hello.世界.com", .path = "/foo"},
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://example.com//foo", {.scheme = "http", .host = "example.com", .path = "//foo"}, ""},
      {"myscheme://authority<\"hi\">/foo", {.scheme = "myscheme", .host = "authority<\"hi\">", .path = "/foo"}, ""},
      {"tcp://[2020::2020:20:2020:2020%25Windows%20Loves%20Spaces]:2020",
       {.scheme = "tcp", .host = "[2020::2020:20:2020:2020%Windows Loves Spaces]:2020"}, ""},
      {"larkspindle://bootstrap?deviceName=my+watch&deviceToken=abc-_",
       {.scheme = "larkspindle", .host = "bootstrap", .raw_query = "deviceName=my+watch&deviceToken=abc-_"}, ""},
      {"*", {.path = "*"}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseUrl(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.message();
    EXPECT_EQ(Describe(r.value), Describe(c.want)) << c.in;
    EXPECT_EQ(r.value.String(), c.out.empty() ? c.in : c.out) << c.in;
  }
}

TEST(UrlTest, ParseErrorsLikeGo) {
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {"cache_object:foo/bar", "parse \"cache_object:foo/bar\": first path segment in URL cannot contain colon"},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://host:x/", "parse \"http://host:x/\": invalid port \":x\" after host"},
      {"http://[::1]:namedport", "parse \"http://[::1]:namedport\": invalid port \":namedport\" after host"},
      {"http://[::1]a", "parse \"http://[::1]a\": invalid port \"a\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://[fe80::1%2en0]/", "parse \"http://[fe80::1%2en0]/\": invalid URL escape \"%2e\""},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"http://us er@host/", "parse \"http://us er@host/\": net/url: invalid userinfo"},
      {"http://user%zz@host/", "parse \"http://user%zz@host/\": invalid URL escape \"%zz\""},
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"%", "parse \"%\": invalid URL escape \"%\""},
      {"http://foo.com/\n", "parse \"http://foo.com/\\n\": net/url: invalid control character in URL"},
      {"http://foo.com/ctl\x7f", "parse \"http://foo.com/ctl\\x7f\": net/url: invalid control character in URL"},
      {" http://foo.com", "parse \" http://foo.com\": first path segment in URL cannot contain colon"},
      // A bad fragment names the whole text; other errors the part before '#'.
      {"http://x#%zz", "parse \"http://x#%zz\": invalid URL escape \"%zz\""},
      {"http://a b#frag", "parse \"http://a b\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto r = ParseUrl(c.in);
    EXPECT_EQ(r.err.message(), c.err) << c.in;
  }
}

// Request targets: an absolute URI or a path that starts with "/"; "//x" is a
// path there and "#" belongs to the path or query.
TEST(UrlTest, ParseRequestUriLikeGo) {
  struct Case {
    std::string in;
    std::string err;  // "" when the target is valid
    std::string path = "";
    std::string host = "";
  };
  const Case cases[] = {
      {"http://foo.com", ""},
      {"http://foo.com/", "", "/", "foo.com"},
      {"http://foo.com/path", "", "/path", "foo.com"},
      {"/", "", "/"},
      {"/relative", "", "/relative"},
      {"//not.a.user@not.a.host/just/a/path", "", "//not.a.user@not.a.host/just/a/path", ""},
      {"//not.a.user@%66%6f%6f.com/just/a/path/also", "", "//not.a.user@foo.com/just/a/path/also", ""},
      {"*", "", "*"},
      {"http://192.168.0.1:8080/", "", "/", "192.168.0.1:8080"},
      {"http://[fe80::1]:8080/", "", "/", "[fe80::1]:8080"},
      {"http://[fe80::1%25en0]:8080/", "", "/", "[fe80::1%en0]:8080"},
      {"http://[fe80::1%25%65%6e%301-._~]/", "", "/", "[fe80::1%en01-._~]"},
      {"http://a/b#frag", "", "/b#frag", "a"},
      {"https://x.example/api/", "", "/api/", "x.example"},
      {"mailto:webmaster@golang.org", ""},
      {"", "parse \"\": empty url"},
      {"foo.html", "parse \"foo.html\": invalid URI for request"},
      {"../dir/", "parse \"../dir/\": invalid URI for request"},
      {" http://foo.com", "parse \" http://foo.com\": invalid URI for request"},
      {"192.168.1.20:8787", "parse \"192.168.1.20:8787\": invalid URI for request"},
      {"http://192.168.0.%31/", "parse \"http://192.168.0.%31/\": invalid URL escape \"%31\""},
      {"http://[fe80::%31]:8080/", "parse \"http://[fe80::%31]:8080/\": invalid URL escape \"%31\""},
      {"http://[fe80::%31%25en0]/", "parse \"http://[fe80::%31%25en0]/\": invalid URL escape \"%31\""},
      {"http://[fe80::1%en0]/", "parse \"http://[fe80::1%en0]/\": invalid URL escape \"%en\""},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"/x\n", "parse \"/x\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequestUri(c.in);
    EXPECT_EQ(r.err.message(), c.err) << c.in;
    if (!c.err.empty() || !r.ok()) continue;
    if (!c.path.empty()) {
      EXPECT_EQ(r.value.path, c.path) << c.in;
    }
    if (!c.host.empty()) {
      EXPECT_EQ(r.value.host, c.host) << c.in;
    }
    // Go reads "//x" in a request target as a path, never as a host.
    if (base::HasPrefix(c.in, "//")) {
      EXPECT_EQ(r.value.host, "") << c.in;
    }
  }
}

TEST(UrlTest, HostnameAndPort) {
  struct Case {
    std::string in, hostname, port;
  };
  const Case cases[] = {
      {"http://foo.com", "foo.com", ""},
      {"http://foo.com:80", "foo.com", "80"},
      {"http://foo.com:", "foo.com", ""},
      {"http://[::1]", "::1", ""},
      {"http://[::1]:8080", "::1", "8080"},
      {"http://[::1]:", "::1", ""},
      {"http://[fe80::1%25en0]:8080/", "fe80::1%en0", "8080"},
      {"http://192.168.0.1:09000/", "192.168.0.1", "09000"},
      {"http://user:pw@host:1/", "host", "1"},
      {"mailto:x@y", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseUrl(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.message();
    EXPECT_EQ(r.value.Hostname(), c.hostname) << c.in;
    EXPECT_EQ(r.value.Port(), c.port) << c.in;
  }
  // A host set by hand that has no valid port keeps its colon.
  Url u{.scheme = "http", .host = "x:y"};
  EXPECT_EQ(u.Hostname(), "x:y");
  EXPECT_EQ(u.Port(), "");
}

TEST(UrlTest, BuildFromFields) {
  struct Case {
    Url u;
    std::string want;
  };
  const Case cases[] = {
      {{.scheme = "https", .host = "h", .path = "/a b/c?d"}, "https://h/a%20b/c%3Fd"},
      {{.scheme = "https", .host = "h", .path = "rel"}, "https://h/rel"},
      {{.scheme = "http", .host = "::1"}, "http://::1"},
      {{.scheme = "https", .host = "h", .path = "/", .fragment = "a b#c"}, "https://h/#a%20b%23c"},
      {{.scheme = "https", .user = UserPassword("a b", "p:w@"), .host = "h"}, "https://a%20b:p%3Aw%40@h"},
      {{.scheme = "https", .user = User(""), .host = "h"}, "https://@h"},
      {{.path = "this:that"}, "./this:that"},
      {{.path = "a/b:c"}, "a/b:c"},
      {{.scheme = "larkspindle", .host = "bootstrap", .raw_query = "a=1"}, "larkspindle://bootstrap?a=1"},
      // raw_path is only used when it is a valid encoding of path.
      {{.scheme = "http", .host = "h", .path = "/a/b", .raw_path = "/a%2Fb"}, "http://h/a%2Fb"},
      {{.scheme = "http", .host = "h", .path = "/a/c", .raw_path = "/a%2Fb"}, "http://h/a/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.u.String(), c.want) << Describe(c.u);
  }
}

TEST(UrlTest, RedactedAndRequestUri) {
  auto u = ParseUrl("https://user:secret@example.com:8443/a%20b?x=1#f").value;
  EXPECT_EQ(u.Redacted(), "https://user:xxxxx@example.com:8443/a%20b?x=1#f");
  EXPECT_EQ(u.user->password, "secret");  // the URL itself is unchanged
  EXPECT_EQ(u.RequestUri(), "/a%20b?x=1");
  EXPECT_EQ(ParseUrl("https://user@h/").value.Redacted(), "https://user@h/");
  EXPECT_EQ(ParseUrl("http://h").value.RequestUri(), "/");
  EXPECT_EQ(ParseUrl("http://h?").value.RequestUri(), "/?");
  EXPECT_TRUE(ParseUrl("http://h").value.IsAbs());
  EXPECT_FALSE(ParseUrl("/x").value.IsAbs());
}

TEST(UrlTest, EscapeAndUnescape) {
  const std::string special = " ?&=#+%!<>#\"{}|\\^[]`\xE2\x98\xBA\t:/@$'()*,;";
  EXPECT_EQ(QueryEscape(""), "");
  EXPECT_EQ(QueryEscape("one two"), "one+two");
  EXPECT_EQ(QueryEscape("10%"), "10%25");
  EXPECT_EQ(QueryEscape("-_.~AZaz09"), "-_.~AZaz09");
  EXPECT_EQ(QueryEscape(special),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B");
  EXPECT_EQ(PathEscape("one two"), "one%20two");
  EXPECT_EQ(PathEscape("10%"), "10%25");
  EXPECT_EQ(PathEscape(special),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B");

  struct Case {
    std::string in, query, path, err;  // err "" for success
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"abc", "abc", "abc", ""},
      {"1%41", "1A", "1A", ""},
      {"1%41%42%43", "1ABC", "1ABC", ""},
      {"%4a", "J", "J", ""},
      {"%6F", "o", "o", ""},
      {"a+b", "a b", "a+b", ""},
      {"a%20b", "a b", "a b", ""},
      {"%E4%B8%96", "世", "世", ""},
      {"%", "", "", "invalid URL escape \"%\""},
      {"%a", "", "", "invalid URL escape \"%a\""},
      {"%1", "", "", "invalid URL escape \"%1\""},
      {"123%45%6", "", "", "invalid URL escape \"%6\""},
      {"%zzzzz", "", "", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    EXPECT_EQ(q.err.message(), c.err) << c.in;
    EXPECT_EQ(p.err.message(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(q.value, c.query) << c.in;
      EXPECT_EQ(p.value, c.path) << c.in;
      // Escaping and unescaping gives the text back.
      EXPECT_EQ(QueryUnescape(QueryEscape(c.query)).value, c.query);
      EXPECT_EQ(PathUnescape(PathEscape(c.path)).value, c.path);
    }
  }
}

TEST(UrlTest, ParseQueryLikeGo) {
  using M = UrlValues::Map;
  struct Case {
    std::string in;
    M want;
    bool ok;
  };
  const Case cases[] = {
      {"a=1", {{"a", {"1"}}}, true},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, true},
      {"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}, true},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, true},
      {"a=%3B", {{"a", {";"}}}, true},
      {"a%3Bb=1", {{"a;b", {"1"}}}, true},
      {"a&b=", {{"a", {""}}, {"b", {""}}}, true},
      {"&&a=1&", {{"a", {"1"}}}, true},
      {"a=1;b=2", {}, false},
      {"a;b=1", {}, false},
      {"a=1&a=2;a=banana", {{"a", {"1"}}}, false},
      {"a;b&c=1", {{"c", {"1"}}}, false},
      {"a=1&b=2;a=3&c=4", {{"a", {"1"}}, {"c", {"4"}}}, false},
      {";a=1&b=2", {{"b", {"2"}}}, false},
      {"a=%zz&b=2", {{"b", {"2"}}}, false},
  };
  for (const auto& c : cases) {
    auto r = ParseQuery(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in << ": " << r.err.message();
    EXPECT_EQ(r.value.map(), c.want) << c.in;
  }
  EXPECT_EQ(ParseQuery("a=1;b=2").err.message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=%zz&b=%yy").err.message(), "invalid URL escape \"%zz\"");
}

TEST(UrlTest, ValuesEncodeAndDeepLinkRoundTrip) {
  UrlValues empty;
  EXPECT_EQ(empty.Encode(), "");

  UrlValues v;
  v.Set("q", "puppies");
  v.Set("oe", "utf8");
  EXPECT_EQ(v.Encode(), "oe=utf8&q=puppies");
  v.Add("q", "&");
  v.Add("q", "7");
  EXPECT_EQ(v.Get("q"), "puppies");
  EXPECT_EQ(v.Encode(), "oe=utf8&q=puppies&q=%26&q=7");
  v.Set("q", "x");
  EXPECT_EQ(v.Encode(), "oe=utf8&q=x");
  v.Del("oe");
  EXPECT_FALSE(v.Has("oe"));
  EXPECT_EQ(v.Get("oe"), "");
  EXPECT_EQ(v.Encode(), "q=x");
  // Keys sort by bytes: upper case before lower case.
  UrlValues order;
  order.Set("source", "s");
  order.Set("deviceToken", "t");
  order.Set("endpoints", "e");
  order.Set("deviceName", "n");
  order.Set("Z", "z");
  EXPECT_EQ(order.Encode(), "Z=z&deviceName=n&deviceToken=t&endpoints=e&source=s");

  // A deep link built from values reads back to the same values.
  UrlValues link;
  link.Set("deviceName", " 我的 手表 & co ");
  link.Set("deviceToken", "Ab-_09");
  link.Set("endpoints", "eyJ+Lz0");
  const std::string text = "larkspindle://bootstrap?" + link.Encode();
  EXPECT_EQ(text,
            "larkspindle://bootstrap?deviceName=+%E6%88%91%E7%9A%84+%E6%89%8B%E8%A1%A8+%26+co+&deviceToken=Ab-_09"
            "&endpoints=eyJ%2BLz0");
  auto parsed = ParseUrl(text);
  ASSERT_TRUE(parsed.ok()) << parsed.err.message();
  EXPECT_EQ(parsed.value.scheme, "larkspindle");
  EXPECT_EQ(parsed.value.host, "bootstrap");
  EXPECT_EQ(Query(parsed.value).map(), link.map());
  EXPECT_EQ(parsed.value.String(), text);
}

}  // namespace
}  // namespace larkspindle::base
