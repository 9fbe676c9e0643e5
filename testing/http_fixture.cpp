#include "testing/http_fixture.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "testing/wait.h"

namespace larkspindle::testing {

namespace {

// cpp-httplib listens with a backlog of 5, so a burst of parallel connects
// loses SYNs and stalls for a second each. Linux lets a listening socket take
// a new backlog with another listen(); find ours by its port.
void WidenBacklog(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int listening = 0;
    socklen_t optlen = sizeof(listening);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != port) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening == 0) continue;
    listen(fd, SOMAXCONN);
  }
  closedir(dir);
}

}  // namespace

HttpFixture::HttpFixture() : HttpFixture(std::make_unique<httplib::Server>(), "http") {}

HttpFixture::HttpFixture(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  Start();
}

void HttpFixture::Start() {
  if (!server_ || !server_->is_valid()) throw std::runtime_error("http fixture: server is not usable");
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("http fixture: cannot bind 127.0.0.1");
  WidenBacklog(port_);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, finished] {
    server_->listen_after_bind();
    finished->store(true);
  });
  // stop() only reaches a server that is already in its accept loop, so the
  // constructor returns once it is there.
  while (!WaitUntil([&] { return server_->is_running() || finished->load(); })) {
  }
  if (!server_->is_running()) {
    thread_.join();
    throw std::runtime_error("http fixture: server did not start");
  }
}

HttpFixture::~HttpFixture() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpFixture::base_url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

std::string HttpFixture::url(std::string_view path) const { return base_url() + std::string(path); }

bool HttpFixture::HoldUntilStopped(std::chrono::milliseconds max) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, max, [this] { return stopping_; });
}

}  // namespace larkspindle::testing
