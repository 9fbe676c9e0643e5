/*
 * Checks that Status encodes to JSON with its members in declaration order, that endpoint and
 * message are left out when empty, and that restartAttempts is written even at zero.
 */
#include "desktop-app/internal/widget/status.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace larkspindle::widget {
namespace {

// An indent of -1 gives compact output with no spaces.
std::string Encoded(const Status& s) { return base::EncodeJson(base::ToJson(s), {.indent = -1}); }

TEST(WidgetStatusJson, MembersInOrderWithOnlyEndpointAndMessageLeftOutWhenEmpty) {
  EXPECT_EQ(Encoded(Status{}), R"({"enabled":false,"running":false,"restartAttempts":0})");
  EXPECT_EQ(Encoded(Status{true, true, "http://127.0.0.1:9000", 3, "悬浮球意外退出，正在重试"}),
            R"({"enabled":true,"running":true,"endpoint":"http://127.0.0.1:9000","restartAttempts":3,)"
            R"("message":"悬浮球意外退出，正在重试"})");
}

}  // namespace
}  // namespace larkspindle::widget
