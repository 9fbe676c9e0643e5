/*
 * Finds the port adb clients use and probes it with a loopback connect that has a time limit.
 * ServerGuard uses the probe to note which adb run found that port silent. BeforeRun must be
 * called before each adb run. OwnServer, called later, probes the recorded port again and names
 * the recorded adb only while something still answers there.
 */
#include "desktop-app/internal/adb/server_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/text.h"

namespace larkspindle::adb {

int ServerPort() {
  const char* env = std::getenv("ANDROID_ADB_SERVER_PORT");
  if (env == nullptr) return kDefaultServerPort;
  auto port = base::Atoi(base::TrimSpace(env));
  // Values out of range or unparsable fall back: "0", "65536" and "tcp:5038" all give 5037, while
  // " 6000 " is trimmed to 6000.
  if (!port.ok() || port.value < 1 || port.value > 65535) return kDefaultServerPort;
  return static_cast<int>(port.value);
}

bool ServerAnswers(int port, std::chrono::milliseconds limit) {
  // Nonblocking, so connect reports EINPROGRESS instead of waiting, and poll alone bounds the wait
  // by limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // POLLOUT is also raised when the connect fails, so SO_ERROR tells success from refusal; a
    // timeout leaves connected false.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

ServerGuard::ServerGuard(std::function<bool(int port)> answers) : answers_(std::move(answers)) {}

bool ServerGuard::Answers(int port) const { return answers_ ? answers_(port) : ServerAnswers(port); }

void ServerGuard::BeforeRun(const std::string& adb_path, const std::vector<std::string>& args) {
  // "version" is answered by the client alone.
  if (!args.empty() && args.front() == "version") return;
  const int port = ServerPort();
  // Probed before locking, so a slow probe does not hold mu_ against OwnServer.
  const bool answers = Answers(port);
  std::lock_guard lock(mu_);
  // An answer leaves an earlier record as it is, so a server our run started stays ours when later
  // runs find it answering.
  if (answers) return;  // someone's server, or ours still running
  adb_path_ = adb_path;
  port_ = port;
}

std::optional<std::string> ServerGuard::OwnServer() const {
  std::string path;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    path = adb_path_;
    port = port_;
  }
  // Probed again outside the lock; a recorded server that no longer answers is not reported.
  if (path.empty() || !Answers(port)) return std::nullopt;
  return path;
}

}  // namespace larkspindle::adb
