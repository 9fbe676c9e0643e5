// The service's listener against clients that misbehave: trickling heads,
// idle connections, floods from one address and unreadable lengths.

#include "service/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/raw_client.h"

namespace larkspindle::service {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::StatusOf;

// Builds a complete GET head with a Host header. extra is pasted in before the blank line, so each
// of its headers must already end in CRLF.
std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// A listener with a single /healthz route, bound to a free loopback port and serving. A Bind error
// fails the test. Start gets no callback for unexpected exits.
struct Served {
  explicit Served(ListenerLimits limits) : listener(limits) {
    listener.Handle("/healthz", [](const Request&, Response& res) {
      res.content_type = "application/json";
      res.body = "{\"ok\":true}";
    });
    EXPECT_FALSE(listener.Bind("127.0.0.1:0", true));
    listener.Start(nullptr);
  }
  int port() const { return listener.port(); }
  Listener listener;
};

TEST(Listener, AnswersHealthWhileManySlowClientsTrickleTheirHeads) {
  ListenerLimits limits;
  limits.head_deadline = 60s;  // the trickling clients must not be what frees the service
  limits.per_address = 1000;
  Served served(limits);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(served.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->Send("G");
  }
  // Each round adds one byte to every slow head ("GE", "GEE", "GEEE"), so none ever completes.
  // Each probe must still get its 200 within 5 s while all 200 connections stay open.
  for (int round = 0; round < 3; ++round) {
    for (auto& c : slow) c->Send("E");
    RawClient client(served.port());
    ASSERT_TRUE(client.Send(Get("/healthz")));
    const std::string answer = client.ReadAnswer(5s);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("{\"ok\":true}"), std::string::npos) << answer;
  }
}

TEST(Listener, ClosesAConnectionWhoseHeadDoesNotArriveInTime) {
  ListenerLimits limits;
  limits.head_deadline = 300ms;
  Served served(limits);
  RawClient trickle(served.port());
  ASSERT_TRUE(trickle.Send("GET /hea"));
  // Keeps sending a byte now and then; the deadline is for the whole head.
  bool closed = false;
  // At least 40 bytes arrive about 100 ms apart, roughly 4 s in all. A timeout reset by every byte
  // would never fire, so a close here shows the 300 ms deadline covers the whole head.
  for (int i = 0; i < 40 && !closed; ++i) {
    trickle.Send("a");
    closed = trickle.ClosedWithin(100ms);
  }
  EXPECT_TRUE(closed);
}

TEST(Listener, ClosesAKeptAliveConnectionThatStaysIdle) {
  ListenerLimits limits;
  limits.idle_limit = 200ms;
  Served served(limits);
  RawClient client(served.port());
  ASSERT_TRUE(client.Send(Get("/healthz")));
  EXPECT_EQ(StatusOf(client.ReadAnswer(5s)), 200);
  // The same connection serves a second request, then is closed when idle.
  ASSERT_TRUE(client.Send(Get("/healthz")));
  EXPECT_EQ(StatusOf(client.ReadAnswer(5s)), 200);
  // Nothing more is sent, so with a 200 ms idle limit the server should close the connection well
  // within 5 s.
  EXPECT_TRUE(client.ClosedWithin(5s));
}

TEST(Listener, RefusesUnreadableRequestsAtOnce) {
  Served served(ListenerLimits{});
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"negative length", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
      {"absurd length", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n"},
      {"length past the body limit", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"},
      {"length that is not a number", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n"},
      {"two different lengths", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
      {"head past its limit", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(32 * 1024, 'a') + "\r\n\r\n"},
      {"not HTTP", "\x01\x02\x03 nonsense\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(served.port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    // Answered and closed well inside the head deadline (5 s).
    const std::string answer = client.ReadUntilClosed(3s);
    EXPECT_EQ(StatusOf(answer), 400) << c.name << ": " << answer;
  }
}

TEST(Listener, BoundsTheConnectionsOfOneAddressByClosingTheOldestWaiting) {
  ListenerLimits limits;
  limits.per_address = 4;
  Served served(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(served.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Let the listener take all four before the next one comes.
  ASSERT_TRUE(idle.back()->Send(Get("/healthz")));
  ASSERT_EQ(StatusOf(idle.back()->ReadAnswer(5s)), 200);

  RawClient newcomer(served.port());
  ASSERT_TRUE(newcomer.Send(Get("/healthz")));
  EXPECT_EQ(StatusOf(newcomer.ReadAnswer(5s)), 200);
  // With a limit of 4, the newcomer makes five connections. The first one opened, still waiting
  // for a request, is the one closed; the second must stay open.
  EXPECT_TRUE(idle.front()->ClosedWithin(5s)) << "the oldest idle connection makes room";
  EXPECT_FALSE(idle[1]->ClosedWithin(200ms));
}

TEST(Listener, RoutesByPathAndMethodBehindTheGuard) {
  Served served(ListenerLimits{});
  // The guard runs before routing, so a request without the token gets 401 even for an unknown
  // path.
  served.listener.SetGuard([](const Request& req, Response& res) {
    if (req.authorization == "Bearer yes") return true;
    res.status = 401;
    return false;
  });
  struct Case {
    std::string request;
    int want;
  } cases[] = {
      {Get("/healthz", "Authorization: Bearer yes\r\n"), 200},
      {Get("/healthz?x=1", "Authorization: Bearer yes\r\n"), 200},
      {Get("/healthz"), 401},
      {Get("/elsewhere", "Authorization: Bearer yes\r\n"), 404},
      {Get("/elsewhere"), 401},
      {"DELETE /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer yes\r\n\r\n", 405},
      // A target in absolute form names the same path.
      {Get("http://127.0.0.1/healthz", "Authorization: Bearer yes\r\n"), 200},
      {Get("HTTP://127.0.0.1:8787/healthz?x=1", "Authorization: Bearer yes\r\n"), 200},
      {Get("http://127.0.0.1/healthz"), 401},
      {Get("http://127.0.0.1/elsewhere", "Authorization: Bearer yes\r\n"), 404},
      {Get("http://healthz", "Authorization: Bearer yes\r\n"), 404},
      {Get("http://127.0.0.1?/healthz", "Authorization: Bearer yes\r\n"), 404},
  };
  for (const auto& c : cases) {
    RawClient client(served.port());
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(StatusOf(client.ReadAnswer(5s)), c.want) << c.request;
  }
}

TEST(Listener, BindReportsWhyItCannotListen) {
  Listener first;
  // first keeps its port bound while the cases run, so binding that exact address again must fail.
  ASSERT_FALSE(first.Bind("127.0.0.1:0", true));
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address;
    bool loopback_only;
    std::string want;
  } cases[] = {
      {taken, false, "listen tcp " + taken + ": bind: address already in use"},
      {"0.0.0.0:0", true, "listen tcp 0.0.0.0:0: not a loopback address"},
      {"192.168.1.9:0", true, "listen tcp 192.168.1.9:0: not a loopback address"},
      {"127.0.0.1:http", false, "listen tcp 127.0.0.1:http: invalid port \"http\""},
  };
  for (const auto& c : cases) {
    Listener second;
    const base::Error err = second.Bind(c.address, c.loopback_only);
    EXPECT_EQ(err.message(), c.want) << c.address;
  }
  Listener any_port;
  ASSERT_FALSE(any_port.Bind("localhost:0", true));
  EXPECT_GT(any_port.port(), 0);
  EXPECT_EQ(any_port.bind_host(), "127.0.0.1");
  EXPECT_EQ(any_port.address(), "localhost:" + std::to_string(any_port.port()));
}

}  // namespace
}  // namespace larkspindle::service
