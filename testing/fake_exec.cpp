/*
 * Writes executable shell scripts that act as fake programs, and gives a test a PATH made only of
 * such a directory. WriteScript adds a /bin/sh line when the body has none. It also writes the
 * directory itself in place of each $(dirname "$0"), because a program run from its descriptor
 * sees $0 as /dev/fd/N. FakeBinDir points PATH at its ToolDir for as long as it lives.
 */
#include "testing/fake_exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace larkspindle::testing {

std::string WriteScript(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  std::string text = body.rfind("#!", 0) == 0 ? body : "#!/bin/sh\n" + body;
  const std::string own_dir = "$(dirname \"$0\")";
  // The search resumes after the inserted dir, so a dir whose text itself contains the pattern is
  // not rewritten again.
  for (size_t at = text.find(own_dir); at != std::string::npos; at = text.find(own_dir, at)) {
    text.replace(at, own_dir.size(), dir);
    at += dir.size();
  }
  // O_CLOEXEC: a child started meanwhile by another thread must not hold the
  // file open for writing, or running it fails with ETXTBSY.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) throw std::runtime_error("WriteScript: open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure rather than being retried, so the loop cannot spin
    // forever.
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("WriteScript: write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0755);
  ::close(fd);
  return path;
}

// tools_ is declared before path_env_, so the directory exists before PATH is set to its path.
FakeBinDir::FakeBinDir(const std::vector<std::string>& system_tools)
    : tools_(system_tools), path_env_("PATH", tools_.path()) {}

}  // namespace larkspindle::testing
