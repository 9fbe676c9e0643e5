// larkspindle-group-leader: leads the process group of a supervised child
// that starts children of its own, such as the developer start script that
// runs its server in the background.
//
// The supervisor gives the process it starts a parent-death signal, but the
// signal reaches only that process: what it started would outlive a
// supervisor killed by SIGKILL. The leader takes the child's place at the
// head of the group, asks for a signal it can catch when the supervisor dies
// (or when the supervisor stops it: SIGTERM either way) and then ends
// everything below it. Otherwise it waits for its child and, once that has
// ended, ends what is left below it and ends the way the child ended (the
// same exit status, or the same signal), so the supervisor sees the child's
// own end. The standard descriptors are the child's alone: the leader lets
// go of its copies once the child runs.
//
// What is below it: its group, and what left the group (a `setsid` of the
// script's, a daemon's double fork). The leader is a child subreaper, so
// whatever is orphaned below it becomes its child rather than init's; it
// kills its group and its children, round after round, until it has no
// child left.
//
// Started by base::Process, not by hand (internal/base/group_leader.h):
//   larkspindle-group-leader <report-fd> <program> <argv0> [args...]
// <report-fd> carries the start report to the supervisor: it is closed once
// <program> has been executed; when that fails, the errno (an int) is
// written to it and the leader exits with 127.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "internal/base/group_leader.h"

namespace {

// The signal that tells the leader that its supervisor has gone. The same
// signal from anybody else (a stop) ends the group the same way.
constexpr int kSupervisorGone = larkspindle::base::kGroupLeaderEndSignal;

void WriteErrno(int fd, int err) {
  while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void FailStart(int report_fd, int err) {
  WriteErrno(report_fd, err);
  ::_exit(larkspindle::base::kGroupLeaderStartFailed);
}

// Ends the leader the way the child ended.
[[noreturn]] void EndLike(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The child may have dumped core; the leader writes no core of its own.
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);  // only for a signal whose default is not to end
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Reads the parent and the process group of pid from /proc/<pid>/stat.
bool ParentAndGroup(pid_t pid, pid_t* parent, pid_t* group) {
  char path[64];
  ::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp ...": comm may hold anything, even ")".
  const char* close = ::strrchr(buf, ')');
  if (close == nullptr) return false;
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
  *parent = ppid;
  *group = pgrp;
  return true;
}

// SIGKILL to every process of the group and every child of the leader but
// the leader; the number of processes signalled.
int KillBelow(pid_t self) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    ::kill(0, SIGKILL);  // at least the group, the leader with it
    ::_exit(1);
  }
  int signalled = 0;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long n = ::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || n <= 0 || n == self) continue;
    const auto pid = static_cast<pid_t>(n);
    // Pinned, then checked: the signal reaches the process that was read.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    pid_t parent = 0, group = 0;
    if (ParentAndGroup(pid, &parent, &group) && (parent == self || group == self) &&
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
      ++signalled;
    }
    ::close(pidfd);
  }
  ::closedir(proc);
  return signalled;
}

// Ends everything below the leader, reaping as it goes, until it has no
// child left.
void EndBelow(pid_t self) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // Bounded: a process that cannot be ended (it is stopped in the kernel)
  // must not keep the leader forever; the supervisor's group kill follows.
  for (int round = 0; round < 500; ++round) {
    const int signalled = KillBelow(self);
    int status;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) != 0) {
      if (r < 0 && errno != EINTR) break;  // ECHILD: none left
    }
    const bool children = r == 0;
    if (!children && signalled == 0) return;
    ::sigtimedwait(&chld, nullptr, &pause);
  }
}

// The standard descriptors of the leader go to /dev/null: the child's output
// then ends when the child's side of it ends, as without the leader.
void ReleaseStandardDescriptors() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    ::fprintf(stderr, "usage: larkspindle-group-leader <report-fd> <program> <argv0> [args...]\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const long report = ::strtol(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || report < 3 || report > INT_MAX ||
      ::fcntl(static_cast<int>(report), F_GETFD) < 0) {
    ::fprintf(stderr, "larkspindle-group-leader: no start report on descriptor %s\n", argv[1]);
    return 2;
  }
  const int report_fd = static_cast<int>(report);
  ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);

  // Both signals are taken with sigwaitinfo, never delivered.
  sigset_t wanted, old;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, kSupervisorGone);
  ::sigprocmask(SIG_BLOCK, &wanted, &old);
  // Until now the parent-death signal was the supervisor's SIGKILL, which
  // ends the leader before it has started anything.
  const pid_t supervisor = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, kSupervisorGone) != 0) FailStart(report_fd, errno);
  if (::getppid() != supervisor) ::_exit(1);
  // A group of our own, in case the supervisor has not made one.
  if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) FailStart(report_fd, errno);
  // What is orphaned below the leader becomes its child (see above).
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) FailStart(report_fd, errno);
  const pid_t self = ::getpid();

  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) FailStart(report_fd, errno);
  const pid_t child = ::fork();
  if (child < 0) FailStart(report_fd, errno);
  if (child == 0) {
    // The child's parent-death signal is cleared by the fork: the leader
    // answers for the whole group.
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execv(argv[2], argv + 3);
    WriteErrno(started[1], errno);
    ::_exit(127);
  }
  ::close(started[1]);
  int exec_err = 0;
  ssize_t n;
  while ((n = ::read(started[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  if (n > 0) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    FailStart(report_fd, exec_err);
  }
  ::close(report_fd);
  ReleaseStandardDescriptors();

  while (true) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&wanted, &info);
    if (sig == kSupervisorGone) {
      EndBelow(self);
      ::kill(0, SIGKILL);  // whatever is left of the group, the leader with it
      ::_exit(1);
    }
    if (sig != SIGCHLD) continue;
    // Adopted orphans end here too: each is reaped as it ends.
    int status;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) != 0) {
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == child) {
        EndBelow(self);
        EndLike(status);
      }
    }
  }
}
