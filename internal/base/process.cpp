#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "internal/base/paths.h"

extern char** environ;

namespace larkspindle::base {

const Error ErrExitStatus = Error::New("process exited unsuccessfully");
const Error ErrProcessDone = Error::New("os: process already finished");
const Error ErrExecNotFound = Error::New("executable file not found in $PATH");
const Error ErrExecDot = Error::New("cannot run executable found relative to current directory");
const Error ErrStdoutPipe = Error::New("stdout pipe");
const Error ErrStderrPipe = Error::New("stderr pipe");
const Error ErrStdinPipe = Error::New("stdin pipe");

namespace {

// Pipes read for lines are enlarged to this (when the limits allow), and read
// in blocks of this size.
constexpr int kPipeSize = 1024 * 1024;
constexpr size_t kReadSize = 256 * 1024;
// A line reader whose read brought less than this part of the pipe's size
// pauses kCoalesceMillis before the next one; see ReadLoop.
constexpr size_t kCoalesceFraction = 16;
constexpr int kCoalesceMillis = 1;

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves fd to a number above 2 (the child's standard descriptors are set up by
// dup2 and must never collide with a source), keeping O_CLOEXEC.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

const char* SignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

// Splits a byte stream into lines for the line callbacks; see kMaxProcessLine.
// Lines whole inside one read are handed out as views into the read buffer;
// only a line spanning reads is copied.
class LineSplitter {
 public:
  LineSplitter(const ProcessLineFunc& each, const ProcessLinesFunc& block) : each_(each), block_(block) {}

  bool active() const { return each_ || block_; }

  void Feed(std::string_view data) {
    const char* p = data.data();
    const char* const end = p + data.size();
    if (discarding_ || !carry_.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', data.size()));
      if (discarding_) {
        if (nl == nullptr) return;
        discarding_ = false;
      } else {
        const size_t part = static_cast<size_t>((nl ? nl : end) - p);
        const size_t room = kMaxProcessLine - carry_.size();
        if (part > room || (part == room && nl == nullptr)) {
          // Over-long: deliver the first kMaxProcessLine bytes, drop the rest.
          carry_.append(p, room);
          done_.swap(carry_);
          carry_.clear();
          Add(done_, false);
          if (nl == nullptr) {
            discarding_ = true;
            Deliver();
            return;
          }
        } else {
          carry_.append(p, part);
          if (nl == nullptr) return;
          done_.swap(carry_);
          carry_.clear();
          Add(done_, true);
        }
      }
      p = nl + 1;
    }
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) break;
      const size_t len = static_cast<size_t>(nl - p);
      if (len > kMaxProcessLine) {
        Add(std::string_view(p, kMaxProcessLine), false);
      } else {
        Add(std::string_view(p, len), true);
      }
      p = nl + 1;
    }
    if (p < end) {
      const size_t len = static_cast<size_t>(end - p);
      if (len >= kMaxProcessLine) {
        Add(std::string_view(p, kMaxProcessLine), false);
        discarding_ = true;
      } else {
        carry_.assign(p, len);
      }
    }
    Deliver();
  }

  void Finish() {
    if (!discarding_ && !carry_.empty()) {
      done_.swap(carry_);
      Add(done_, true);
      Deliver();
    }
    carry_.clear();
  }

