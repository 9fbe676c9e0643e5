#pragma once

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace larkspindle::testing {

// A scripted adb that treats its server as the real one does: a run that
// needs the server (everything but "version") starts one on
// ANDROID_ADB_SERVER_PORT (5037 without it) when nothing answers there, waits
// until it answers, and leaves it running after it exits; "kill-server" asks
// the server that answers to end and waits until it has. "devices" lists no
// device. The server is a small Python listener, as detached from the run as
// adb's own.
class ServerStartingAdb {
 public:
  // Writes the script at path (parents created).
  explicit ServerStartingAdb(std::string path);
  // Ends every server it or StartServer started that still runs.
  ~ServerStartingAdb();
  ServerStartingAdb(const ServerStartingAdb&) = delete;
  ServerStartingAdb& operator=(const ServerStartingAdb&) = delete;

  // Starts a server on port as somebody else's adb would have, and waits
  // until it answers; false when it does not.
  bool StartServer(int port) const;
  // The arguments of each run, joined by spaces, oldest first.
  std::vector<std::string> Runs() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  TempDir scenario_;
};

// Whether something accepts a connection on 127.0.0.1:port.
bool LoopbackPortAnswers(int port);
// A loopback port nothing listens on right now.
int UnusedLoopbackPort();

}  // namespace larkspindle::testing
