#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace larkspindle::adb {

// The port adb's server listens on unless ANDROID_ADB_SERVER_PORT names another.
inline constexpr int kDefaultServerPort = 5037;

// ANDROID_ADB_SERVER_PORT when it holds a port from 1 to 65535, else 5037:
// the port every adb client of this environment talks to.
int ServerPort();

// True when something accepts a TCP connection on 127.0.0.1:port within limit.
bool ServerAnswers(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(500));

// Tells whether the adb server that answers now was started by one of our
// own adb runs. Every adb client starts the server when none answers on its
// port, and the server outlives the client; quitting ends the server only
// when ours caused it, never one that answered before we needed it.
//
// Before each run that talks to the server (all but "version"), the port is
// probed: no answer means this run starts the server, which is then ours,
// to be ended with the same adb; an answer before any run of ours found the
// port silent means it belongs to someone else. Thread-safe.
class ServerGuard {
 public:
  // answers(port) probes the port; ServerAnswers when empty.
  explicit ServerGuard(std::function<bool(int port)> answers = {});

  // Called before adb at adb_path runs with args.
  void BeforeRun(const std::string& adb_path, const std::vector<std::string>& args);
  // The adb to end the server with, when a server answers now and we
  // started it; none otherwise.
  std::optional<std::string> OwnServer() const;

 private:
  bool Answers(int port) const;

  const std::function<bool(int)> answers_;
  mutable std::mutex mu_;
  // The adb whose run found the port silent, and the port it was; empty
  // while no run of ours has started a server.
  std::string adb_path_;
  int port_ = 0;
};

}  // namespace larkspindle::adb
