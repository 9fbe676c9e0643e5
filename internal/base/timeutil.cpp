/*
 * Formats and parses RFC 3339 timestamps the way Go does, and provides the process-wide system
 * clock and a hand-driven test clock. Formatting splits a time point into whole seconds, rounded
 * down, plus nanoseconds. It converts the seconds with localtime_r or gmtime_r and prints the
 * broken-down fields followed by a zone suffix, or as a file-name stamp. Parsing walks the text
 * once with RFC3339Parser: it consumes fixed-width fields from the front of a view and records the
 * first syntax error, then range-checks the fields and converts with timegm minus the parsed
 * offset. FakeClock keeps its wall and monotonic readings under one mutex.
 */
#include "internal/base/timeutil.h"

#include <ctime>
#include <string>

#include <fmt/format.h>

namespace larkspindle::base {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Whole seconds since the epoch (rounded down, also before 1970) and the
// nanoseconds within that second.
struct Split {
  std::time_t sec;
  // Always in 0..999999999, because sec is floored.
  long nsec;
};

// Flooring rather than truncating keeps nsec non-negative before 1970: half a second before the
// epoch becomes sec -1 and nsec 500000000.
Split SplitTime(SystemTime t) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  const auto s = std::chrono::floor<seconds>(ns);
  return {static_cast<std::time_t>(s.count()), static_cast<long>((ns - s).count())};
}

// localtime_r fills the caller's tm, so no shared static buffer is involved; the result depends on
// the process time zone.
std::tm LocalTm(std::time_t sec) {
  std::tm tm{};
  ::localtime_r(&sec, &tm);
  return tm;
}

std::tm UtcTm(std::time_t sec) {
  std::tm tm{};
  ::gmtime_r(&sec, &tm);
  return tm;
}

// tm_year counts from 1900 and tm_mon from 0, hence the corrections. The result carries no
// fraction and no zone.
std::string DateTime(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "YYYYMMDD-HHMMSS".
std::string Stamp(const std::tm& tm) {
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// "Z" for a zero offset, else "+hh:mm"/"-hh:mm"; seconds of an offset are dropped as Go does.
std::string Zone(long offset_seconds) {
  if (offset_seconds == 0) return "Z";
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  // An offset of -12600 gives abs 12600, hours 12600 / 3600 = 3 and minutes 210 % 60 = 30, so the
  // suffix is "-03:30".
  return fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, abs / 60 % 60);
}

// Go's reference layout. It is only quoted in syntax errors, so that the messages match Go's text.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects month in 1..12. Parse checks the month before calling this, because any other value
// would index outside kDays.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Consumes text_ from the front of rest_. Each failing Digits or Lit stores its error in err_ and
// returns false, so the short-circuit chain in Parse stops at the first bad element and returns
// that stored error.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<SystemTime> Parse() {
    int year, month, day, hour, minute, second;
    if (!Digits(4, "2006", &year) || !Lit('-') || !Digits(2, "01", &month) || !Lit('-') ||
        !Digits(2, "02", &day) || !Lit('T') || !Digits(2, "15", &hour) || !Lit(':') ||
        !Digits(2, "04", &minute) || !Lit(':') || !Digits(2, "05", &second)) {
      return err_;
    }
    // Ranges are checked only after the whole date and time shape has parsed, and in this order,
    // so the error names the first field that is out of range.
    if (month < 1 || month > 12) return Range("month");
    // The day limit depends on both month and year: day 29 of February passes in a leap year such
    // as 2024 and fails in 2026.
    if (day < 1 || day > DaysIn(month, year)) return Range("day");
    if (hour > 23) return Range("hour");
    if (minute > 59) return Range("minute");
    if (second > 59) return Range("second");

    long nsec = 0;
    // A fraction needs a dot followed by at least one digit. A bare dot is left in rest_ and then
    // fails as the zone, so ".Z" is reported as the text that could not be parsed.
    if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
      std::size_t n = 1;
      // scale is the weight of the next digit: 100000000 for tenths, down to 1 for the ninth
      // digit, then 0, after which further digits are skipped.
      long scale = 100000000;
      while (n < rest_.size() && IsDigit(rest_[n])) {
        // Digits beyond nanoseconds are accepted and dropped.
        if (scale > 0) {
          nsec += (rest_[n] - '0') * scale;
          scale /= 10;
        }
        ++n;
      }
      rest_.remove_prefix(n);
    }

    long offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.empty() || (rest_[0] != '+' && rest_[0] != '-')) return Syntax("Z07:00");
      const int sign = rest_[0] == '-' ? -1 : 1;
      // zone keeps the text starting at the sign, so a bad offset such as "+0800" is quoted whole
      // rather than from wherever digit parsing stopped.
      const std::string_view zone = rest_;
      rest_.remove_prefix(1);
      int oh, om;
      if (!Digits(2, "Z07:00", &oh) || !Lit(':', "Z07:00") || !Digits(2, "Z07:00", &om)) {
        return SyntaxAt(zone, "Z07:00");
      }
      // Offsets are limited to 23:59 in either direction.
      if (oh > 23 || om > 59) return Range("time zone offset");
      // East offsets are positive: +08:00 is 28800 seconds, which is then subtracted to reach UTC.
      offset = sign * (oh * 3600L + om * 60L);
    }
    // Anything left after the zone, even a single space, is rejected and quoted.
    if (!rest_.empty()) {
      return Error::New(fmt::format("parsing time \"{}\": extra text: \"{}\"", text_, rest_));
    }

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads tm as UTC wall time, and the fields are already in range. Subtracting the
    // offset turns the written local time into UTC seconds.
    const std::time_t utc = ::timegm(&tm) - offset;
    // SystemTime counts nanoseconds in 64 bits: years 1678..2261 fit.
    constexpr auto kMax = std::chrono::floor<seconds>(SystemTime::max().time_since_epoch()).count() - 1;
    // Both bounds keep one second of margin, so adding the sub-second fraction to utc cannot
    // overflow the clock's nanosecond count.
    constexpr auto kMin = std::chrono::ceil<seconds>(SystemTime::min().time_since_epoch()).count() + 1;
    if (utc > kMax || utc < kMin) {
      return Error::New(fmt::format("parsing time \"{}\": year outside the supported range", text_));
    }
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(utc) + nanoseconds(nsec)));
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Reads exactly n digits. On failure rest_ is left untouched, so the error quotes the text from
  // the failed element onward.
  bool Digits(std::size_t n, std::string_view elem, int* out) {
    if (rest_.size() < n) return Fail(elem);
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!IsDigit(rest_[i])) return Fail(elem);
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    *out = v;
    return true;
  }

  // With no element name, the expected literal itself is reported, for example "T" when a space
  // stands in its place.
  bool Lit(char c, std::string_view elem = {}) {
    if (rest_.empty() || rest_[0] != c) return Fail(elem.empty() ? std::string_view(&c, 1) : elem);
    rest_.remove_prefix(1);
    return true;
  }

  bool Fail(std::string_view elem) {
    err_ = Syntax(elem);
    return false;
  }

  // Reports the error at the current read position.
  Error Syntax(std::string_view elem) { return SyntaxAt(rest_, elem); }

  Error SyntaxAt(std::string_view at, std::string_view elem) {
    return Error::New(
        fmt::format("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", text_, kLayout, at, elem));
  }

  Error Range(std::string_view what) {
    return Error::New(fmt::format("parsing time \"{}\": {} out of range", text_, what));
  }

  std::string_view text_;
  std::string_view rest_;
  Error err_;
};

}  // namespace

