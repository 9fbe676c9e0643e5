#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace larkspindle::widgethelper {

// Exit codes of larkspindle-widget.
inline constexpr int kExitStopped = 0;           // SIGTERM
inline constexpr int kExitUsage = 2;             // not exactly "--endpoint <loopback endpoint>"
inline constexpr int kExitBadCredential = 3;     // the stdin line is no valid credential
inline constexpr int kExitRefused = 4;           // the endpoint answered 401
inline constexpr int kExitUnreachable = 5;       // two failures in a row

// How often the status is asked for, unless the environment variable
// LARKSPINDLE_WIDGET_POLL_MS gives a number of milliseconds.
inline constexpr std::chrono::milliseconds kDefaultPollInterval{2000};
inline constexpr const char* kPollIntervalEnv = "LARKSPINDLE_WIDGET_POLL_MS";

// The floating widget: checks its arguments, reads the credential line from
// in, then asks <endpoint>/widget/status with the credential as a bearer
// token every interval, writing a line to out whenever the answer changes.
// With a display it shows its window (RunWindow, which first writes
// kFaceWindowLine); without one it runs headless and first writes
// kFaceHeadlessLine. Returns its exit code.
int Run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace larkspindle::widgethelper
