// The parts of crypto.h that need no OpenSSL: a program that uses only
// these (the first stage of the desktop) does not load it.

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "internal/base/crypto.h"

namespace larkspindle::base {

// The kernel's generator, as crypto/rand reads it: no state of our own to
// seed, and nothing to initialise first (OpenSSL's generator loads its
// configuration and providers on first use, a millisecond at start-up).
Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "crypto/rand", "getrandom");
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace larkspindle::base
