#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::base {

// Lowercase hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// Streams the file; errors as ReadFile gives them.
Result<std::string> Sha256FileHex(const std::string& path);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // Lowercase hex digest; the hasher cannot be updated afterwards.
  std::string FinishHex();

 private:
  void* ctx_;
};

// RFC 4648 base64url without padding, and standard base64 with padding.
std::string Base64UrlEncode(std::string_view data);
Result<std::string> Base64UrlDecode(std::string_view text);
std::string Base64StdEncode(std::string_view data);

// Cryptographically random bytes from the operating system.
Result<std::string> RandomBytes(std::size_t n);
std::string HexEncode(std::string_view data);

// Compares in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace larkspindle::base
