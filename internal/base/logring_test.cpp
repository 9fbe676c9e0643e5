/*
 * Unit tests for LogRing and IsBlankLine. Rings are filled with numbered lines so each check can
 * name exactly which lines survive. The last test drives Push, PushSlot and Clear alongside a
 * deque model and compares the two after every step.
 */
#include "internal/base/logring.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace larkspindle::base {
namespace {

using Lines = std::vector<std::string>;

LogRing<std::string> Filled(std::size_t capacity, int count) {
  LogRing<std::string> ring(capacity);
  for (int i = 1; i <= count; ++i) ring.Push("line " + std::to_string(i));
  return ring;
}

TEST(LogRingTest, KeepsNewestLinesOldestFirst) {
  auto ring = Filled(3, 2);
  EXPECT_EQ(ring.Size(), 2u);
  EXPECT_EQ(ring.Newest(0), (Lines{"line 1", "line 2"}));

  ring.Push("line 3");
  ring.Push("line 4");
  ring.Push("line 5");
  EXPECT_EQ(ring.Size(), 3u);
  EXPECT_EQ(ring.Newest(0), (Lines{"line 3", "line 4", "line 5"}));

  // Far past capacity it still holds exactly the last three.
  auto big = Filled(400, 1000);
  // 1000 pushes into 400 slots drop the first 600, so the oldest line kept is 1000 - 400 + 1 =
  // 601.
  EXPECT_EQ(big.Size(), 400u);
  const Lines all = big.Newest(0);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front(), "line 601");
  EXPECT_EQ(all.back(), "line 1000");
}

TEST(LogRingTest, NewestLimitTable) {
  const auto ring = Filled(5, 5);
  struct Case {
    long limit;
    Lines want;
  };
  // With five lines held, a limit of 0 or below, or of 5 or more, returns all five; 1 and 2 return
  // that many from the newest end, still oldest first.
  const Case cases[] = {
      {0, {"line 1", "line 2", "line 3", "line 4", "line 5"}},
      {-3, {"line 1", "line 2", "line 3", "line 4", "line 5"}},
      {1, {"line 5"}},
      {2, {"line 4", "line 5"}},
      {5, {"line 1", "line 2", "line 3", "line 4", "line 5"}},
      {99, {"line 1", "line 2", "line 3", "line 4", "line 5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ring.Newest(c.limit), c.want) << c.limit;
}

TEST(LogRingTest, NewestIsACopyAndClearEmpties) {
  auto ring = Filled(3, 3);
  // The copy must not alias the ring's slots: editing it and pushing afterwards leave each side
  // unchanged by the other.
  Lines copy = ring.Newest(0);
  copy[0] = "changed";
  ring.Push("line 4");
  EXPECT_EQ(copy, (Lines{"changed", "line 2", "line 3"}));
  EXPECT_EQ(ring.Newest(0), (Lines{"line 2", "line 3", "line 4"}));

  // Clear only resets the counters; the next Push reuses the first slot and must not bring back
  // lines left in the others.
  ring.Clear();
  EXPECT_EQ(ring.Size(), 0u);
  EXPECT_TRUE(ring.Newest(0).empty());
  EXPECT_TRUE(ring.Newest(2).empty());
  ring.Push("after clear");
  EXPECT_EQ(ring.Newest(0), (Lines{"after clear"}));
}

TEST(LogRingTest, ZeroCapacityKeepsNothingAndRecordsWork) {
  LogRing<std::string> none(0);
  none.Push("x");
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_TRUE(none.Newest(0).empty());

  struct Entry {
    std::string source;
    std::string text;
    bool operator==(const Entry&) const = default;
  };
  LogRing<Entry> ring(2);
  ring.Push({"stdout", "a"});
  ring.Push({"stderr", "b"});
  ring.Push({"stdout", "c"});
  EXPECT_EQ(ring.Newest(0), (std::vector<Entry>{{"stderr", "b"}, {"stdout", "c"}}));
}

// Push and PushSlot interleaved with Clear, the ring checked against a plain
// list of the newest lines after every step, through many turns of its slots.
TEST(LogRingTest, SlotsReusedInACircleKeepTheNewestLines) {
  for (const std::size_t capacity : {1u, 2u, 5u}) {
    LogRing<std::string> ring(capacity);
    std::deque<std::string> model;
    for (int i = 1; i <= 40; ++i) {
      const std::string line = "line " + std::to_string(i);
      // Clearing at steps 13, 26 and 39 restarts each ring from either a partly filled or a
      // wrapped state.
      if (i % 13 == 0) {
        ring.Clear();
        model.clear();
      }
      if (i % 2 == 0) {
        std::string& slot = ring.PushSlot();
        // Once full, the slot handed out holds the line it replaces.
        if (model.size() == capacity) {
          // The model's front is the line about to be dropped, and the reused slot must still hold
          // it.
          EXPECT_EQ(slot, model.front()) << i;
        }
        slot = line;
      } else {
        ring.Push(line);
      }
      model.push_back(line);
      if (model.size() > capacity) model.pop_front();
      // This is asserted rather than expected, so a size mismatch ends the run before Back and
      // Newest are compared.
      ASSERT_EQ(ring.Size(), model.size()) << i;
      EXPECT_EQ(ring.Back(), model.back()) << i;
      EXPECT_EQ(ring.Newest(0), Lines(model.begin(), model.end())) << "capacity " << capacity << " step " << i;
      EXPECT_EQ(ring.Newest(1), Lines{model.back()}) << i;
    }
  }
}

TEST(IsBlankLineTest, UnicodeWhiteSpaceCountsAsBlank) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xc2\xa0", true},            // U+00A0 no-break space
      {"\xe3\x80\x80 ", true},       // U+3000 ideographic space
      {"\xe2\x80\x83\xc2\x85", true},  // U+2003 em space, U+0085 next line
      {"  x  ", false},
      {"\xe2\x80\x8b", false},       // U+200B zero-width space is not white space
      {"日志", false},
      {std::string("\0", 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBlankLine(c.text), c.blank) << c.text;
}

}  // namespace
}  // namespace larkspindle::base