 private:
  void Add(std::string_view line, bool strip_cr) {
    if (strip_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    batch_.push_back(line);
  }

  void Deliver() {
    if (!batch_.empty()) {
      if (each_) {
        for (std::string_view line : batch_) each_(line);
      }
      if (block_) block_(batch_);
    }
    batch_.clear();
    done_.clear();
  }

  const ProcessLineFunc& each_;
  const ProcessLinesFunc& block_;
  std::string carry_;  // the start of a line the next read continues
  std::string done_;   // a carried line just completed, while it is delivered
  std::vector<std::string_view> batch_;
  bool discarding_ = false;
};

// identity is ErrExitStatus, passed in by a caller that holds its own copy.
Error ExitError(int status, const Error& identity, int* code, int* sig) {
  *code = -1;
  *sig = 0;
  if (WIFEXITED(status)) {
    *code = WEXITSTATUS(status);
    if (*code == 0) return {};
    return Error::Wrap("exit status " + std::to_string(*code), identity);
  }
  if (WIFSIGNALED(status)) {
    *sig = WTERMSIG(status);
    const char* text = SignalText(*sig);
    std::string msg = "signal: ";
    msg += text ? std::string(text) : "signal " + std::to_string(*sig);
    if (WCOREDUMP(status)) msg += " (core dumped)";
    return Error::Wrap(std::move(msg), identity);
  }
  return Error::Wrap("exit status unknown (" + std::to_string(status) + ")", identity);
}

Error FindExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", file);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return Error::FromErrno(errno);
  return {};
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Result<std::vector<std::string>> BuildEnv(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  std::unordered_map<std::string, size_t> index;
  auto put = [&](std::string key, std::string entry) {
    auto it = index.find(key);
    if (it != index.end()) {
      entries[it->second] = std::move(entry);
    } else {
      index.emplace(std::move(key), entries.size());
      entries.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    put(entry.substr(0, eq), entry);
  }
  for (const auto& [key, value] : overrides) {
    if (key.empty() || key.find('=') != std::string::npos || HasNul(key) || HasNul(value)) {
      return Error::New("exec: invalid environment variable " + Quote(key));
    }
    put(key, key + "=" + value);
  }
  return entries;
}

// What SpawnChild leaves to the caller: the pid and our ends of the pipes.
struct Spawned {
  pid_t pid = -1;
  int stdin_w = -1;
  int stdout_r = -1;
  int stderr_r = -1;
};

// Opens the child's side of one output; our end of a pipe goes to *ours.
Error OpenOutput(const ProcessOutput& out, int* child, int* ours, int* devnull) {
  switch (out.mode) {
    case ProcessOutput::Mode::kInherit:
      *child = -1;
      return {};
    case ProcessOutput::Mode::kNull:
      if (*devnull < 0) {
        *devnull = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (*devnull < 0) return Error::FromErrno(errno, "open", "/dev/null");
      }
      *child = ::fcntl(*devnull, F_DUPFD_CLOEXEC, 3);
      if (*child < 0) return Error::FromErrno(errno, "dup");
      return {};
    case ProcessOutput::Mode::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
      *ours = AboveStdio(fds[0]);
      *child = AboveStdio(fds[1]);
      if (*ours < 0 || *child < 0) return Error::FromErrno(errno, "pipe");
      ::fcntl(*ours, F_SETFL, ::fcntl(*ours, F_GETFL) | O_NONBLOCK);
      return {};
    }
    case ProcessOutput::Mode::kFile:
      if (out.fd >= 0) {
        *child = ::fcntl(out.fd, F_DUPFD_CLOEXEC, 3);
        if (*child < 0) return Error::FromErrno(errno, "dup");
        return {};
      }
      *child = AboveStdio(::open(out.path.c_str(),
                                 O_WRONLY | O_CREAT | O_CLOEXEC | (out.append ? O_APPEND : O_TRUNC), 0644));
      if (*child < 0) return Error::FromErrno(errno, "open", out.path);
      return {};
  }
  return Error::New("exec: unknown output mode");
}

// How long a stop waits for the group leader to end what is below it before
// the group is killed.
constexpr std::chrono::milliseconds kLeaderEndLimit{3000};

// How often a start is tried again while the program file is busy.
constexpr int kTextBusyAttempts = 20;

// Runs start (0 or an errno) again, with a growing pause, while it fails with
// ETXTBSY: a file just written may still be open for writing in a child
// another thread is starting this very moment; that passes within moments.
template <typename Start>
int RetryWhileTextBusy(Start start) {
  for (int attempt = 0;; ++attempt) {
    const int err = start();
    if (err != ETXTBSY || attempt >= kTextBusyAttempts) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
  }
}

// What the spawner thread needs to start one supervised child. Everything is
// prepared by the caller: between fork and exec the child only makes system
// calls.
struct ForkRequest {
  const char* path = nullptr;
  // >= 0: the program is executed from this descriptor (10 or above, close-on-exec)
  // and path is only its name; script: it starts with "#!".
  int exec_fd = -1;
  bool exec_script = false;
  // A supervised child gets the parent-death signal; a detached one a
  // session of its own.
  bool death_signal = true;
  bool new_session = false;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: ours
  int stdin_fd = -1;          // above 2; -1: ours
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_group = false;
  // path is the group leader: it inherits the start report as
  // kGroupLeaderReportFd and reports the start of the real child on it.
  bool leader_reports = false;
  // The open-file limit the program had before it raised its own; the
  // child gets it back (rlim_cur of RLIM_INFINITY: the limit is left as is).
  struct rlimit open_files {RLIM_INFINITY, RLIM_INFINITY};
};

// The soft open-file limit before RaiseOpenFileLimit raised it; RLIM_INFINITY
// while it has not.
std::atomic<rlim_t> g_inherited_open_files{RLIM_INFINITY};

// In a forked child: tells the spawner why the start failed and ends.
[[noreturn]] void ReportAndExit(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the child after fork: set up and exec; on failure the errno goes to
// report_fd and the child ends. Only async-signal-safe calls here.
[[noreturn]] void ExecForked(const ForkRequest& req, pid_t expected_parent, int report_fd) {
  auto die = [report_fd](int err) { ReportAndExit(report_fd, err); };
  if (req.death_signal) {
    // SIGKILL when the thread that forked us ends: that thread lives as long
    // as the program, so a program that dies, even by SIGKILL, takes us along.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    // The program may have died before the line above took effect.
    if (::getppid() != expected_parent) ::_exit(1);
  }
  if (req.new_session) {
    if (::setsid() < 0) die(errno);
  } else if (req.new_group && ::setpgid(0, 0) != 0) {
    die(errno);
  }
  // The program raised its own open-file limit for its many connections;
  // what it starts gets the limit it was given, as with systemd.
  if (req.open_files.rlim_cur != RLIM_INFINITY && ::setrlimit(RLIMIT_NOFILE, &req.open_files) != 0) die(errno);
  if (req.stdin_fd >= 0 && ::dup2(req.stdin_fd, 0) < 0) die(errno);
  if (req.stdout_fd >= 0 && ::dup2(req.stdout_fd, 1) < 0) die(errno);
  if (req.stderr_fd >= 0 && ::dup2(req.stderr_fd, 2) < 0) die(errno);
  // Whatever else is open here, O_CLOEXEC or not, stays out of the child;
  // the report descriptor is closed by the exec itself, and so is the
  // program's own descriptor (but for a script, below).
  {
    int keep[2] = {report_fd, req.exec_fd};
    if (keep[1] >= 0 && keep[1] < keep[0]) std::swap(keep[0], keep[1]);
    unsigned from = 3;
    for (int k : keep) {
      if (k < 0) continue;
      if (static_cast<unsigned>(k) > from) ::close_range(from, static_cast<unsigned>(k - 1), 0);
      from = static_cast<unsigned>(k) + 1;
    }
    ::close_range(from, ~0U, 0);
  }
  // The group leader keeps the report open across its exec and closes it
  // only once the real child has been executed.
  if (req.leader_reports) {
    if (report_fd == kGroupLeaderReportFd) {
      if (::fcntl(report_fd, F_SETFD, 0) != 0) die(errno);
    } else if (::dup2(report_fd, kGroupLeaderReportFd) < 0) {
      die(errno);
    }
  }
  if (req.dir != nullptr && ::chdir(req.dir) != 0) die(errno);
  // Handlers of ours mean nothing to the new program; SIGPIPE is ignored by
  // us, not by the child. Other ignored signals stay ignored, as with
  // posix_spawn.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (req.exec_fd >= 0) {
    // The interpreter of a script opens it again as /dev/fd/N, after the
    // exec: the descriptor must outlive the exec for that.
    if (req.exec_script && ::fcntl(req.exec_fd, F_SETFD, 0) != 0) die(errno);
    ::syscall(SYS_execveat, req.exec_fd, "", req.argv, req.envp, AT_EMPTY_PATH);
  } else {
    ::execve(req.path, req.argv, req.envp);
  }
  ReportAndExit(report_fd, errno);
}

// A child is started sharing our memory until it execs, as posix_spawn
// does, rather than by fork, which copies the page tables of the whole
// program (tens of mappings and threads by the time a child is started):
// the starting thread is suspended meanwhile, and the child makes only
// system calls. Sanitizer runtimes keep process state of their own that a
// child sharing our memory would change, so their builds fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LS_START_CHILD_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LS_START_CHILD_BY_FORK 1
#endif
#endif

#ifndef LS_START_CHILD_BY_FORK
struct ChildStart {
  const ForkRequest* req;
  pid_t parent;
  int report_fd;
};

int ChildEntry(void* arg) {
  const auto* start = static_cast<const ChildStart*>(arg);
  ExecForked(*start->req, start->parent, start->report_fd);
}
#endif

#ifndef LS_START_CHILD_BY_FORK
constexpr std::size_t kChildStackSize = 64 * 1024;
#endif

// One start from the calling thread, whose signals must all be blocked
// (the child runs on stack_top, sharing our memory, until it execs): 0 with
// *pid set once the child has exec'd, else why not.
int StartChild(const ForkRequest& req, char* stack_top, pid_t* pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  report[0] = AboveStdio(report[0]);
  report[1] = AboveStdio(report[1]);
  if (report[0] < 0 || report[1] < 0) {
    const int err = errno;
    CloseFd(report[0]);
    CloseFd(report[1]);
    return err;
  }
  const pid_t parent = ::getpid();
#ifdef LS_START_CHILD_BY_FORK
  (void)stack_top;
  const pid_t child = ::fork();
  if (child == 0) ExecForked(req, parent, report[1]);
#else
  ChildStart start{&req, parent, report[1]};
  const pid_t child = ::clone(ChildEntry, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
#endif
  const int fork_err = errno;
  CloseFd(report[1]);
  if (child < 0) {
    CloseFd(report[0]);
    return fork_err;
  }
  // The child's group is also set from here, so that a group kill
  // reaches it from the moment Start returns.
  if (req.new_group && !req.new_session) ::setpgid(child, child);
  int exec_err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  CloseFd(report[0]);
  if (n <= 0) {
    *pid = child;  // the exec closed the report pipe: running
    return 0;
  }
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return exec_err;
}

// The one thread that forks supervised children. The parent-death signal
// follows the thread that forked, not the process: a child forked from a
// call thread would be killed when that call ends. This thread never ends,
// and signals are never delivered to it.
class SpawnerThread {
 public:
  static SpawnerThread& Get() {
    // Never destroyed: children may be started while the program exits.
    static SpawnerThread* spawner = new SpawnerThread();
    return *spawner;
  }

  // Starts the child on the spawner thread and waits for the outcome: 0 and
  // *pid, or the errno of the failed fork or exec (the child is reaped then).
  int Run(const ForkRequest& req, pid_t* pid) {
    Job job{&req};
    std::unique_lock<std::mutex> lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { Loop(); }).detach();
      } catch (const std::system_error&) {
        return EAGAIN;
      }
      started_ = true;
    }
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    *pid = job.pid;
    return job.err;
  }

