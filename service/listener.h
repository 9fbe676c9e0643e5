#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace larkspindle::service {

// Listener is one HTTP server of the service on one TCP address. It binds the
// way Go's listener does (SO_REUSEADDR only, so a second copy on the same
// port fails with "address already in use"; a host name is looked up as IPv4)
// and then serves on a thread of its own until stopped.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  httplib::Server& server() { return server_; }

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

  // Serves on a new thread. on_unexpected_exit runs on that thread when the
  // server ends without Stop.
  void Start(std::function<void()> on_unexpected_exit);
  // Stops serving and waits for the serving thread. Safe to call more than once.
  void Stop();

 private:
  httplib::Server server_;
  std::string address_;
  std::string bind_host_;
  int port_ = 0;
  int socket_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

}  // namespace larkspindle::service
