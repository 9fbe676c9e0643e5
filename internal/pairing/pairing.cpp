/*
 * Manages two small files beside config.json: a JSON pairing history of BindingRecords and a
 * one-hash-per-line allowlist, both keyed by 64-digit lowercase hex token hashes. Reads go through
 * ReadPairingFile, which caps size at kMaxPairingFileBytes and clears stale temporary files; loads
 * normalise hashes, drop invalid ones and sort. Each writer checks its hash first, then, under one
 * process-wide mutex, loads the whole file, merges the change and replaces the file atomically
 * with owner-only permissions, so concurrent writers in the process keep each other's entries.
 */
#include "internal/pairing/pairing.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"

namespace larkspindle::pairing {

namespace {

// Trimmed tokens shorter than 32 bytes are not usable; 64 is the length of a SHA-256 digest in
// hex.
constexpr size_t kMinTokenBytes = 32;
constexpr size_t kHashLength = 64;
// Both records are small files rewritten as a whole; one lock keeps two
// writers of this process from losing each other's change.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

base::AtomicWriteOptions PrivateFileOptions() {
  base::AtomicWriteOptions opts;
  // The file is owner-only, and any directories created on the way are owner-only too.
  opts.mode = 0600;
  opts.create_dir = true;
  opts.dir_mode = 0700;
  return opts;
}

std::optional<base::SystemTime> PairedTime(const BindingRecord& r) {
  // Missing and unparsable times both give nullopt, which SortHistory places last.
  if (r.paired_at.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(r.paired_at);
  if (!t.ok()) return std::nullopt;
  return t.value;
}

// Reads one of the two files. Temporary files of writes that died with an
// earlier process are removed first, beside a file that is readable or
// missing (the same rule as for config.json).
base::Result<std::string> ReadPairingFile(const std::string& path) {
  auto data = base::ReadRegularFile(path, kMaxPairingFileBytes);
  // Other read errors, such as a directory at the path, skip the cleanup, so nothing beside such a
  // path is removed.
  if (data.ok() || base::Is(data.err, base::ErrNotExist)) {
    (void)base::RemoveStaleTempFiles(base::DirName(path), {base::BaseName(path)});
  }
  return data;
}

}  // namespace

// Only surrounding white space is trimmed: "  abc\n" hashes like "abc", but "a bc" does not.
std::string HashToken(std::string_view token) { return base::Sha256Hex(base::TrimSpace(token)); }

bool IsUsableToken(std::string_view token) { return base::TrimSpaceView(token).size() >= kMinTokenBytes; }

std::string NormalizeTokenHash(std::string_view hash) {
  std::string out = base::ToLowerAscii(base::TrimSpace(hash));
  // For example, 64 A's followed by \r\n trim and lowercase to 64 a's and pass. 63 or 65
  // characters, or any non-hex character such as g or an inner space, give "".
  if (out.size() != kHashLength) return {};
  for (char c : out) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return {};
  }
  return out;
}

std::string HistoryPath(std::string_view config_path) {
  return base::JoinPath({base::DirName(config_path), kHistoryFileName});
}

std::string ResolveRelativeToConfig(std::string_view config_path, std::string_view value) {
  std::string trimmed = base::TrimSpace(value);
  // Absolute texts are returned without cleaning. A relative one goes through JoinPath, so
  // ../up.txt beside /h/.larkspindle/config.json becomes /h/up.txt.
  if (trimmed.empty() || trimmed.front() == '/') return trimmed;
  return base::JoinPath({base::DirName(config_path), trimmed});
}

void SortHistory(std::vector<BindingRecord>& records) {
  struct Keyed {
    std::optional<base::SystemTime> at;
    BindingRecord rec;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(records.size());
  for (auto& r : records) keyed.push_back(Keyed{PairedTime(r), std::move(r)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Two missing times compare equal here and fall through to the hash. So do two equal instants
    // written with different offsets, such as 08:00+08:00 and 00:00Z.
    if (a.at != b.at) {
      if (!a.at) return false;  // no time: after every record with one
      if (!b.at) return true;
      return *a.at > *b.at;
    }
    // Records with equal time and equal hash keep their incoming order because the sort is stable.
    return a.rec.token_hash < b.rec.token_hash;
  });
  records.clear();
  for (auto& k : keyed) records.push_back(std::move(k.rec));
}

base::Result<std::vector<BindingRecord>> LoadHistory(const std::string& history_path) {
  auto data = ReadPairingFile(history_path);
  if (!data.ok()) {
    if (base::Is(data.err, base::ErrNotExist)) return std::vector<BindingRecord>{};
    return data.err;
  }
  auto parsed = base::ParseJson(data.value);
  if (!parsed.ok()) return parsed.err;
  std::vector<BindingRecord> decoded;
  // A top-level JSON null decodes to an empty list, while an object or a non-object element is an
  // error.
  if (base::Error err = base::FromJson(parsed.value, decoded)) return err;
  std::vector<BindingRecord> kept;
  kept.reserve(decoded.size());
  for (auto& rec : decoded) {
    std::string hash = NormalizeTokenHash(rec.token_hash);
    // A record without a valid hash is dropped on its own; the rest of the load still succeeds.
    if (hash.empty()) continue;
    rec.token_hash = std::move(hash);
    kept.push_back(std::move(rec));
  }
  SortHistory(kept);
  return kept;
}

base::Error RecordBinding(const std::string& history_path, const BindingRecord& record) {
  const std::string hash = NormalizeTokenHash(record.token_hash);
  // The hash is checked before locking or touching the disk, so a refused call creates no file or
  // directory; empty and malformed hashes get this same message.
  if (hash.empty()) return base::Error::New("token hash 不能为空");

  // The lock covers load, merge and write together, and is released only after WriteFileAtomic
  // returns.
  std::lock_guard<std::mutex> guard(WriteMutex());
  auto loaded = LoadHistory(history_path);
  if (!loaded.ok()) return loaded.err;
  std::vector<BindingRecord>& records = loaded.value;

  const std::string device_name = base::TrimSpace(record.device_name);
  const std::string paired_at = base::TrimSpace(record.paired_at);
  const std::string source = base::TrimSpace(record.source);
  // After the load's sort, this finds the newest record for the hash when the history holds it
  // more than once.
  auto it = std::find_if(records.begin(), records.end(),
                         [&hash](const BindingRecord& r) { return r.token_hash == hash; });
  if (it != records.end()) {
    // Blank fields in the new record never erase stored ones.
    if (!device_name.empty()) it->device_name = device_name;
    if (!paired_at.empty()) it->paired_at = paired_at;
    if (!source.empty()) it->source = source;
  } else {
    records.push_back(BindingRecord{hash, device_name, paired_at, source});
  }
  SortHistory(records);

  const base::Json list = base::ToJson(records);
  base::JsonEncodeOptions enc;
  enc.indent = 2;
  enc.escape_html = true;
  enc.trailing_newline = true;
  return base::WriteFileAtomic(history_path, base::EncodeJson(list, enc), PrivateFileOptions());
}

base::Result<std::vector<std::string>> LoadAllowlist(const std::string& allowlist_path) {
  auto data = ReadPairingFile(allowlist_path);
  if (!data.ok()) {
    if (base::Is(data.err, base::ErrNotExist)) return std::vector<std::string>{};
    return data.err;
  }
  std::set<std::string> hashes;
  for (const auto& line : base::Split(data.value, "\n")) {
    std::string hash = NormalizeTokenHash(line);
    if (!hash.empty()) hashes.insert(std::move(hash));
  }
  return std::vector<std::string>(hashes.begin(), hashes.end());
}

base::Error AddAllowlistTokenHash(const std::string& allowlist_path, std::string_view token_hash) {
  const std::string hash = NormalizeTokenHash(token_hash);
  if (hash.empty()) return base::Error::New("token hash 非法");

  std::lock_guard<std::mutex> guard(WriteMutex());
  auto loaded = LoadAllowlist(allowlist_path);
  if (!loaded.ok()) return loaded.err;
  std::vector<std::string>& hashes = loaded.value;
  // hashes arrives sorted and unique from the set in LoadAllowlist, so lower_bound gives the
  // insert position and an existing hash is not added twice.
  auto pos = std::lower_bound(hashes.begin(), hashes.end(), hash);
  if (pos == hashes.end() || *pos != hash) hashes.insert(pos, hash);

  std::string content = base::Join(hashes, "\n");
  if (!hashes.empty()) content += "\n";
  // The file is rewritten even when the hash was already present, which also drops any invalid
  // lines or repeats left in it.
  return base::WriteFileAtomic(allowlist_path, content, PrivateFileOptions());
}

}  // namespace larkspindle::pairing
