/*
 * Opens one loopback TCP connection per object and reads from it through a single poll loop. The
 * public reads differ only in the stop test they pass to it, and closed_ records end of stream for
 * ClosedWithin. StatusOf parses the status line of what was read.
 */
#include "testing/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace larkspindle::testing {

namespace {

// True once the head has ended and, when the head has a Content-Length, that many body bytes
// follow it; a head without one counts as complete. Example: a head ending at 40 with length 5
// needs 49 bytes.
bool BodyComplete(const std::string& got) {
  const auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const auto cl = got.find("Content-Length: ");
  if (cl == std::string::npos || cl > head_end) return true;
  const size_t length = std::stoul(got.substr(cl + 16));
  return got.size() >= head_end + 4 + length;
}

}  // namespace

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& data) {
  return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

template <class Done>
std::string RawClient::Read(std::chrono::milliseconds limit, Done done) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each pass, so the whole read, not each poll, stays
    // within limit.
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A recv of 0 (an orderly close) and an error both mark the connection closed.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string RawClient::ReadUntilClosed(std::chrono::milliseconds limit) {
  return Read(limit, [](const std::string&) { return false; });
}

std::string RawClient::ReadAnswer(std::chrono::milliseconds limit) { return Read(limit, BodyComplete); }

bool RawClient::ClosedWithin(std::chrono::milliseconds limit) {
  ReadUntilClosed(limit);
  return closed_;
}

int StatusOf(const std::string& answer) {
  // The status is the three characters after "HTTP/1.1 "; for example, "HTTP/1.1 404 Not Found"
  // gives 404.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

}  // namespace larkspindle::testing
