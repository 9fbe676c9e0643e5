/*
 * Finds the TCP sockets listening on a given port and checks whether a process holds one of them.
 * TcpListeners reads the kernel's IPv4 and IPv6 socket tables and passes each text to
 * ParseTcpListeners. That parser keeps the LISTEN rows for the port, along with their inode and
 * uid. HoldsListener then matches those inodes against the "socket:[inode]" links in a process's
 * descriptor directory.
 */
#include "desktop-app/internal/processutil/sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace larkspindle::processutil {

namespace {

// The socket state the tables give a listening socket ("0A").
constexpr uint64_t kListenState = 0x0A;
// The tables of a busy machine are long; a table past this is cut there.
constexpr size_t kMaxTableBytes = 64 * 1024 * 1024;

// Reads text as unsigned hexadecimal in either case; false for empty text, any other character, or
// more than 16 digits. *out is set only on success, e.g. "4973" gives 18803.
bool ParseHex(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t v = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

std::vector<TcpListener> ParseTcpListeners(std::string_view table, int port) {
  std::vector<TcpListener> out;
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
  for (const std::string& line : base::Split(table, "\n")) {
    const std::vector<std::string> f = base::Fields(line);
    // A row's first field is its slot with a colon ("0:"), which the header's "sl" lacks, so the
    // header is skipped; ten fields are needed to reach the inode.
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
    // The port follows the last colon, which holds for the long IPv6 address too, so both tables
    // parse alike.
    const size_t colon = f[1].rfind(':');
    uint64_t local_port = 0, state = 0, uid = 0, inode = 0;
    if (colon == std::string::npos || !ParseHex(std::string_view(f[1]).substr(colon + 1), &local_port)) continue;
    // The state is hex: "0A" is 10, listening; rows in other states or on other ports are dropped.
    if (!ParseHex(f[3], &state) || state != kListenState || local_port != static_cast<uint64_t>(port)) continue;
    // Unlike the port and state, the uid and inode columns are decimal.
    auto parsed_uid = base::ParseUint(f[7], 32);
    auto parsed_inode = base::ParseUint(f[9], 64);
    if (!parsed_uid.ok() || !parsed_inode.ok()) continue;
    uid = parsed_uid.value;
    inode = parsed_inode.value;
    out.push_back(TcpListener{inode, static_cast<uid_t>(uid)});
  }
  return out;
}

base::Result<std::vector<TcpListener>> TcpListeners(int port) {
  std::vector<TcpListener> out;
  base::Error first;
  int read = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // Proc files say they are empty; only the read tells.
    auto text = base::ReadRegularFile(path, kMaxTableBytes);
    if (!text.ok()) {
      // Only the first failure is kept, for when no table can be read.
      if (!first) first = text.err;
      continue;
    }
    ++read;
    for (const TcpListener& l : ParseTcpListeners(text.value, port)) out.push_back(l);
  }
  // One readable table is enough, even if it yields an empty list.
  if (read == 0) return first;
  return out;
}

bool HoldsListener(int pid, const std::vector<TcpListener>& listeners) {
  if (listeners.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  // A process that has ended or cannot be listed counts as holding nothing.
  if (fds == nullptr) return false;
  bool holds = false;
  char target[64];
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    // readlinkat adds no NUL; n is the length, and a socket link is at most 29 bytes (8 prefix, 20
    // digits, bracket).
    const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<size_t>(n));
    if (!base::HasPrefix(link, "socket:[") || link.back() != ']') continue;
    // "socket:[41234]" is 14 bytes: substr(8, 5) strips prefix and bracket, giving "41234".
    auto inode = base::ParseUint(link.substr(8, link.size() - 9), 64);
    if (!inode.ok()) continue;
    for (const TcpListener& l : listeners) holds |= l.inode == inode.value;
    // Stops at the first match; the directory is closed either way.
    if (holds) break;
  }
  ::closedir(fds);
  return holds;
}

}  // namespace larkspindle::processutil
