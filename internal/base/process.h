#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/group_leader.h"
#include "internal/base/trusted_dir.h"

namespace larkspindle::base {

// Where a child's stdout or stderr goes.
struct ProcessOutput {
  enum class Mode {
    kNull,     // /dev/null
    kPipe,     // read by us: delivered to the line/data callbacks
    kFile,     // an open descriptor of the caller, or a file opened by path
    kInherit,  // our own descriptor of the same number
  };
  Mode mode = Mode::kNull;
  int fd = -1;        // kFile: the caller's descriptor (duplicated; the caller keeps its own)
  std::string path;   // kFile when fd < 0: created with mode 0644 when missing
  bool append = true; // kFile by path: append, or truncate when false

  static ProcessOutput Null() { return {}; }
  static ProcessOutput Pipe() { return {Mode::kPipe}; }
  static ProcessOutput Inherit() { return {Mode::kInherit}; }
  static ProcessOutput Fd(int fd) { return {Mode::kFile, fd}; }
  static ProcessOutput File(std::string path, bool append = true) {
    return {Mode::kFile, -1, std::move(path), append};
  }
};

enum class ProcessStdin {
  kEmpty,  // /dev/null
  kPipe,   // written with Process::WriteStdin, ended with CloseStdin
  kText,   // ProcessOptions::stdin_text, then end of input
};

using ProcessLineFunc = std::function<void(std::string_view line)>;
using ProcessDataFunc = std::function<void(std::string_view chunk)>;
// The complete lines of one read, in order; the views are valid during the call.
using ProcessLinesFunc = std::function<void(const std::vector<std::string_view>& lines)>;

// The longest line a line callback receives. The rest of an over-long line is
// read and discarded up to its newline, so the child never blocks on the pipe.
inline constexpr size_t kMaxProcessLine = 64 * 1024;

struct ProcessOptions {
  // argv[0] is the program: a name without '/' is looked up on PATH (LookPath),
  // any other is used as it is. Never run through a shell.
  std::vector<std::string> argv;
  // The program, already open (a file found below a checked directory): it
  // is executed from this descriptor (execveat with AT_EMPTY_PATH), so that a
  // rename or a re-pointed link after it was found changes nothing; argv[0]
  // is then only what the child and the errors show. A script ("#!") is
  // handed to its interpreter as /dev/fd/N, which needs /proc. The caller
  // keeps the descriptor open until Start returns. -1: argv[0] is run.
  int exec_fd = -1;
  // Set on top of our own environment; a later entry wins over an earlier one
  // and over the inherited value; the child sees every name once.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory of the child; empty: ours.
  std::string dir;

  ProcessStdin stdin_mode = ProcessStdin::kEmpty;
  std::string stdin_text;
  ProcessOutput stdout_to;
  ProcessOutput stderr_to;

  // Called from reader threads when the output is a pipe: lines without the
  // trailing "\n" and one "\r" before it, at most kMaxProcessLine bytes (see
  // there); a last line without a newline is delivered too. The data callbacks
  // receive the raw bytes as they arrive. Every callback has returned when Wait
  // returns; they must stay callable until then.
  ProcessLineFunc on_stdout_line;
  ProcessLineFunc on_stderr_line;
  ProcessDataFunc on_stdout_data;
  ProcessDataFunc on_stderr_data;
  // The same lines as the line callbacks, several at a time (everything one
  // read completed), for readers whose per-line work is cheaper in bulk. Set
  // together with a line callback, that one gets each line first.
  // With any line callback the pipe is enlarged (up to 1 MiB, as the system
  // allows), and a child writing little at a time has its lines gathered for
  // about a millisecond after each small read, so that it is not slowed by a
  // wake-up of ours for every line it writes.
  ProcessLinesFunc on_stdout_lines;
  ProcessLinesFunc on_stderr_lines;