 private:
  struct Job {
    const ForkRequest* req;
    bool done = false;
    int err = 0;
    pid_t pid = -1;
  };

  void Loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      pid_t pid = -1;
      const int err = ForkExec(*job->req, &pid);
      {
        std::lock_guard<std::mutex> lock(mu_);
        job->err = err;
        job->pid = pid;
        job->done = true;
      }
      cv_.notify_all();
    }
  }

  int ForkExec(const ForkRequest& req, pid_t* pid) {
#ifdef LS_START_CHILD_BY_FORK
    return RetryWhileTextBusy([&] { return StartChild(req, nullptr, pid); });
#else
    return RetryWhileTextBusy([&] { return StartChild(req, child_stack_.get() + kChildStackSize, pid); });
#endif
  }

#ifndef LS_START_CHILD_BY_FORK
  // Where a child runs until it execs; one child at a time uses it, as the
  // spawner waits for each.
  std::unique_ptr<char[]> child_stack_ = std::make_unique<char[]>(kChildStackSize);
#endif

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  bool started_ = false;
};

// Starts an unsupervised (or detached: in a session of its own) child from
// the calling thread, as posix_spawn would, but with the open-file limit
// put back between the fork and the exec, which posix_spawn cannot do;
// 0 or an errno.
int SpawnHere(const ForkRequest& req, pid_t* pid) {
  // No handler of ours may run in the child while it shares our memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
#ifdef LS_START_CHILD_BY_FORK
  const int rc = RetryWhileTextBusy([&] { return StartChild(req, nullptr, pid); });
#else
  std::unique_ptr<char[]> stack;
  int rc = ENOMEM;
  try {
    stack = std::make_unique<char[]>(kChildStackSize);
  } catch (const std::bad_alloc&) {
  }
  if (stack) rc = RetryWhileTextBusy([&] { return StartChild(req, stack.get() + kChildStackSize, pid); });
#endif
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

// A descriptor closed at the end of a start.
struct OwnedFdForExec {
  int fd = -1;
  ~OwnedFdForExec() {
    if (fd >= 0) ::close(fd);
  }
};

// Which thread starts a child, and how.
enum class SpawnFrom {
  kUsual,       // supervised: the spawner thread; otherwise the calling thread
  kDetached,    // the calling thread, in a session of its own
  kThisThread,  // supervised, from the calling thread (a hand-over)
};

// Resolves the program, prepares descriptors and starts the child.
Error SpawnChild(const ProcessOptions& opts, SpawnFrom from, Spawned* out) {
  const bool detached = from == SpawnFrom::kDetached;
  IgnoreSigpipeOnce();
  if (opts.argv.empty()) return Error::New("exec: no command");
  for (const auto& a : opts.argv) {
    if (HasNul(a)) return Error::FromErrno(EINVAL, "fork/exec", opts.argv[0]);
  }

  std::string path = opts.argv[0];
  if (opts.exec_fd < 0 && path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found.ok()) return found.err;
    path = found.value;
  }
  if (!opts.group_leader.empty()) {
    // Only the spawner's children start it and hand it the start report.
    if (!opts.supervised || !opts.new_process_group || detached) {
      return Error::New("exec: a group leader needs a supervised child in a group of its own");
    }
    if (opts.exec_fd >= 0) return Error::New("exec: a group leader runs its program by path");
    // A failure to start the leader itself names the leader.
    if (opts.group_leader_fd < 0) {
      if (Error e = FindExecutable(opts.group_leader)) return Error::Wrapf("fork/exec " + opts.group_leader, e);
    }
  }
  // The descriptor to execute from: a copy of ours (10 or above, out of the
  // way of the descriptors the child is given), closed when we are done.
  const int program_fd = opts.group_leader.empty() ? opts.exec_fd : opts.group_leader_fd;
  OwnedFdForExec exec_fd;
  bool exec_script = false;
  if (program_fd >= 0) {
    exec_fd.fd = ::fcntl(program_fd, F_DUPFD_CLOEXEC, 10);
    const std::string& shown = opts.group_leader.empty() ? path : opts.group_leader;
    if (exec_fd.fd < 0) return Error::FromErrno(errno, "fork/exec", shown);
    char magic[2] = {};
    exec_script = ::pread(exec_fd.fd, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    if (exec_script && ::access("/proc/self/fd", F_OK) != 0) {
      return Error::New("fork/exec " + shown + ": a script run from a descriptor needs /proc");
    }
  }

  if (!opts.dir.empty()) {
    struct stat st {};
    if (::stat(opts.dir.c_str(), &st) != 0) return Error::FromErrno(errno, "chdir", opts.dir);
    if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "chdir", opts.dir);
  }

  auto env = BuildEnv(opts.env);
  if (!env.ok()) return env.err;

  int devnull = -1;
  int child_in = -1, child_out = -1, child_err = -1;
  Spawned s;
  auto cleanup = [&] {
    CloseFd(devnull);
    CloseFd(child_in);
    CloseFd(child_out);
    CloseFd(child_err);
  };
  auto fail = [&](Error e) {
    cleanup();
    CloseFd(s.stdin_w);
    CloseFd(s.stdout_r);
    CloseFd(s.stderr_r);
    return e;
  };

  const bool stdin_pipe = opts.stdin_mode == ProcessStdin::kPipe ||
                          (opts.stdin_mode == ProcessStdin::kText && !opts.stdin_text.empty());
  if (stdin_pipe) {
    int fds[2];
    auto pipe_failed = [&] { return fail(Error::Wrap(Error::FromErrno(errno, "pipe").message(), ErrStdinPipe)); };
    if (::pipe2(fds, O_CLOEXEC) != 0) return pipe_failed();
    child_in = AboveStdio(fds[0]);
    s.stdin_w = AboveStdio(fds[1]);
    if (child_in < 0 || s.stdin_w < 0) return pipe_failed();
    ::fcntl(s.stdin_w, F_SETFL, ::fcntl(s.stdin_w, F_GETFL) | O_NONBLOCK);
  } else {
    ProcessOutput null_in;
    if (Error e = OpenOutput(null_in, &child_in, nullptr, &devnull)) return fail(e);
  }
  // Which output could not be set up is part of the error's identity.
  if (Error e = OpenOutput(opts.stdout_to, &child_out, &s.stdout_r, &devnull)) {
    return fail(Error::Wrap(e.message(), ErrStdoutPipe));
  }
  if (Error e = OpenOutput(opts.stderr_to, &child_err, &s.stderr_r, &devnull)) {
    return fail(Error::Wrap(e.message(), ErrStderrPipe));
  }
  // A chatty child (a service's log) should not wait on a line reader while it
  // handles a block: such pipes get room before the child writes its first
  // byte. Failure (the limits of the system) is harmless.
  // A child handed over is read by lines once the next program runs.
  const bool handed = from == SpawnFrom::kThisThread;
  if (s.stdout_r >= 0 && (handed || opts.on_stdout_line || opts.on_stdout_lines)) {
    ::fcntl(s.stdout_r, F_SETPIPE_SZ, kPipeSize);
  }
  if (s.stderr_r >= 0 && (handed || opts.on_stderr_line || opts.on_stderr_lines)) {
    ::fcntl(s.stderr_r, F_SETPIPE_SZ, kPipeSize);
  }

  // Under a group leader the leader is the program: its arguments are the
  // report descriptor, the resolved program and argv.
  const bool leader = !opts.group_leader.empty();
  const std::string report_fd_text = std::to_string(kGroupLeaderReportFd);
  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 4);
  if (leader) {
    argv.push_back(const_cast<char*>(opts.group_leader.c_str()));
    argv.push_back(const_cast<char*>(report_fd_text.c_str()));
    argv.push_back(path.data());
  }
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.value.size() + 1);
  for (auto& e : env.value) envp.push_back(e.data());
  envp.push_back(nullptr);

  ForkRequest req;
  req.path = leader ? opts.group_leader.c_str() : path.c_str();
  req.exec_fd = exec_fd.fd;
  req.exec_script = exec_script;
  req.death_signal = opts.supervised && !detached;
  req.new_session = detached;
  req.leader_reports = leader;
  req.argv = argv.data();
  req.envp = envp.data();
  req.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  req.stdin_fd = child_in;
  req.stdout_fd = child_out;
  req.stderr_fd = child_err;
  req.new_group = opts.new_process_group;
  if (const rlim_t inherited = g_inherited_open_files.load(); inherited != RLIM_INFINITY) {
    struct rlimit now {};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0) req.open_files = {std::min(inherited, now.rlim_max), now.rlim_max};
  }
  // Only supervised children need the spawner thread (their parent-death
  // signal follows the thread that forked); the others start from here, as
  // does one handed over across exec, whose thread lives on in the program
  // the caller becomes.
  const int rc = req.death_signal && !handed ? SpawnerThread::Get().Run(req, &s.pid) : SpawnHere(req, &s.pid);
  if (rc != 0) return fail(Error::FromErrno(rc, "fork/exec", path));
  cleanup();
  *out = s;
  return {};
}

