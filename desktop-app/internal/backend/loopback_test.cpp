/*
 * Tests the loopback port search and the trial listen, first against a scripted trial and then
 * against real sockets. Listener owns a real loopback listening socket. TakeTwoPortsBeforeAFreeOne
 * uses it to occupy two neighbouring ports whose next port was just bindable. FakeListen records
 * each trial and answers from fixed sets of taken and failing addresses, so the table tests can
 * count exactly how many trials a case makes. The real-socket tests check IPv4, a name and a
 * mapped form. They also cover IPv6, the last port, the error text and errno of a busy port, and a
 * port left in TIME_WAIT.
 */
#include "desktop-app/internal/backend/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "testing/wait.h"

namespace larkspindle::backend {
namespace {

// A listening TCP socket on a loopback address, closed on destruction.
class Listener {
 public:
  // port 0 picks a free port. Returns nothing when the bind fails.
  static std::unique_ptr<Listener> Open(int family, int port, bool reuse = true) {
    // Returns null on any socket, bind or listen failure; an unsupported address family fails
    // here.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int one = 1;
    // Turned off only in the TIME_WAIT test, to show that a plain bind still fails there.
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return nullptr;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const int bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // The constructor is private, so a Listener only exists with a listening descriptor, which it
    // closes on destruction.
    return std::unique_ptr<Listener>(new Listener(fd, bound));
  }
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// Holds listeners on P and P+1 of a loopback address such that P+2 was free
// a moment ago; returns P.
struct TakenPair {
  // first holds P, second holds P+1; both are closed when the pair is dropped.
  std::unique_ptr<Listener> first, second;
  int port = 0;
};
// Up to 100 tries. Each try takes a kernel-chosen port P, then tries to hold P+1 and to bind P+2
// for a moment. A try whose P+1 is busy, or whose P+2 is busy or past 65535, is dropped together
// with its listeners.
std::optional<TakenPair> TakeTwoPortsBeforeAFreeOne(int family) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    TakenPair pair;
    pair.first = Listener::Open(family, 0);
    // A failure on port 0 means the family itself is unusable; the IPv6 test skips on nullopt.
    if (!pair.first) return std::nullopt;
    pair.port = pair.first->port();
    if (pair.port + 2 > 65535) continue;
    pair.second = Listener::Open(family, pair.port + 1);
    if (!pair.second) continue;
    // The temporary listener is destroyed at the end of the statement; it only proves that P+2
    // could be bound.
    if (!Listener::Open(family, pair.port + 2)) continue;
    return pair;
  }
  return std::nullopt;
}

TEST(IsLoopbackHostTest, Table) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},       {" localhost ", true},   {"[localhost]", true},
      {"127.0.0.1", true},       {"127.8.9.10", true},    {"[::1]", true},
      {"::1", true},             {"[[::1]]", true},       {"::ffff:127.0.0.1", true},
      {" [127.0.0.1] ", true},   {"Localhost", false},    {"LOCALHOST", false},
      {"localhost.", false},     {"0.0.0.0", false},      {"192.168.1.5", false},
      {"::", false},             {"::2", false},          {"::ffff:10.0.0.1", false},
      {"fe80::1%lo", false},     {"127.0.0.1%lo", false}, {"127.1", false},
      {"example.com", false},    {"", false},
      // The edges of 127.0.0.0/8, also in IPv6 form.
      {"127.0.0.0", true},       {"127.255.255.255", true}, {"126.255.255.255", false},
      {"128.0.0.0", false},      {"::ffff:127.255.255.255", true}, {"::ffff:128.0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

// A scripted trial listen: ports in `taken` are in use, `failing` gives
// another error; every attempt is recorded.
struct FakeListen {
  std::set<std::string> taken;
  std::set<std::string> failing;
  std::vector<std::string> attempts;
  // The lambda captures this, so the FakeListen must outlive every call. Each address is recorded
  // before it is checked, and taken wins over failing. The taken message is in mixed case to prove
  // the in-use match ignores case.
  TrialListenFunc Func() {
    return [this](const std::string& address) -> base::Error {
      attempts.push_back(address);
      if (taken.count(address) != 0) return base::Error::New("listen tcp " + address + ": bind: Address Already In Use");
      if (failing.count(address) != 0) return base::Error::New("listen tcp " + address + ": bind: permission denied");
      return {};
    };
  }
};

// Even malformed ports such as "abc" or "0" pass, since the host is checked before the port; no
// trial is made.
TEST(ResolveLoopbackListenTest, OtherHostsComeBackUntouchedWithoutATrial) {
  const char* cases[] = {
      "0.0.0.0:8787",    "192.168.1.5:8787",   " 10.0.0.1:8787 ", "example.com:8787", "LOCALHOST:8787",
      "[::]:8787",       "[fe80::1%lo]:8787",  "0.0.0.0:abc",     "0.0.0.0:0",        "127.0.0.1%lo:8787",
      ":8787",
  };
  for (const char* address : cases) {
    SCOPED_TRACE(address);
    FakeListen fake;
    auto r = ResolveLoopbackListenWith(address, fake.Func());
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, address);
    EXPECT_TRUE(fake.attempts.empty());
  }
}

