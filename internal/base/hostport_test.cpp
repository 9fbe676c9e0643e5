/*
 * Table-driven checks of SplitHostPort's parts and Go-style error texts, of JoinHostPort followed
 * by SplitHostPort giving back the same host and port, and of ParsePort's trimming, digit and
 * range rules.
 */
#include "internal/base/hostport.h"

#include <gtest/gtest.h>

namespace larkspindle::base {
namespace {

TEST(HostPortTest, SplitLikeGo) {
  struct Case {
    std::string in;
    std::string host, port;
    std::string err;  // "" for success
  };
  // The bracket cases pin the order of the checks: "[a]:8]0" passes the rule that ']' sits just
  // before the last ':' and fails only on the stray ']' at 5, and "[a[b]:80" fails on the '[' at 2
  // because that search starts after the opening bracket.
  const Case cases[] = {
      {"127.0.0.1:8787", "127.0.0.1", "8787", ""},
      {"localhost:http", "localhost", "http", ""},
      {":9000", "", "9000", ""},
      {"host:", "host", "", ""},
      {":", "", "", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[::]:8787", "::", "8787", ""},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80", ""},
      {"[localhost]:80", "localhost", "80", ""},
      {"[]:80", "", "80", ""},
      {"0.0.0.0:0", "0.0.0.0", "0", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[a]b:80", "", "", "address [a]b:80: missing port in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"[a]:8]0", "", "", "address [a]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // Success cases expect an empty message, and the failures also expect an empty host and port,
    // so a failed result must carry a default HostPort.
    EXPECT_EQ(r.err.message(), c.err) << c.in;
    EXPECT_EQ(r.value.host, c.host) << c.in;
    EXPECT_EQ(r.value.port, c.port) << c.in;
  }
}

TEST(HostPortTest, JoinAndRoundTrip) {
  struct Case {
    std::string host, port, want;
  };
  const Case cases[] = {
      {"127.0.0.1", "8787", "127.0.0.1:8787"},
      {"::1", "80", "[::1]:80"},
      {"fe80::1%lo0", "80", "[fe80::1%lo0]:80"},
      {"", "9000", ":9000"},
      {"example.com", "", "example.com:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    // Splitting the joined text must give back the very parts, including the zone in "fe80::1%lo0"
    // and an empty host or port.
    auto back = SplitHostPort(c.want);
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.err.message();
    EXPECT_EQ(back.value.host, c.host);
    EXPECT_EQ(back.value.port, c.port);
  }
}

TEST(HostPortTest, ParsePort) {
  struct Case {
    std::string in;
    int port;
    std::string err;  // "" for success
  };
  // "99999999999999999999x" runs its digits through the capped sum without overflow and then fails
  // on the 'x' as an invalid port, not as out of range; the full-width digits are bytes outside
  // '0' to '9'.
  const Case cases[] = {
      {"1", 1, ""},
      {"\t8787\n", 8787, ""},
      {"065535", 65535, ""},
      {"  ", 0, "empty port"},
      {"80 80", 0, "invalid port"},
      {"８０", 0, "invalid port"},  // full-width digits are not a port
      {"99999999999999999999x", 0, "invalid port"},
      {"65536", 0, "port out of range"},
      {"00", 0, "port out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParsePort(c.in);
    EXPECT_EQ(r.err.message(), c.err) << c.in;
    // Only successful parses have their value compared; the value of a failed result is left
    // unchecked.
    if (c.err.empty()) {
      EXPECT_EQ(r.value, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace larkspindle::base
