/*
 * Table tests fix which inputs ParseEndpoint accepts and their normalised form, the single error
 * it gives for every rejection, and CanonicalLoopbackIP's loopback-only answers.
 */
#include "desktop-app/internal/widgettransport/endpoint.h"

#include <gtest/gtest.h>

namespace larkspindle::widgettransport {
namespace {

TEST(ParseEndpointTest, AcceptsLoopbackHttpAndNormalises) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Each accepted form shows one normalisation: blanks trimmed, the scheme lower-cased and a "/"
  // path dropped. Others drop a port's leading zero, shorten the IPv6 loopback, or take an IPv4
  // address out of its IPv6-mapped form.
  const Case cases[] = {
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {" \thttp://127.0.0.1:9000\r\n", "http://127.0.0.1:9000"},
      {"HTTP://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"Http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:09000", "http://127.0.0.1:9000"},
      {"http://127.254.3.9:1", "http://127.254.3.9:1"},
      {"http://[::1]:65535/", "http://[::1]:65535"},
      {"http://[0:0:0:0:0:0:0:1]:80", "http://[::1]:80"},
      {"http://[::ffff:127.0.0.2]:9000", "http://127.0.0.2:9000"},
      {"http://[::FFFF:7f00:1]:9000", "http://127.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE prints the input with any failure inside the loop, so a failing case names
    // itself.
    SCOPED_TRACE(c.raw);
    auto r = ParseEndpoint(c.raw);
    // ASSERT ends this test at the first rejected case and prints the error message.
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(ParseEndpointTest, RejectsEverythingElseWithOneError) {
  // Rejected: blanks, other schemes, no scheme and host names (even localhost). So are missing or
  // out-of-range ports, any path but "/", queries, fragments and user parts. Non-loopback and
  // unspecified IPs fail too, as do IPv4-compatible and zoned IPv6, short or zero-padded IPv4, and
  // stray blanks inside.
  const char* cases[] = {
      "",
      " \n ",
      "https://127.0.0.1:9000",
      "ftp://127.0.0.1:9000",
      "127.0.0.1:9000",
      "//127.0.0.1:9000",
      "http:127.0.0.1:9000",
      "http://localhost:9000",
      "http://LOCALHOST:9000",
      "http://example.com:9000",
      "http://127.0.0.1",
      "http://127.0.0.1:",
      "http://[::1]",
      "http://:9000",
      "http:///",
      "http://127.0.0.1:0",
      "http://127.0.0.1:65536",
      "http://127.0.0.1:99999999999999999999",
      "http://127.0.0.1:+80",
      "http://127.0.0.1:9000/x",
      "http://127.0.0.1:9000//",
      "http://127.0.0.1:9000/%2F",
      "http://127.0.0.1:9000?a=1",
      "http://127.0.0.1:9000?",
      "http://127.0.0.1:9000/?",
      "http://127.0.0.1:9000#top",
      "http://user@127.0.0.1:9000",
      "http://user:pw@127.0.0.1:9000",
      "http://@127.0.0.1:9000",
      "http://0.0.0.0:9000",
      "http://10.0.0.1:9000",
      "http://128.0.0.1:9000",
      "http://126.255.255.255:9000",
      "http://[::]:9000",
      "http://[::2]:9000",
      "http://[::ffff:10.0.0.1]:9000",
      "http://[::127.0.0.1]:9000",
      "http://[::1%25lo]:9000",
      "http://127.1:9000",
      "http://127.0.0.01:9000",
      "http://127.0.0.1:9000 x",
      "http://127.0.0.1:90 00",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    auto r = ParseEndpoint(raw);
    EXPECT_FALSE(r.ok());
    // Identity, text and the empty value are all checked, so every failure looks the same to a
    // caller.
    EXPECT_TRUE(base::Is(r.err, ErrInvalidEndpoint));
    EXPECT_EQ(r.err.message(), "悬浮球服务地址无效");
    EXPECT_EQ(r.value, "");
  }
}

TEST(CanonicalLoopbackIPTest, LoopbackRangeOnly) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not a loopback IP literal
  };
  // The input must be the bare literal: brackets, a leading blank or a host name give nothing.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},       {"127.255.255.255", "127.255.255.255"},
      {"::1", "::1"},                   {"0000::0001", "::1"},
      {"::ffff:127.9.8.7", "127.9.8.7"}, {"128.0.0.1", nullptr},
      {"::", nullptr},                  {"localhost", nullptr},
      {"[::1]", nullptr},               {" 127.0.0.1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = CanonicalLoopbackIP(c.text);
    // A null want marks a case that must give no value.
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace larkspindle::widgettransport