// Port range errors and SplitHostPort's own errors both come before any trial, with an empty
// value.
TEST(ResolveLoopbackListenTest, BadAddressesFailBeforeAnyTrial) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:0", R"(invalid loopback port: "0")"},
      {"127.0.0.1:abc", R"(invalid loopback port: "abc")"},
      {"127.0.0.1:65536", R"(invalid loopback port: "65536")"},
      {"127.0.0.1:-1", R"(invalid loopback port: "-1")"},
      {"127.0.0.1:", R"(invalid loopback port: "")"},
      {"localhost:8 7", R"(invalid loopback port: "8 7")"},
      {"[::1]:\x01\"", R"(invalid loopback port: "\x01\"")"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {" localhost ", "address localhost: missing port in address"},
      {"::1:8787", "address ::1:8787: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    FakeListen fake;
    auto r = ResolveLoopbackListenWith(c.address, fake.Func());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_EQ(r.value, "");
    EXPECT_TRUE(fake.attempts.empty());
  }
}

TEST(ResolveLoopbackListenTest, ScriptedTrials) {
  struct Case {
    const char* name;
    const char* address;
    std::set<std::string> taken;
    std::set<std::string> failing;
    const char* want;      // nullptr when an error is expected
    const char* want_err;  // exact error text
    size_t attempts;
  };
  // In the last row only 65534 and 65535 are tried before the loop ends, and the error repeats the
  // leading space of the given address.
  const Case cases[] = {
      {"free port kept", "127.0.0.1:8787", {}, {}, "127.0.0.1:8787", "", 1},
      {"taken ports skipped", "127.0.0.1:8787", {"127.0.0.1:8787", "127.0.0.1:8788"}, {}, "127.0.0.1:8789", "", 3},
      {"host name kept", "localhost:8787", {"localhost:8787", "localhost:8788"}, {}, "localhost:8789", "", 3},
      {"ipv6 in brackets", "[::1]:8787", {"[::1]:8787"}, {}, "[::1]:8788", "", 2},
      {"white space trimmed", " \t127.0.0.1:8787\n", {"127.0.0.1:8787"}, {}, "127.0.0.1:8788", "", 2},
      {"leading zeros and plus sign", "127.0.0.1:+08787", {}, {}, "127.0.0.1:8787", "", 1},
      {"bracketed ipv4", "[127.0.0.1]:8787", {}, {}, "127.0.0.1:8787", "", 1},
      {"other failure stops at once", "127.0.0.1:8787", {"127.0.0.1:8787"}, {"127.0.0.1:8788"}, nullptr,
       "listen tcp 127.0.0.1:8788: bind: permission denied", 2},
      {"every port up to 65535 taken", " 127.0.0.1:65534", {"127.0.0.1:65534", "127.0.0.1:65535"}, {}, nullptr,
       "no available loopback port from  127.0.0.1:65534", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeListen fake{c.taken, c.failing, {}};
    auto r = ResolveLoopbackListenWith(c.address, fake.Func());
    if (c.want != nullptr) {
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value, c.want);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.err.message(), c.want_err);
      EXPECT_EQ(r.value, "");
    }
    EXPECT_EQ(fake.attempts.size(), c.attempts);
  }
}