// Waits for fd to accept data or for stop_fd to be signalled; false on stop.
bool WaitWritable(int fd, int stop_fd) {
  while (true) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents & POLLIN) return false;
    if (p[0].revents) return true;
  }
}

// Writes all of data to the non-blocking fd; 0 or an errno (EPIPE on a child
// that has gone, ECANCELED when stop_fd was signalled).
int WriteAll(int fd, int stop_fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(fd, stop_fd)) return ECANCELED;
      continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace

struct Process::State {
  // The waiter, and a context's callback on the timer thread, may still run
  // while the program exits and its globals are being destroyed: they use
  // these copies of the identities, taken when the child starts, and no global.
  const Error exit_status_id = ErrExitStatus;
  const Error process_done_id = ErrProcessDone;

  pid_t pid = -1;
  bool group = false;
  int stop_fd = -1;  // eventfd: readers and writers give up when it is readable

  // Serialises signals against reaping, so a signal never reaches a reused pid.
  std::mutex kill_mu;
  bool reaped = false;

  std::mutex stdin_mu;
  int stdin_fd = -1;
  bool stdin_closed_by_caller = false;

  std::vector<std::thread> threads;  // readers and the stdin writer, joined by the waiter

  ProcessOptions opts;  // the callbacks live here
  uint64_t ctx_cb = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  int readers_left = 0;
  bool done = false;
  Error err;
  int exit_code = -1;
  int term_signal = 0;

