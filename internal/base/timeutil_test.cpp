/*
 * Tests the RFC 3339 formatting, parsing and clock helpers against Go's output. Zone-dependent
 * cases set TZ through ScopedTz and, for each zone, compare local formatting, file stamps and a
 * parse round trip. UTC cases pin the fraction and pre-epoch rules. Parse tables check the
 * accepted forms and each Go-style error message. The clock tests drive FakeClock by hand and from
 * several threads, and compare DefaultClock with the system clock.
 */
#include "internal/base/timeutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Sets TZ for the life of the object and re-reads the zone on entry and exit.
class ScopedTz {
 public:
  // Members are built in declaration order, so env_ sets TZ after retzset_ exists; tzset then
  // makes the C library read the new zone before any formatting.
  explicit ScopedTz(const std::string& tz) : env_("TZ", tz) { ::tzset(); }

 private:
  // Without this tzset, the C library could keep using the test zone after TZ is restored, which
  // would leak into later tests.
  struct TzsetOnExit {
    ~TzsetOnExit() { ::tzset(); }
  };
  TzsetOnExit retzset_;  // destroyed after env_ has restored TZ
  larkspindle::testing::ScopedEnv env_;
};

// 2026-12-12T10:16:41Z
const SystemTime kSample = SystemTime(seconds(1797070601));

// A negative nsec is allowed: At(0, -500000000) is half a second before the epoch.
SystemTime At(long long sec, long long nsec = 0) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(sec) + std::chrono::nanoseconds(nsec)));
}

TEST(FormatTest, LocalUsesZoneOffsetAndZForUtc) {
  struct Case {
    std::string tz;
    std::string rfc3339, stamp, compact;
  };
  // The zones cover positive and negative offsets, a half-hour offset, and +14, which moves the
  // local date forward.
  std::vector<Case> cases = {
      {"UTC0", "2026-12-12T10:16:41Z", "20261212-101641", "20261212101641"},
      // POSIX TZ strings count west-positive: "UTC-8" is eight hours east.
      {"UTC-8", "2026-12-12T18:16:41+08:00", "20261212-181641", "20261212181641"},
      {"XST5", "2026-12-12T05:16:41-05:00", "20261212-051641", "20261212051641"},
      {"NST3:30", "2026-12-12T06:46:41-03:30", "20261212-064641", "20261212064641"},
      // Crossing midnight into the next day.
      {"XST-14", "2026-12-13T00:16:41+14:00", "20261213-001641", "20261213001641"},
  };
  // The named zone needs the system zone database, so it is added only when its file can be read.
  if (::access("/usr/share/zoneinfo/Asia/Shanghai", R_OK) == 0) {
    cases.push_back({"Asia/Shanghai", "2026-12-12T18:16:41+08:00", "20261212-181641", "20261212181641"});
  }
  for (const auto& c : cases) {
    // Each zone applies to one iteration only, because the ScopedTz ends with the loop body.
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatRFC3339Local(kSample), c.rfc3339) << c.tz;
    // Whole seconds: a fraction is cut off, not rounded.
    EXPECT_EQ(FormatRFC3339Local(kSample + 999ms), c.rfc3339) << c.tz;
    EXPECT_EQ(FileStamp(kSample + 999ms), c.stamp) << c.tz;
    EXPECT_EQ(FileStampCompact(kSample), c.compact) << c.tz;
    // UTC output does not depend on the zone.
    EXPECT_EQ(FormatRFC3339UTC(kSample), "2026-12-12T10:16:41Z") << c.tz;
    EXPECT_EQ(FileStampUTC(kSample + 999ms), "20261212-101641") << c.tz;

    // Parsing each local form must give back kSample exactly, which shows the offset is both
    // printed and applied correctly.
    auto back = ParseRFC3339(c.rfc3339);
    ASSERT_TRUE(back.ok()) << back.err.message();
    EXPECT_EQ(back.value, kSample) << c.tz;
  }
}