// Real listeners hold P and P+1 on IPv4 loopback. The name and the mapped IPv6 form resolve to an
// IPv4 socket too, so each form lands on P+2 and keeps its own host text.
TEST(ResolveLoopbackListenTest, SkipsPortsHeldByRealListeners) {
  auto pair = TakeTwoPortsBeforeAFreeOne(AF_INET);
  ASSERT_TRUE(pair.has_value());
  const std::string p = std::to_string(pair->port);
  const std::string free_port = std::to_string(pair->port + 2);

  auto r = ResolveLoopbackListen("127.0.0.1:" + p);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "127.0.0.1:" + free_port);

  auto named = ResolveLoopbackListen("localhost:" + p);
  ASSERT_TRUE(named.ok()) << named.err.message();
  EXPECT_EQ(named.value, "localhost:" + free_port);

  auto mapped = ResolveLoopbackListen("[::ffff:127.0.0.1]:" + p);
  ASSERT_TRUE(mapped.ok()) << mapped.err.message();
  EXPECT_EQ(mapped.value, "[::ffff:127.0.0.1]:" + free_port);

  // The trial listener is closed again: the chosen port can be bound.
  EXPECT_NE(Listener::Open(AF_INET, pair->port + 2), nullptr);
}

TEST(ResolveLoopbackListenTest, SkipsPortsHeldOnIpv6Loopback) {
  auto pair = TakeTwoPortsBeforeAFreeOne(AF_INET6);
  // nullopt from the helper means IPv6 loopback cannot be bound at all, so there is nothing to
  // test.
  if (!pair) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto r = ResolveLoopbackListen("[::1]:" + std::to_string(pair->port));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "[::1]:" + std::to_string(pair->port + 2));
}

TEST(ResolveLoopbackListenTest, LastPortTaken) {
  // held may be null; the result is the same either way, since the search ends after its single
  // trial of 65535.
  auto held = Listener::Open(AF_INET, 65535);
  // When it cannot be opened here, something else holds it: taken either way.
  auto r = ResolveLoopbackListen("127.0.0.1:65535");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "no available loopback port from 127.0.0.1:65535");
  EXPECT_EQ(r.value, "");
}

TEST(TrialListenTest, ReportsAddressInUse) {
  auto held = Listener::Open(AF_INET, 0);
  ASSERT_NE(held, nullptr);
  const std::string address = "127.0.0.1:" + std::to_string(held->port());
  base::Error err = TrialListen(address);
  EXPECT_EQ(err.message(), "listen tcp " + address + ": bind: address already in use");
  // The message is expected in lower case, and the errno stays available for callers that test it.
  EXPECT_EQ(err.sys_errno(), EADDRINUSE);
}

// A port whose last connection is still closing (TIME_WAIT) is free for a
// listener with SO_REUSEADDR, as it is for the service's own listener.
TEST(TrialListenTest, PortWithClosingConnectionCountsAsFree) {
  auto listener = Listener::Open(AF_INET, 0);
  ASSERT_NE(listener, nullptr);
  const int port = listener->port();

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = ::accept(listener->fd(), nullptr, nullptr);
  ASSERT_GE(server, 0);
  ::close(server);  // the server side closes first and ends in TIME_WAIT
  char byte;
  // A read of 0 means the client has seen the server's close, so the server side has finished
  // closing before the client closes.
  ASSERT_EQ(::read(client, &byte, 1), 0);
  ::close(client);
  // Closing the listener leaves only the closing connection on the port.
  listener.reset();

  // Without SO_REUSEADDR the port still looks busy.
  ASSERT_EQ(Listener::Open(AF_INET, port, /*reuse=*/false), nullptr);
  // An empty error means the trial bound the port.
  EXPECT_FALSE(TrialListen("127.0.0.1:" + std::to_string(port)));
  auto r = ResolveLoopbackListen("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace larkspindle::backend