  ~State() {
    CloseFd(stdin_fd);
    CloseFd(stop_fd);
  }

  void Stop() {
    const uint64_t one = 1;
    while (::write(stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  Error SignalChild(int sig, bool to_group) {
    std::lock_guard<std::mutex> lock(kill_mu);
    if (to_group && group && sig == SIGKILL && !opts.group_leader.empty()) AskLeaderToEnd();
    if (to_group && group) {
      // The group id stays taken while any member lives, so this reaches only
      // our child and what it started, also while the readers still drain.
      {
        std::lock_guard<std::mutex> l(mu);
        if (done) return process_done_id;
      }
      if (::kill(-pid, sig) == 0) return {};
      if (errno != ESRCH) return Error::FromErrno(errno, "kill");
      if (reaped) return process_done_id;
      // The group is gone though the child is not: it has left the group;
      // still reach the child itself.
    }
    if (reaped) return process_done_id;
    if (::kill(pid, sig) != 0) return Error::FromErrno(errno, "kill");
    return {};
  }

  // Under kill_mu, with a group leader: the leader ends what is below it,
  // also what left the group and only it can find, before the group is
  // killed; it is given a moment for that.
  void AskLeaderToEnd() {
    if (reaped) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    if (::kill(pid, kGroupLeaderEndSignal) == 0) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, static_cast<int>(kLeaderEndLimit.count())) < 0 && errno == EINTR) {
      }
    }
    ::close(pidfd);
  }