// The function-local static is built once, with thread-safe initialisation, and every call shares
// that one instance.
std::shared_ptr<Clock> DefaultClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// The monotonic reading starts from the real steady clock, so only differences between Steady
// readings have meaning.
FakeClock::FakeClock(SystemTime start) : now_(start), steady_(std::chrono::steady_clock::now()) {}

SystemTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steady_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  // The monotonic reading never goes back; a negative step only moves the wall clock.
  if (d > std::chrono::nanoseconds::zero()) {
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
}

// Set moves only the wall clock; steady_ is kept, so durations measured on Steady are unaffected.
void FakeClock::Set(SystemTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

std::string FormatRFC3339Local(SystemTime t) {
  const std::tm tm = LocalTm(SplitTime(t).sec);
  // tm_gmtoff is the offset in effect at that moment in the local zone, so summer time follows the
  // date being formatted, and a zero offset prints Z.
  return DateTime(tm) + Zone(tm.tm_gmtoff);
}

std::string FormatRFC3339UTC(SystemTime t) { return DateTime(UtcTm(SplitTime(t).sec)) + "Z"; }

// The fraction is printed as nine digits and trailing zeros are then stripped: 120000000 becomes
// "12". The loop always ends, because a nonzero nsec has at least one nonzero digit.
std::string FormatRFC3339NanoUTC(SystemTime t) {
  const Split s = SplitTime(t);
  std::string out = DateTime(UtcTm(s.sec));
  if (s.nsec != 0) {
    std::string frac = fmt::format("{:09d}", s.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

// A fresh parser is made for each call, so no state carries over between parses.
Result<SystemTime> ParseRFC3339(std::string_view text) { return RFC3339Parser(text).Parse(); }

std::string FileStamp(SystemTime t) { return Stamp(LocalTm(SplitTime(t).sec)); }

std::string FileStampUTC(SystemTime t) { return Stamp(UtcTm(SplitTime(t).sec)); }

std::string FileStampCompact(SystemTime t) {
  const std::tm tm = LocalTm(SplitTime(t).sec);
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace larkspindle::base
