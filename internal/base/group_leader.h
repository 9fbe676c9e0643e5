#pragma once

// The group leader: a small program of ours (internal/base/group-leader) that
// base::Process starts in the place of a supervised child that starts
// children of its own (ProcessOptions::group_leader). It leads the child's
// process group, ends everything below it when its supervisor dies or asks
// it to, and otherwise ends the way its child ended. Its command line:
//   larkspindle-group-leader <report-fd> <program> <argv0> [args...]
// This header holds what both sides must agree on; it uses the C library
// alone, as the program does.

#include <signal.h>

namespace larkspindle::base {

// The program's file name; the build puts it beside our other programs, and
// an installation in bin/ beside the desktop program.
inline constexpr const char* kGroupLeaderProgram = "larkspindle-group-leader";
// The descriptor on which the leader reports the start of its child: closed
// once the child has been executed, else the errno of the failed exec (an
// int) is written before the leader exits with kGroupLeaderStartFailed.
inline constexpr int kGroupLeaderReportFd = 3;
inline constexpr int kGroupLeaderStartFailed = 127;
// The signal that ends the leader and everything below it: its supervisor's
// death (the parent-death signal it asks for) or a stop.
inline constexpr int kGroupLeaderEndSignal = SIGTERM;

}  // namespace larkspindle::base
