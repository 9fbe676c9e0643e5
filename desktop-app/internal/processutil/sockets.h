#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::processutil {

// A TCP socket in the LISTEN state, as the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6) list it: its inode, by which the
// descriptors of a process name it ("socket:[<inode>]"), and the user that
// made it.
struct TcpListener {
  uint64_t inode = 0;
  uid_t uid = 0;
};

// The listening sockets on port (1 to 65535) in one table's text, whatever
// address they are bound to; lines that are not of the table's form are
// skipped.
std::vector<TcpListener> ParseTcpListeners(std::string_view table, int port);

// The listening sockets on port of this program's network, IPv4 and IPv6;
// an error when neither table can be read.
base::Result<std::vector<TcpListener>> TcpListeners(int port);

// Whether pid has one of the listeners open among its descriptors. False
// when its descriptors cannot be read (it has ended, or it is not ours to
// look at).
bool HoldsListener(int pid, const std::vector<TcpListener>& listeners);

}  // namespace larkspindle::processutil
