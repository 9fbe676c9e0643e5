/*
 * Builds a test's private PATH directory of symlinks to system programs plus scripted fakes. The
 * constructor first links each script tool the system has, then each requested tool. Link and
 * LinkIfPresent both link to the first regular executable found, replacing any entry of that name.
 * Link also fails the test when the program is absent, while LinkIfPresent just returns false.
 */
#include "testing/tool_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/fake_exec.h"

namespace larkspindle::testing {

namespace {

// Searched in this order and the first match wins, so /usr/bin shadows /bin when both hold a name.
constexpr const char* kSystemDirs[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// The system's program name, "" when none of the system directories has one.
std::string SystemProgram(const std::string& name) {
  for (const char* dir : kSystemDirs) {
    const std::string p = std::string(dir) + "/" + name;
    struct stat st {};
    // Needs a regular file with any execute bit set. stat follows symlinks, so a link to an
    // executable also qualifies.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return p;
  }
  return "";
}

}  // namespace

std::vector<std::string> ScriptTools() {
  return {"sh",   "bash", "cat",      "mkdir", "mv",   "rm",   "rmdir",  "cp",   "ln",    "touch", "chmod",
          "date", "sleep", "printf",  "echo",  "env",  "dirname", "basename", "readlink", "mktemp", "ls", "sed",
          "grep", "awk",  "tr",       "head",  "tail", "cut",  "sort",   "uniq", "wc",    "tee",   "true",
          "false", "test", "expr",    "seq",   "od",   "find", "xargs",  "kill", "id",    "stat"};
}

std::vector<std::string> WindowTools() {
  return {"xvfb-run",    "Xvfb",        "xauth",    "mcookie", "getopt", "dbus-run-session", "dbus-daemon",
          "dbus-send",   "gnome-keyring-daemon"};
}

ToolDir::ToolDir(const std::vector<std::string>& tools) {
  // Script tools are optional: absent ones are skipped silently.
  for (const std::string& name : ScriptTools()) LinkIfPresent(name);
  // Runs after the script tools, so a name in both lists is unlinked and linked again to the same
  // target.
  for (const std::string& name : tools) Link(name);
}

std::string ToolDir::Add(const std::string& name, const std::string& body) const {
  // Never write through a link into the system's own program.
  (void)::unlink(dir_.Join(name).c_str());
  return WriteScript(dir_.path(), name, body);
}

bool ToolDir::Link(const std::string& name) const {
  if (LinkIfPresent(name)) return true;
  ADD_FAILURE() << "no system program " << name << " in /usr/bin, /bin, /usr/sbin or /sbin";
  return false;
}

bool ToolDir::LinkIfPresent(const std::string& name) const {
  const std::string target = SystemProgram(name);
  if (target.empty()) return false;
  const std::string link = dir_.Join(name);
  (void)::unlink(link.c_str());
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

}  // namespace larkspindle::testing