  void ReadLoop(int fd, const ProcessLineFunc& on_line, const ProcessLinesFunc& on_lines,
                const ProcessDataFunc& on_data) {
    LineSplitter lines(on_line, on_lines);
    size_t coalesce_below = 0;
    if (lines.active()) {
      const int size = ::fcntl(fd, F_GETPIPE_SZ);  // enlarged at the start when allowed
      if (size > 0) coalesce_below = static_cast<size_t>(size) / kCoalesceFraction;
    }
    std::string buf(lines.active() ? kReadSize : 64 * 1024, '\0');
    bool stopping = false;
    int final_reads = 0;
    while (true) {
      if (!stopping) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (p[1].revents & POLLIN) {
          stopping = true;  // read what is buffered, then leave
        } else if (p[0].revents == 0) {
          continue;
        }
      }
      // While stopping, a grandchild may keep writing: read a bounded amount.
      if (stopping && ++final_reads > 16) break;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        if (on_data) on_data(chunk);
        if (lines.active()) {
          lines.Feed(chunk);
          // A child logging line by line would otherwise wake us for every
          // line, and each of those wake-ups is paid by its write: after a
          // small read (a small part of what the pipe holds) let its lines
          // pile up a moment; they are delivered in one block then. Stopping
          // ends the pause at once.
          if (!stopping && static_cast<size_t>(n) < coalesce_below) {
            pollfd p{stop_fd, POLLIN, 0};
            ::poll(&p, 1, kCoalesceMillis);
          }
        }
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (stopping) break;
        continue;
      }
      break;
    }
    if (lines.active()) lines.Finish();
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu);
    --readers_left;
    cv.notify_all();
  }

  void WriteText(int fd, std::string text) {
    WriteAll(fd, stop_fd, text);  // EPIPE: the child did not read it all, as it may
    std::lock_guard<std::mutex> lock(stdin_mu);
    if (stdin_fd == fd) CloseFd(stdin_fd);
  }

  static void WaitLoop(std::shared_ptr<State> st) {
    int status = 0;
    Error wait_err;
    siginfo_t info{};
    // Wait without reaping first, then reap under kill_mu: a signal sent
    // meanwhile still reaches our (zombie) child and nothing else.
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
    }
    if (r != 0) wait_err = Error::FromErrno(errno, "wait");
    {
      std::lock_guard<std::mutex> lock(st->kill_mu);
      // The child is a zombie still, so its group id is ours alone.
      if (r == 0 && st->group && st->opts.kill_group_on_exit) ::kill(-st->pid, SIGKILL);
      pid_t w;
      while ((w = ::waitpid(st->pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (w < 0 && !wait_err) wait_err = Error::FromErrno(errno, "wait");
      st->reaped = true;
    }

    {
      std::unique_lock<std::mutex> lock(st->mu);
      st->cv.wait_for(lock, st->opts.drain_limit, [&] { return st->readers_left == 0; });
    }
    st->Stop();
    for (auto& t : st->threads) t.join();
    st->threads.clear();
    {
      std::lock_guard<std::mutex> lock(st->stdin_mu);
      CloseFd(st->stdin_fd);
    }
    if (st->opts.ctx) st->opts.ctx->RemoveCallback(st->ctx_cb);

    int code = -1, sig = 0;
    Error err = wait_err ? wait_err : ExitError(status, st->exit_status_id, &code, &sig);
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->err = err;
      st->exit_code = wait_err ? -1 : code;
      st->term_signal = sig;
      st->done = true;
    }
    st->cv.notify_all();
  }
};

Result<std::shared_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.ctx && opts.ctx->Done()) return opts.ctx->Err();
  auto st = std::make_shared<State>();
  st->stop_fd = AboveStdio(::eventfd(0, EFD_CLOEXEC));
  if (st->stop_fd < 0) return Error::FromErrno(errno, "eventfd");
  Spawned sp;
  if (Error e = SpawnChild(opts, SpawnFrom::kUsual, &sp)) return e;
  return Serve(std::move(st), sp.pid, sp.stdin_w, sp.stdout_r, sp.stderr_r, std::move(opts));
}

