#pragma once

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace larkspindle::testing {

// A scripted stand-in for adb. Each run logs its arguments and standard
// input, then answers with the reply the test set for its subcommand: the
// first argument after an optional "-s <serial>" ("version", "devices",
// "pair", "connect", "install"), or for "shell" the first word of the
// device command ("shell-pm", "shell-dumpsys", "shell-monkey", "shell-am").
// The device command is the next argument, or for "shell sh" what arrives
// on standard input. Either is run by `sh` as the watch's shell would run
// it, with an empty PATH and "am" a function that records its arguments.
// Without a reply a run prints nothing and exits 0, except "version" (a
// version banner) and "devices" (the header alone).
class FakeAdb {
 public:
  struct Reply {
    std::string out;
    std::string err;
    int code = 0;
    // Seconds to wait before answering (fractions allowed).
    double delay = 0;
  };
  struct Call {
    std::vector<std::string> args;  // without the program
    std::string stdin_text;
    std::string uri;  // what "am ... -d" received, for a deep link
    std::vector<std::string> am_args;  // every argument "am" received
  };

  // Writes the fake at path (parents created).
  explicit FakeAdb(std::string path);
  // Where the program looks first: the runtime directory's platform tools under home.
  static std::string RuntimePath(const std::string& home);

  // The reply for key; with after, used only once a run of that key has
  // exited 0 (and then preferred over the plain one).
  void On(const std::string& key, const Reply& reply, const std::string& after = "") const;
  // Runs so far, oldest first.
  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(const std::string& key) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  TempDir scenario_;
};

// Device-list lines for replies.
inline constexpr const char* kDevicesHeader = "List of devices attached\n";

}  // namespace larkspindle::testing
