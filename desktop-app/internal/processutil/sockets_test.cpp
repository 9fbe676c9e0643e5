/*
 * Checks the table parser against fixed kernel-format text, then the whole chain against a real
 * listening process. The second test looks the listener up by port and checks its user and which
 * process holds it.
 */
#include "desktop-app/internal/processutil/sockets.h"

#include <unistd.h>

#include <iostream>

#include <gtest/gtest.h>

#include "testing/healthz_listener.h"

namespace larkspindle::processutil {
namespace {

TEST(ParseTcpListeners, OnlyListeningSocketsOfThePort) {
  // The kernel's own layout, IPv4 and IPv6, with the LISTEN state 0A.
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:4973 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41234 1 0 100 0 0 10 0\n"
      "   1: 00000000:4973 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 41235 1 0 100 0 0 10 0\n"
      "   2: 0100007F:4973 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 41236 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:4974 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 41237 1 0 100 0 0 10 0\n"
      "   4: 00000000000000000000000001000000:4973 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   0        0 41238 1 0 100 0 0 10 0\n"
      "   5: garbage\n"
      "   6: 0100007F:zz73 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41239 1\n";
  // The header, row 2 (state 01), row 3 (port 4974), row 5 (too few fields) and row 6 (bad hex
  // port) are skipped. Rows 0, 1 and the IPv6 row 4 remain, in table order.
  const auto got = ParseTcpListeners(table, 0x4973);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].inode, 41234u);
  EXPECT_EQ(got[0].uid, 1000u);
  EXPECT_EQ(got[1].inode, 41235u);
  EXPECT_EQ(got[1].uid, 65534u);
  EXPECT_EQ(got[2].inode, 41238u);
  EXPECT_EQ(got[2].uid, 0u);
  // Empty text yields no rows rather than a failure.
  EXPECT_TRUE(ParseTcpListeners("", 0x4973).empty());
}

// A real listener is found under its port with the user that made it, and
// its process holds it; another process does not.
TEST(TcpListeners, NameTheUserOfARealListenerAndTheProcessHoldingIt) {
  struct Case {
    const char* name;
    long uid;  // -1: ours
  };
  std::vector<Case> cases = {{"ours", -1}};
  // The other-user case runs only where the helper can switch users; otherwise only the own case
  // is checked.
  if (testing::HealthzListener::CanRunAsAnotherUser()) {
    cases.push_back({"another user's", testing::HealthzListener::kOtherUid});
  } else {
    std::cout << "not root: no listener of another user\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HealthzListener listener(0, c.uid);
    ASSERT_NE(listener.port(), 0);
    auto got = TcpListeners(listener.port());
    ASSERT_TRUE(got.ok()) << got.err.message();
    // Exactly one row is expected for the port across both tables.
    ASSERT_EQ(got.value.size(), 1u);
    // -1 stands for the test's own effective uid.
    EXPECT_EQ(got.value[0].uid, c.uid < 0 ? ::geteuid() : static_cast<uid_t>(c.uid));
    EXPECT_TRUE(HoldsListener(listener.pid(), got.value));
    // The test process holds no descriptor of that socket, and an empty list never matches.
    EXPECT_FALSE(HoldsListener(::getpid(), got.value));
    EXPECT_FALSE(HoldsListener(listener.pid(), {}));
  }
}

}  // namespace
}  // namespace larkspindle::processutil