Result<std::shared_ptr<Process>> Process::Adopt(const HandedChild& child, ProcessOptions opts) {
  // Only our own child, running or ended and not yet waited for.
  siginfo_t info{};
  if (child.pid <= 0 || ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return Error::New("exec: pid " + std::to_string(child.pid) + " is not a child of ours");
  }
  for (int fd : {child.stdout_fd, child.stderr_fd}) {
    struct stat st {};
    if (fd < 3 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      return Error::New("exec: descriptor " + std::to_string(fd) + " is not a pipe");
    }
  }
  auto st = std::make_shared<State>();
  st->stop_fd = AboveStdio(::eventfd(0, EFD_CLOEXEC));
  if (st->stop_fd < 0) return Error::FromErrno(errno, "eventfd");
  for (int fd : {child.stdout_fd, child.stderr_fd}) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  opts.stdin_mode = ProcessStdin::kEmpty;
  opts.new_process_group = true;
  opts.supervised = true;
  return Serve(std::move(st), child.pid, -1, child.stdout_fd, child.stderr_fd, std::move(opts));
}

Result<std::shared_ptr<Process>> Process::Serve(std::shared_ptr<State> st, int pid, int stdin_w, int stdout_r,
                                                int stderr_r, ProcessOptions opts) {
  Spawned sp;
  sp.pid = pid;
  sp.stdin_w = stdin_w;
  sp.stdout_r = stdout_r;
  sp.stderr_r = stderr_r;
  st->pid = sp.pid;
  st->group = opts.new_process_group;
  st->opts = std::move(opts);
  State* raw = st.get();

  std::string pending_text;
  if (sp.stdin_w >= 0) {
    st->stdin_fd = sp.stdin_w;
    if (st->opts.stdin_mode == ProcessStdin::kText) {
      // Write what the pipe takes now; a writer thread does the rest.
      std::string_view text = st->opts.stdin_text;
      while (!text.empty()) {
        const ssize_t n = ::write(sp.stdin_w, text.data(), text.size());
        if (n > 0) {
          text.remove_prefix(static_cast<size_t>(n));
        } else if (!(n < 0 && errno == EINTR)) {
          break;
        }
      }
      if (text.empty() || errno != EAGAIN) {
        CloseFd(st->stdin_fd);
      } else {
        pending_text = std::string(text);
      }
    }
  }

  if (st->opts.ctx) {
    // Set before the waiter starts, which removes it. When the context has
    // ended meanwhile, this kills the child at once.
    std::weak_ptr<State> weak = st;
    st->ctx_cb = st->opts.ctx->OnDone([weak] {
      if (auto s = weak.lock()) s->SignalChild(SIGKILL, true);
    });
  }

  st->readers_left = (sp.stdout_r >= 0 ? 1 : 0) + (sp.stderr_r >= 0 ? 1 : 0);
  try {
    if (sp.stdout_r >= 0) {
      st->threads.emplace_back([raw, fd = sp.stdout_r] {
        raw->ReadLoop(fd, raw->opts.on_stdout_line, raw->opts.on_stdout_lines, raw->opts.on_stdout_data);
      });
      sp.stdout_r = -1;
    }
    if (sp.stderr_r >= 0) {
      st->threads.emplace_back([raw, fd = sp.stderr_r] {
        raw->ReadLoop(fd, raw->opts.on_stderr_line, raw->opts.on_stderr_lines, raw->opts.on_stderr_data);
      });
      sp.stderr_r = -1;
    }
    if (!pending_text.empty()) {
      st->threads.emplace_back([raw, fd = st->stdin_fd, text = std::move(pending_text)]() mutable {
        raw->WriteText(fd, std::move(text));
      });
    }
    std::thread(&State::WaitLoop, st).detach();
  } catch (const std::system_error& e) {
    // No thread to serve the child: end it here.
    if (st->opts.ctx) st->opts.ctx->RemoveCallback(st->ctx_cb);
    ::kill(sp.pid, SIGKILL);
    int status;
    while (::waitpid(sp.pid, &status, 0) < 0 && errno == EINTR) {
    }
    st->Stop();
    for (auto& t : st->threads) t.join();
    st->threads.clear();
    CloseFd(sp.stdout_r);
    CloseFd(sp.stderr_r);
    return Error::New(std::string("exec: cannot start thread: ") + e.what());
  }

  return std::shared_ptr<Process>(new Process(std::move(st)));
}

Process::~Process() = default;

int Process::pid() const { return state_->pid; }

Error Process::WriteStdin(std::string_view data) {
  if (state_->opts.stdin_mode != ProcessStdin::kPipe) return Error::New("exec: stdin is not a pipe");
  std::lock_guard<std::mutex> lock(state_->stdin_mu);
  if (state_->stdin_fd < 0) {
    // Closed by the caller, or by us once the child had gone.
    if (state_->stdin_closed_by_caller) return Error::New("write |1: file already closed");
    return Error::FromErrno(EPIPE, "write", "|1");
  }
  const int rc = WriteAll(state_->stdin_fd, state_->stop_fd, data);
  if (rc == ECANCELED) return Error::FromErrno(EPIPE, "write", "|1");
  if (rc != 0) return Error::FromErrno(rc, "write", "|1");
  return {};
}

