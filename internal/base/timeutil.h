#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::base {

using SystemTime = std::chrono::system_clock::time_point;

// An injectable clock: managers whose behaviour depends on elapsed time take
// a std::shared_ptr<Clock>; tests use FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  // Monotonic reading for durations; FakeClock moves it with Advance.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() const override { return std::chrono::steady_clock::now(); }
};
std::shared_ptr<Clock> DefaultClock();

class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start);
  SystemTime Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  void Advance(std::chrono::nanoseconds d);
  void Set(SystemTime t);

 private:
  mutable std::mutex mu_;
  SystemTime now_;
  std::chrono::steady_clock::time_point steady_;
};

// RFC 3339 with whole seconds: local time with its offset ("+08:00"), or "Z"
// when the local zone is UTC. Go's time.Now().Format(time.RFC3339).
std::string FormatRFC3339Local(SystemTime t);
// RFC 3339 in UTC with whole seconds ("2026-01-02T03:04:05Z").
std::string FormatRFC3339UTC(SystemTime t);
// RFC 3339 in UTC with nanoseconds, trailing zeros dropped (Go's RFC3339Nano).
std::string FormatRFC3339NanoUTC(SystemTime t);
// Parses RFC 3339 with optional fractional seconds ("Z" or "+hh:mm").
Result<SystemTime> ParseRFC3339(std::string_view text);

// File-name stamps in local time: "YYYYMMDD-HHMMSS" and "YYYYMMDDHHMMSS".
std::string FileStamp(SystemTime t);
std::string FileStampCompact(SystemTime t);
// The same "YYYYMMDD-HHMMSS" stamp in UTC.
std::string FileStampUTC(SystemTime t);

}  // namespace larkspindle::base