  // Start the child in a process group of its own; Kill and the context then
  // reach the whole group (KillGroup).
  bool new_process_group = false;
  // With new_process_group: once the child has exited, whatever is left of
  // its group is killed too, so that nothing it started runs on without it.
  bool kill_group_on_exit = false;
  // A child we supervise: it is started from one long-lived thread of ours
  // with the parent-death signal set to SIGKILL, so that it does not outlive
  // this program, even one killed by SIGKILL. (The signal follows the thread
  // that forked, which is why no call thread starts such a child.)
  bool supervised = false;
  // With supervised and new_process_group: our group-leader program
  // (kGroupLeaderProgram), started in the child's place; it runs argv as its
  // own child. The parent-death signal reaches only the child we start, so
  // whatever argv starts in the background would outlive a program killed by
  // SIGKILL: the leader catches that signal and kills its whole group.
  // Otherwise it waits for argv and ends the way argv ended, so Wait reports
  // argv's own exit; the standard descriptors are argv's alone, and argv
  // failing to start is a start failure as without the leader. pid() is the
  // leader's (the group's). What leaves the group (a setsid, a daemon's
  // double fork) stays below the leader, which ends it too: a group kill
  // (KillGroup, the end of ctx) first asks the leader (SIGTERM) and gives it
  // a moment. Empty: argv is started itself.
  std::string group_leader;
  // The group leader already open, as exec_fd is for argv; group_leader is
  // then only shown. Not together with exec_fd: the leader runs argv by path.
  int group_leader_fd = -1;
  // The child is killed (SIGKILL) when ctx ends. Start fails with ctx->Err()
  // when it has already ended.
  ContextPtr ctx;
  // After the child has exited, readers get this long to reach the end of the
  // output (a grandchild may hold the pipe open); then what is buffered is read
  // and Wait reports.
  std::chrono::milliseconds drain_limit{1500};
};

// Our group leader (kGroupLeaderProgram) as found beside the running
// executable: path for group_leader, file (held open) for group_leader_fd.
struct GroupLeaderFile {
  std::string path;
  std::shared_ptr<OwnedFd> file;
};
// The group leader in dir (empty: the running executable's directory, where
// the build and an installation put it), in a directory that passes
// TrustedDir's rule, opened by that rule; an error when it is missing,
// refused or not executable.
Result<GroupLeaderFile> FindGroupLeader(const std::string& dir = "");

// Identity of every error that reports how a started child ended
// ("exit status N", "signal: killed"): Is(err, ErrExitStatus).
extern const Error ErrExitStatus;
// Kill/KillGroup after Wait has reported: "os: process already finished".
extern const Error ErrProcessDone;
// LookPath: `exec: "<name>": executable file not found in $PATH` wraps this.
extern const Error ErrExecNotFound;
// LookPath found the program only through a relative PATH entry.
extern const Error ErrExecDot;
// Start could not make the pipe for the child's standard output or standard
// error: Is(err, ErrStdoutPipe) / Is(err, ErrStderrPipe); the text is the
// system's ("pipe: too many open files").
extern const Error ErrStdoutPipe;
extern const Error ErrStderrPipe;
// The same for the pipe to the child's standard input (kPipe and kText).
extern const Error ErrStdinPipe;

// A supervised child handed from one program to the program it becomes by
// exec (a small first stage that starts the local service before the large
// desktop program has loaded): the child, and the read ends of its output
// pipes, which stay open across the exec. The child's parent-death signal
// follows the thread that started it, the first stage's only thread, which
// lives on as the main thread of the program it becomes.
struct HandedChild {
  int pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts opts.argv as a supervised child in a process group of its own (as
// Process::Start does with supervised and new_process_group; opts' env, dir
// and stdin are used, its outputs are pipes whatever it says), but from the
// calling thread, which must be the only one of the process and stay its
// main thread: it is about to exec. The pipes are enlarged as for a line
// reader, and their read ends are left open across exec.
Result<HandedChild> StartForHandOver(const ProcessOptions& opts);

// A started child process. The child is reaped by a waiter thread of ours,
// which needs that nothing else in the program waits for children of any pid
// or ignores SIGCHLD.
class Process {
 public:
  // Starts the child. Fails on: an empty argv, a program not found, a start
  // failure ("fork/exec <path>: permission denied"; Is(err, ErrPermission) /
  // Is(err, ErrNotExist) hold by errno), a missing directory
  // ("chdir <dir>: no such file or directory"), an output file that cannot be
  // opened, a context already ended.
  static Result<std::shared_ptr<Process>> Start(ProcessOptions opts);
  // Takes over a child that the program we were before the exec started
  // with StartForHandOver, as if Start had started it with opts (its
  // callbacks, context, group kill on exit and drain limit; argv, env, dir
  // and stdin are not used). Fails when pid is not a child of ours or the
  // descriptors are not pipes; nothing is taken over then.
  static Result<std::shared_ptr<Process>> Adopt(const HandedChild& child, ProcessOptions opts);

  // Without Wait the child is still reaped in the background and the
  // callbacks may still run after the object is gone.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const;

  // kPipe stdin only. Blocks while the pipe is full; fails once the child has
  // gone ("write |1: broken pipe") or after CloseStdin ("write |1: file already closed").
  Error WriteStdin(std::string_view data);
  Error CloseStdin();

  // Blocks until the child has exited and the readers are done; the same
  // answer on every call and from any thread. Empty for exit status 0, else
  // "exit status N", "signal: killed", "signal: terminated", ...
  // (" (core dumped)" appended when so), each with identity ErrExitStatus.
  Error Wait();
  // True once Wait would return at once.
  bool Finished() const;
  // Valid after Wait: the exit code, or -1 when a signal ended the child.
  int exit_code() const;
  // Valid after Wait: the signal that ended the child, or 0.
  int term_signal() const;

  // SIGKILL to the child. Never reaches another process: the child is not
  // reaped while a kill is under way. ErrProcessDone once it has been reaped.
  Error Kill();
  // SIGKILL to the child's process group (new_process_group); the same as
  // Kill otherwise. Works while the reader drain is still running, so
  // grandchildren holding a pipe can be ended after the child itself has gone.
  Error KillGroup();
  // Any signal, with Kill's guarantee.
  Error Signal(int sig);

  struct State;

 private:
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Serves a started or adopted child: its readers, its waiter, its context.
  static Result<std::shared_ptr<Process>> Serve(std::shared_ptr<State> st, int pid, int stdin_w, int stdout_r,
                                                int stderr_r, ProcessOptions opts);
  std::shared_ptr<State> state_;
};

struct RunResult {
  std::string stdout_text;
  std::string stderr_text;
  // stdout and stderr together in the order the chunks arrived.
  std::string combined;
  // Start failure, or how the child ended (see Process::Wait).
  Error err;
  // -1 when it did not start or a signal ended it.
  int exit_code = -1;
  // The time limit ended the child.
  bool timed_out = false;
};

// Starts the child with stdout and stderr as pipes (whatever opts says; its
// line/data callbacks are still called), collects both and waits. With a time
// limit the child (its group when new_process_group) is killed when it passes.
RunResult Run(ProcessOptions opts, std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Starts a child that outlives us (never supervised): a session of its own, stdin/stdout/stderr
// as given (kPipe is refused), no context. The child is reaped by a background
// thread when it exits while we run; nobody waits for it. Returns its pid.
Result<int> StartDetached(ProcessOptions opts);

// Raises this process's soft limit of open files to its hard limit, as the Go
// runtime does for every program at its start: a service that many clients
// reach at once must not run out of descriptors at the common soft limit of
// 1024. Children started afterwards (every start above) get the limit it
// had before back, as systemd gives its services: a program that selects on
// descriptors below 1024 must not meet larger ones.
void RaiseOpenFileLimit();

// Go's exec.LookPath: a name containing '/' is checked as it is; else each
// PATH entry (an empty one means ".") is tried in order. Errors:
// `exec: "<name>": executable file not found in $PATH` (ErrExecNotFound),
// `exec: "<name>": stat <name>: no such file or directory`,
// `exec: "<name>": permission denied`.
Result<std::string> LookPath(const std::string& name);

}  // namespace larkspindle::base