// Two instants 181 days apart in the same zone must show different offsets, +01:00 and +02:00, so
// the offset comes from the date being formatted.
TEST(FormatTest, SummerTimeOffsetFollowsTheDate) {
  // Skipped where no zone database is installed.
  if (::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no tzdata";
  ScopedTz tz("Europe/Berlin");
  EXPECT_EQ(FormatRFC3339Local(At(1767225600)), "2026-01-01T01:00:00+01:00");
  EXPECT_EQ(FormatRFC3339Local(At(1767225600 + 181 * 86400)), "2026-07-01T02:00:00+02:00");
}

// Each nano form is parsed back and must equal the input, so fraction printing and fraction
// parsing stay in step.
TEST(FormatTest, UtcWithAndWithoutNanoseconds) {
  struct Case {
    SystemTime t;
    const char* whole;
    const char* nano;
  };
  // One nanosecond keeps its eight leading zeros, 120000000 loses its trailing ones, and a
  // leap-day case checks the calendar arithmetic.
  const Case cases[] = {
      {At(1797070601), "2026-12-12T10:16:41Z", "2026-12-12T10:16:41Z"},
      {At(1797070601, 123456789), "2026-12-12T10:16:41Z", "2026-12-12T10:16:41.123456789Z"},
      {At(1797070601, 120000000), "2026-12-12T10:16:41Z", "2026-12-12T10:16:41.12Z"},
      {At(1797070601, 1), "2026-12-12T10:16:41Z", "2026-12-12T10:16:41.000000001Z"},
      {At(1709251199, 999999999), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.999999999Z"},
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      // Before the epoch the second is rounded down, never toward zero.
      {At(0, -500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {At(-86400 * 365), "1969-01-01T00:00:00Z", "1969-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339UTC(c.t), c.whole);
    EXPECT_EQ(FormatRFC3339NanoUTC(c.t), c.nano);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << c.nano << ": " << back.err.message();
    EXPECT_EQ(back.value, c.t) << c.nano;
  }
}

// Equal instants written with different offsets, including -00:00 and +00:00, all parse to the
// same time point.
TEST(ParseRFC3339Test, AcceptsGoRFC3339Forms) {
  struct Case {
    const char* text;
    SystemTime want;
  };
  const Case cases[] = {
      {"2026-12-12T10:16:41Z", kSample},
      {"2026-12-12T18:16:41+08:00", kSample},
      {"2026-12-12T06:46:41-03:30", kSample},
      {"2026-12-12T10:16:41+00:00", kSample},
      {"2026-12-12T10:16:41-00:00", kSample},
      {"2026-12-12T18:16:41.5+08:00", kSample + 500ms},
      {"2026-12-12T10:16:41.000000001Z", kSample + 1ns},
      // Digits past nanoseconds are dropped.
      {"2026-12-12T10:16:41.1234567899Z", kSample + 123456789ns},
      {"2024-02-29T23:59:59Z", At(1709251199)},
      {"2026-01-01T00:30:00+01:00", At(1767225600 - 1800)},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.text;
  }
}

// Each message must match Go's text exactly. Syntax errors quote the input, the layout, the text
// from the failing element onward and the element that was expected; range errors name the field.
TEST(ParseRFC3339Test, RejectsMalformedAndOutOfRange) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"yesterday",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-00-10T00:00:00Z", R"(parsing time "2026-00-10T00:00:00Z": month out of range)"},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-01-01T24:00:00Z", R"(parsing time "2026-01-01T24:00:00Z": hour out of range)"},
      {"2026-01-01T00:60:00Z", R"(parsing time "2026-01-01T00:60:00Z": minute out of range)"},
      {"2026-01-01T00:00:60Z", R"(parsing time "2026-01-01T00:00:60Z": second out of range)"},
      {"2026-01-01 00:00:00Z",
       R"(parsing time "2026-01-01 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
      {"2026-01-01T00:00:00",
       R"(parsing time "2026-01-01T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-01-01T00:00:00+0800",
       R"(parsing time "2026-01-01T00:00:00+0800" as "2006-01-02T15:04:05Z07:00": cannot parse "+0800" as "Z07:00")"},
      {"2026-01-01T00:00:00z",
       R"(parsing time "2026-01-01T00:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-01-01T00:00:00.Z",
       R"(parsing time "2026-01-01T00:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-1-01T00:00:00Z",
       R"(parsing time "2026-1-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-01T00:00:00Z" as "01")"},
      {"2026-01-01T00:00:00Zjunk", R"(parsing time "2026-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"2026-01-01T00:00:00+08:00 ", R"(parsing time "2026-01-01T00:00:00+08:00 ": extra text: " ")"},
      {"2026-01-01T00:00:00+24:00", R"(parsing time "2026-01-01T00:00:00+24:00": time zone offset out of range)"},
      {"9999-01-01T00:00:00Z", R"(parsing time "9999-01-01T00:00:00Z": year outside the supported range)"},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.err.message(), c.error);
  }
}

TEST(ClockTest, FakeClockAdvancesWallAndMonotonicReadings) {
  // The fake clock moves only when told to.
  FakeClock clock(kSample);
  const auto steady0 = clock.Steady();
  EXPECT_EQ(clock.Now(), kSample);
  EXPECT_EQ(clock.Now(), kSample);  // does not move by itself

  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), kSample + 90s);
  // Advance moves both readings by the same amount.
  EXPECT_EQ(clock.Steady() - steady0, 90s);

  // Setting the wall clock is a jump: durations measured on Steady are unaffected.
  clock.Set(At(0));
  EXPECT_EQ(clock.Now(), At(0));
  EXPECT_EQ(clock.Steady() - steady0, 90s);

  // A step back moves only the wall clock; the monotonic reading never decreases.
  clock.Advance(-10s);
  EXPECT_EQ(clock.Now(), At(-10));
  EXPECT_EQ(clock.Steady() - steady0, 90s);
}

// Eight threads each advance 1ms a thousand times; the mutex makes every step count, so both
// readings end exactly 8s later.
TEST(ClockTest, FakeClockIsSafeAcrossThreads) {
  auto clock = std::make_shared<FakeClock>(kSample);
  const auto steady0 = clock->Steady();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([clock] {
      for (int j = 0; j < 1000; ++j) {
        clock->Advance(1ms);
        (void)clock->Now();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock->Now(), kSample + 8s);
  EXPECT_EQ(clock->Steady() - steady0, 8s);
}

// DefaultClock must return one shared instance, and its Now must fall between two direct reads of
// the system clock.
TEST(ClockTest, DefaultClockIsSharedAndReadsSystemTime) {
  std::shared_ptr<Clock> a = DefaultClock();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, DefaultClock());
  const auto before = std::chrono::system_clock::now();
  const auto now = a->Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  const auto s1 = a->Steady();
  // Two Steady reads taken in order must not go backwards.
  EXPECT_LE(s1, a->Steady());
}

}  // namespace
}  // namespace larkspindle::base
