/*
 * Hashes with OpenSSL's EVP SHA-256 and returns lowercase hex. Sha256 holds the digest context as
 * an opaque pointer that FinishHex or the destructor frees. Encoding uses OpenSSL's padded base64;
 * the URL form strips the padding and swaps two characters. Decoding the unpadded URL form is done
 * by hand, with the offset of the first bad byte in the error. Equality of secrets uses
 * CRYPTO_memcmp.
 */
#include "internal/base/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace larkspindle::base {

namespace {

EVP_MD_CTX* NewSha256Ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // Only possible when OpenSSL cannot allocate or lacks SHA-256 altogether;
    // no caller could go on without hashing.
    std::abort();
  }
  return ctx;
}

// For SHA-256, len comes back as 32, giving 64 hex characters.
std::string FinishCtx(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) std::abort();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

void UpdateCtx(EVP_MD_CTX* ctx, std::string_view data) {
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) std::abort();
}

// Standard base64 with padding through OpenSSL, in chunks that fit its int lengths.
std::string StdBase64(std::string_view data) {
  // Every chunk but the last is a multiple of 3 bytes, so padding can only end the output, and
  // each length fits OpenSSL's int. buf has one byte more for the NUL that EVP_EncodeBlock writes.
  // For example, 4 bytes need 8 characters plus 1.
  constexpr std::size_t kChunk = 3 * 1024 * 1024;  // a multiple of 3: no padding inside
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::string buf;
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - off);
    buf.resize((n + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                        reinterpret_cast<const unsigned char*>(data.data() + off),
                                        static_cast<int>(n));
    out.append(buf.data(), static_cast<std::size_t>(written));
  }
  return out;
}

Error CorruptInput(std::size_t offset) {
  return Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

// open and read are retried on EINTR. errno is saved before close can change it. A directory opens
// and fails only at read.
Result<std::string> Sha256FileHex(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Sha256 h;
  std::array<char, 64 * 1024> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Error::FromErrno(code, "read", path);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.FinishHex();
}

Sha256::Sha256() : ctx_(NewSha256Ctx()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view data) {
  // After FinishHex the context is gone; further data is ignored.
  if (ctx_ == nullptr) return;
  UpdateCtx(static_cast<EVP_MD_CTX*>(ctx_), data);
}

// A second call finds ctx_ null and returns an empty string.
std::string Sha256::FinishHex() {
  if (ctx_ == nullptr) return {};
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  std::string hex = FinishCtx(ctx);
  EVP_MD_CTX_free(ctx);
  ctx_ = nullptr;
  return hex;
}

// For example, "\xfb\xff" encodes as "+/8=" and becomes "-_8".
std::string Base64UrlEncode(std::string_view data) {
  std::string out = StdBase64(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    }
  }
  return out;
}

std::string Base64StdEncode(std::string_view data) { return StdBase64(data); }

// Go's base64.RawURLEncoding.DecodeString: the URL alphabet, no padding,
// line breaks ignored, a lone trailing character is an error. Unused low
// bits of the last character are ignored, as Go does outside Strict mode.
Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Each character adds 6 bits to acc; four make 24 bits, which are written out as three bytes.
  unsigned acc = 0;
  int have = 0;  // characters in the current quantum
  std::size_t last_pos = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    unsigned v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<unsigned>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<unsigned>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      v = static_cast<unsigned>(c - '0' + 52);
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return CorruptInput(i);
    }
    acc = (acc << 6) | v;
    last_pos = i;
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  switch (have) {
    case 0:
      break;
    case 1:
      // One character holds only 6 bits, not a byte; last_pos skips line breaks, so it points at
      // that character.
      return CorruptInput(last_pos);
    case 2:
      // Two characters hold 12 bits, so the top 8 form a byte. For "Zg", Z=25 and g=32 give
      // acc=1632, and 1632>>4 is 102, which is 'f'. Three characters hold 18 bits, giving two
      // bytes from shifts of 10 and 2.
      out += static_cast<char>((acc >> 4) & 0xff);
      break;
    case 3:
      out += static_cast<char>((acc >> 10) & 0xff);
      out += static_cast<char>((acc >> 2) & 0xff);
      break;
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Only the content comparison is constant-time; a length mismatch returns at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace larkspindle::base
