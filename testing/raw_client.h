#pragma once

#include <chrono>
#include <string>

namespace larkspindle::testing {

// A raw TCP client on 127.0.0.1: writes bytes as told and reads what comes
// back, for talking to a server the way a broken or hostile client would.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& data);
  // Reads until the server closes or `limit` passes; what arrived.
  std::string ReadUntilClosed(std::chrono::milliseconds limit);
  // Reads one HTTP answer: its head and a body as long as its Content-Length.
  std::string ReadAnswer(std::chrono::milliseconds limit);
  // True once the server has closed the connection, waiting at most `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit);

 private:
  // Reads until done(got) holds, the server closes or `limit` passes.
  template <class Done>
  std::string Read(std::chrono::milliseconds limit, Done done);

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// The status code of an HTTP/1.1 answer; 0 when it is not one.
int StatusOf(const std::string& answer);

}  // namespace larkspindle::testing
