#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::pairing {

// Token hashes, the pairing history and the developer update allowlist that
// live beside the local service's config.json. Tokens themselves are never
// written anywhere; only their hashes are.

inline constexpr std::string_view kHistoryFileName = "pairing-history.json";
inline constexpr std::string_view kSourceDesktopBootstrap = "desktop-bootstrap";
// Both files grow by a line or a record (a few hundred bytes) per pairing and
// are never trimmed; the cap is tens of thousands of pairings.
inline constexpr std::size_t kMaxPairingFileBytes = 16 * 1024 * 1024;

// Lowercase hexadecimal SHA-256 of the token with surrounding white space removed.
std::string HashToken(std::string_view token);

// True when the trimmed token is at least 32 bytes long.
bool IsUsableToken(std::string_view token);

// The normal form of a stored hash (trimmed, lower-cased, exactly 64
// hexadecimal digits), or "" when the text is not a valid hash.
std::string NormalizeTokenHash(std::string_view hash);

// "pairing-history.json" in the directory of config.json.
std::string HistoryPath(std::string_view config_path);

// Resolves a path text against the directory of config.json: trimmed; empty
// stays empty; an absolute text is returned as is; anything else is joined to
// the configuration directory and cleaned ("~" has no special meaning).
std::string ResolveRelativeToConfig(std::string_view config_path, std::string_view value);

// One pairing ever made, identified by its token hash.
struct BindingRecord {
  std::string token_hash;   // "tokenHash", always written
  std::string device_name;  // "deviceName"
  std::string paired_at;    // "pairedAt", RFC 3339
  std::string source;       // "source"

  bool operator==(const BindingRecord&) const = default;
};

constexpr auto JsonFields(const BindingRecord*) {
  using R = BindingRecord;
  using base::Empty;
  return base::Record<R>("pairing.BindingRecord", base::Field("tokenHash", &R::token_hash),
                         base::Field("deviceName", &R::device_name, Empty::kOmit),
                         base::Field("pairedAt", &R::paired_at, Empty::kOmit),
                         base::Field("source", &R::source, Empty::kOmit));
}

// Newest PairedAt first; empty or unparsable times last; equal times by
// TokenHash ascending; stable.
void SortHistory(std::vector<BindingRecord>& records);

// Reads the history: a missing file is an empty list; records whose hash is
// not valid are dropped, the others get their hash in normal form; sorted.
// Beside a readable or missing file, temporary files of writes that died with
// an earlier process are removed (LoadAllowlist does the same).
base::Result<std::vector<BindingRecord>> LoadHistory(const std::string& history_path);

// Adds or updates the record of record.token_hash and replaces the history
// file atomically (0600; missing directories 0700). Fails with
// "token hash 不能为空" for an empty or malformed hash.
base::Error RecordBinding(const std::string& history_path, const BindingRecord& record);

// Adds a hash to the developer update allowlist (one hash a line, sorted,
// without repeats) and replaces the file atomically (0600; missing
// directories 0700), also when the hash was already there. Fails with
// "token hash 非法" for an empty or malformed hash.
base::Error AddAllowlistTokenHash(const std::string& allowlist_path, std::string_view token_hash);

// The hashes of an allowlist file in normal form, sorted, without repeats and
// invalid lines; a missing file is an empty list.
base::Result<std::vector<std::string>> LoadAllowlist(const std::string& allowlist_path);

}  // namespace larkspindle::pairing
