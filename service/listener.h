#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::service {

// One request as the routes see it: the head is complete and the body (small)
// has been read.
struct Request {
  std::string method;
  std::string path;  // the target without its query
  std::string authorization;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Handler = std::function<void(const Request&, Response&)>;
// Runs before routing; answers the request itself and returns false to stop it there.
using Guard = std::function<bool(const Request&, Response&)>;

// What one client may cost the service. A client that trickles its request
// head, sits idle on a kept-alive connection or opens connection after
// connection gives up its place instead of holding one the watch needs.
struct ListenerLimits {
  // From the first byte awaited to the end of the request head (and body).
  std::chrono::milliseconds head_deadline{5000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_limit{10000};
  // Connections held open per client address; past it the oldest one that is
  // still waiting for a request is closed to make room.
  std::size_t per_address = 32;
  std::size_t max_head = 16 * 1024;
  std::size_t max_body = 64 * 1024;
  // Threads serving the connections. Every wait is asynchronous, so a slow
  // client holds no thread.
  int threads = 2;
};

// Listener is one HTTP server of the service on one TCP address. It binds the
// way Go's listener does (SO_REUSEADDR only, so a second copy on the same
// port fails with "address already in use"; a host name is looked up as IPv4)
// and then serves on threads of its own until stopped. Requests it cannot
// read (a malformed head, a negative or oversized Content-Length) are answered
// 400 and the connection is closed; an unknown path is 404, a known path
// with another method 405.
class Listener {
 public:
  explicit Listener(ListenerLimits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Routes GET requests for path to handler. Set routes and the guard before Start.
  void Handle(std::string path, Handler handler);
  void SetGuard(Guard guard);

  // Binds "host:port"; port 0 takes a free port. An empty host means every
  // interface, or 127.0.0.1 with loopback_only; "localhost" means 127.0.0.1.
  // With loopback_only any host other than those and loopback IP literals is
  // refused. Errors read like Go's: "listen tcp 127.0.0.1:8787: bind:
  // address already in use".
  base::Error Bind(const std::string& address, bool loopback_only);

  // After Bind: the address as given with the port actually bound.
  const std::string& address() const { return address_; }
  // After Bind: the IP literal bound and the port.
  const std::string& bind_host() const { return bind_host_; }
  int port() const { return port_; }

  // Serves on threads of its own. on_unexpected_exit runs when serving ends
  // without Stop (the listening socket failed).
  void Start(std::function<void()> on_unexpected_exit);
  // Stops serving, closes every connection and waits for the threads. Safe to
  // call more than once.
  void Stop();

 private:
  struct Impl;
  std::string address_;
  std::string bind_host_;
  int port_ = 0;
  std::shared_ptr<Impl> impl_;
};

}  // namespace larkspindle::service