Error Process::CloseStdin() {
  if (state_->opts.stdin_mode != ProcessStdin::kPipe) return Error::New("exec: stdin is not a pipe");
  std::lock_guard<std::mutex> lock(state_->stdin_mu);
  if (state_->stdin_closed_by_caller) return Error::New("close |1: file already closed");
  state_->stdin_closed_by_caller = true;
  CloseFd(state_->stdin_fd);
  return {};
}

Error Process::Wait() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
  return state_->err;
}

bool Process::Finished() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

int Process::exit_code() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->exit_code;
}

int Process::term_signal() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->term_signal;
}

Error Process::Kill() { return state_->SignalChild(SIGKILL, false); }

Error Process::KillGroup() { return state_->SignalChild(SIGKILL, true); }

Error Process::Signal(int sig) { return state_->SignalChild(sig, false); }

RunResult Run(ProcessOptions opts, std::optional<std::chrono::milliseconds> time_limit) {
  RunResult result;
  std::mutex mu;
  auto collect = [&](ProcessDataFunc user, std::string* own) {
    return [&mu, &result, own, user = std::move(user)](std::string_view chunk) {
      if (user) user(chunk);
      std::lock_guard<std::mutex> lock(mu);
      own->append(chunk);
      result.combined.append(chunk);
    };
  };
  opts.stdout_to = ProcessOutput::Pipe();
  opts.stderr_to = ProcessOutput::Pipe();
  opts.on_stdout_data = collect(std::move(opts.on_stdout_data), &result.stdout_text);
  opts.on_stderr_data = collect(std::move(opts.on_stderr_data), &result.stderr_text);

  ContextPtr outer = opts.ctx;
  ContextPtr limited;
  CancelFunc cancel;
  if (time_limit) {
    std::tie(limited, cancel) = Context::WithTimeout(outer ? outer : Context::Background(), *time_limit);
    opts.ctx = limited;
  }

  auto started = Process::Start(std::move(opts));
  if (!started.ok()) {
    result.err = started.err;
    if (cancel) cancel();
    return result;
  }
  Error err = started.value->Wait();
  std::lock_guard<std::mutex> lock(mu);
  result.err = err;
  result.exit_code = started.value->exit_code();
  if (limited && Is(limited->Err(), ErrDeadlineExceeded) && started.value->term_signal() == SIGKILL &&
      !(outer && outer->Done())) {
    result.timed_out = true;
  }
  if (cancel) cancel();
  return result;
}

Result<int> StartDetached(ProcessOptions opts) {
  if (opts.stdin_mode == ProcessStdin::kPipe || opts.stdin_mode == ProcessStdin::kText ||
      opts.stdout_to.mode == ProcessOutput::Mode::kPipe || opts.stderr_to.mode == ProcessOutput::Mode::kPipe) {
    return Error::New("exec: a detached process cannot use pipes");
  }
  Spawned sp;
  if (Error e = SpawnChild(opts, SpawnFrom::kDetached, &sp)) return e;
  const pid_t pid = sp.pid;
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Left unreaped until we exit; it runs on regardless.
  }
  return static_cast<int>(pid);
}

Result<HandedChild> StartForHandOver(const ProcessOptions& in) {
  ProcessOptions opts = in;
  opts.stdin_mode = ProcessStdin::kEmpty;
  opts.stdout_to = ProcessOutput::Pipe();
  opts.stderr_to = ProcessOutput::Pipe();
  opts.supervised = true;
  opts.new_process_group = true;
  opts.group_leader.clear();
  opts.group_leader_fd = -1;
  Spawned sp;
  if (Error e = SpawnChild(opts, SpawnFrom::kThisThread, &sp)) return e;
  // Left open across exec: the next program reads them.
  ::fcntl(sp.stdout_r, F_SETFD, 0);
  ::fcntl(sp.stderr_r, F_SETFD, 0);
  return HandedChild{sp.pid, sp.stdout_r, sp.stderr_r};
}

void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlim_t inherited = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) g_inherited_open_files.store(inherited);
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (Error e = FindExecutable(name)) return Error::Wrapf("exec: " + Quote(name), e);
    return name;
  }
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "";
  if (!path.empty()) {
    size_t start = 0;
    while (true) {
      const size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (!FindExecutable(candidate)) {
        if (candidate[0] != '/') {
          return Result<std::string>(candidate, Error::Wrapf("exec: " + Quote(name), ErrExecDot));
        }
        return candidate;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return Error::Wrapf("exec: " + Quote(name), ErrExecNotFound);
}

Result<GroupLeaderFile> FindGroupLeader(const std::string& in) {
  std::string dir = in;
  if (dir.empty()) {
    const std::string exe = ExecutablePath();
    if (exe.empty()) return Error::New("find group leader: the running executable is unknown");
    dir = DirName(exe);
  }
  auto trusted = TrustedDir::Open(dir);
  if (!trusted.ok()) return trusted.err;
  auto file = trusted.value->OpenFile(kGroupLeaderProgram);
  if (!file.ok()) return file.err;
  const std::string path = JoinPath({dir, kGroupLeaderProgram});
  struct stat st {};
  if (::fstat(file.value->get(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  if ((st.st_mode & 0111) == 0) return Error::FromErrno(EACCES, "exec", path);
  return GroupLeaderFile{path, file.value};
}

}  // namespace larkspindle::base
