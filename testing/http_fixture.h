#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace larkspindle::testing {

// HttpFixture is a loopback HTTP server for tests: it listens on 127.0.0.1 on
// an ephemeral port, serves on its own thread from construction on, and stops
// when it goes away. Handlers are added through server(), before or after the
// start:
//
//   HttpFixture http;
//   http.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content(R"({"ok":true})", "application/json");
//   });
//   client.Get(ctx, http.url("/healthz"));
class HttpFixture {
 public:
  HttpFixture();
  // Serves with a server made by the caller, e.g. an httplib::SSLServer;
  // scheme names what base_url() starts with ("https" for TLS).
  HttpFixture(std::unique_ptr<httplib::Server> server, std::string scheme);
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  httplib::Server& server() { return *server_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() followed by path ("/x").
  std::string url(std::string_view path) const;

  // For handlers that should never answer: blocks until the fixture starts
  // stopping (or max passes, as a safety net) and returns whether it is
  // stopping. A hanging handler never holds up the destructor.
  bool HoldUntilStopped(std::chrono::milliseconds max = std::chrono::minutes(2)) const;

 private:
  void Start();

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace larkspindle::testing
