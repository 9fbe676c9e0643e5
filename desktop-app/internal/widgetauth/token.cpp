#include "desktop-app/internal/widgetauth/token.h"

#include "desktop-app/internal/widgetauth/errors.h"
#include "internal/base/crypto.h"

namespace larkspindle::widgetauth {

namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kTokenLength = 43;

// The 6-bit value of a URL-safe base64 character, or -1.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

base::Result<std::string> GenerateToken() {
  auto bytes = base::RandomBytes(kTokenBytes);
  if (!bytes.ok()) return base::Error::Wrapf("生成悬浮球凭据失败", bytes.err);
  return base::Base64UrlEncode(bytes.value);
}

base::Error ValidateToken(std::string_view token) {
  if (token.size() != kTokenLength) return ErrInvalidToken;
  for (char c : token) {
    if (Sextet(c) < 0) return ErrInvalidToken;
  }
  // 43 characters carry 258 bits; the last two belong to no byte and must be zero.
  if ((Sextet(token.back()) & 0x3) != 0) return ErrInvalidToken;
  return {};
}

}  // namespace larkspindle::widgetauth
