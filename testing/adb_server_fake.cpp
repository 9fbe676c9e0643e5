#include "testing/adb_server_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/wait.h"

namespace larkspindle::testing {

namespace fs = std::filesystem;

namespace {

// The server: listens until a client sends "kill"; any other connection
// (a probe) is closed. Its pid goes to the file named second, once it listens.
constexpr const char* kServer = R"PY(import os, socket, sys
port, pidfile = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(16)
with open(pidfile + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(pidfile + ".tmp", pidfile)
while True:
    c, _ = s.accept()
    data = c.recv(64)
    c.close()
    if b"kill" in data:
        break
)PY";

// The probe is a bash /dev/tcp connection made in a subshell, which the server simply closes.
// wait_until tries 400 times, 0.025 seconds apart, so it gives up after about 10 seconds.
// kill-server exits with wait_until's status, so it fails if the port keeps answering.
constexpr const char* kScript = R"SH(#!/bin/bash
S='@SCENARIO@'
port="${ANDROID_ADB_SERVER_PORT:-5037}"
printf '%s\n' "$*" >> "$S/runs"
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
wait_until() { for _ in $(seq 400); do "$@" && return 0; sleep 0.025; done; return 1; }
silent() { ! answers; }
case "$1" in
  version) echo "Android Debug Bridge version 1.0.41"; exit 0 ;;
  kill-server)
    answers || { echo "cannot connect to daemon at tcp:$port" >&2; exit 1; }
    exec 3<>"/dev/tcp/127.0.0.1/$port"; printf kill >&3; exec 3>&-
    wait_until silent; exit $? ;;
esac
if ! answers; then
  echo "* daemon not running; starting now at tcp:$port" >&2
  '@PYTHON@' "$S/server.py" "$port" "$S/server-$port-$$.pid" </dev/null >/dev/null 2>&1 &
  wait_until answers || exit 1
  echo "* daemon started successfully" >&2
fi
if [ "$1" = devices ]; then printf 'List of devices attached\n\n'; fi
exit 0
)SH";

// Uses the first executable of the two paths. If neither exists, it records a test failure and
// returns the bare name.
std::string Python() {
  for (const char* p : {"/usr/bin/python3", "/bin/python3"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  ADD_FAILURE() << "no python3 in /usr/bin or /bin";
  return "python3";
}

}  // namespace

ServerStartingAdb::ServerStartingAdb(std::string path) : path_(std::move(path)) {
  fs::create_directories(fs::path(path_).parent_path());
  (void)base::WriteFile(scenario_.Join("server.py"), kServer, 0644);
  std::string body = kScript;
  body = base::ReplaceAll(body, "@SCENARIO@", scenario_.path());
  body = base::ReplaceAll(body, "@PYTHON@", Python());
  // The script body has both placeholders replaced before it is written.
  WriteScript(fs::path(path_).parent_path().string(), fs::path(path_).filename().string(), body);
}

// A pid file that cannot be read or parsed is skipped. The pid > 1 check keeps kill away from 0
// (the caller's own process group), 1 and negative values.
ServerStartingAdb::~ServerStartingAdb() {
  // Every server this fake started, still running or not.
  for (const auto& entry : fs::directory_iterator(scenario_.path())) {
    const std::string name = entry.path().filename().string();
    if (!base::HasPrefix(name, "server-") || !base::HasSuffix(name, ".pid")) continue;
    auto pid = base::Atoi(base::TrimSpace(base::ReadFile(entry.path().string()).value));
    if (pid.ok() && pid.value > 1) ::kill(static_cast<pid_t>(pid.value), SIGKILL);
  }
}

// Uses the same server.py and scenario directory as the script, with a "-foreign" pid file, so the
// destructor also kills this server. Returns whether the port answered before WaitUntil gave up.
bool ServerStartingAdb::StartServer(int port) const {
  base::ProcessOptions opts;
  opts.argv = {Python(), scenario_.Join("server.py"), std::to_string(port),
               scenario_.Join("server-" + std::to_string(port) + "-foreign.pid")};
  opts.stdout_to = base::ProcessOutput::Null();
  opts.stderr_to = base::ProcessOutput::Null();
  auto started = base::StartDetached(std::move(opts));
  if (started.err) {
    ADD_FAILURE() << started.err.message();
    return false;
  }
  return WaitUntil([&] { return LoopbackPortAnswers(port); });
}

// Empty lines are dropped, including the one left after the final newline.
std::vector<std::string> ServerStartingAdb::Runs() const {
  auto text = base::ReadFile(scenario_.Join("runs"));
  std::vector<std::string> out;
  for (const auto& line : base::Split(text.value, "\n")) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A failed socket() counts as not answering.
bool LoopbackPortAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Like a bind to port 0: the kernel picks the port, which is read back and then released by
// closing. Returns 0 if socket, bind or getsockname fails.
int UnusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace larkspindle::testing
