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

constexpr size_t kMinTokenBytes = 32;
constexpr size_t kHashLength = 64;
constexpr std::string_view kRecordTypeName = "pairing.BindingRecord";
constexpr std::string_view kHistoryTypeName = "[]pairing.BindingRecord";

// Both records are small files rewritten as a whole; one lock keeps two
// writers of this process from losing each other's change.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

base::AtomicWriteOptions PrivateFileOptions() {
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.create_dir = true;
  opts.dir_mode = 0700;
  return opts;
}

base::Json RecordToJson(const BindingRecord& r) {
  base::Json out = base::Json::object();
  out["tokenHash"] = r.token_hash;
  if (!r.device_name.empty()) out["deviceName"] = r.device_name;
  if (!r.paired_at.empty()) out["pairedAt"] = r.paired_at;
  if (!r.source.empty()) out["source"] = r.source;
  return out;
}

base::Result<std::vector<BindingRecord>> DecodeHistory(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed.ok()) return parsed.err;
  const base::Json& value = parsed.value;
  std::vector<BindingRecord> records;
  if (value.is_null()) return records;
  if (!value.is_array()) {
    return base::Error::New("json: cannot unmarshal " + base::JsonKindName(value) + " into Go value of type " +
                            std::string(kHistoryTypeName));
  }
  records.reserve(value.size());
  for (const auto& item : value) {
    BindingRecord rec;
    base::JsonObjectReader r(item, std::string(kRecordTypeName));
    r.String("tokenHash", rec.token_hash);
    r.String("deviceName", rec.device_name);
    r.String("pairedAt", rec.paired_at);
    r.String("source", rec.source);
    if (r.err()) return r.err();
    records.push_back(std::move(rec));
  }
  return records;
}

std::optional<base::SystemTime> PairedTime(const BindingRecord& r) {
  if (r.paired_at.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(r.paired_at);
  if (!t.ok()) return std::nullopt;
  return t.value;
}

}  // namespace

std::string HashToken(std::string_view token) { return base::Sha256Hex(base::TrimSpace(token)); }

bool IsUsableToken(std::string_view token) { return base::TrimSpaceView(token).size() >= kMinTokenBytes; }

std::string NormalizeTokenHash(std::string_view hash) {
  std::string out = base::ToLowerAscii(base::TrimSpace(hash));
  if (out.size() != kHashLength) return {};
  for (char c : out) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return {};
  }
  return out;
}

std::string HistoryPath(std::string_view configPath) {
  return base::JoinPath({base::DirName(configPath), kHistoryFileName});
}

std::string ResolveRelativeToConfig(std::string_view configPath, std::string_view value) {
  std::string trimmed = base::TrimSpace(value);
  if (trimmed.empty() || trimmed.front() == '/') return trimmed;
  return base::JoinPath({base::DirName(configPath), trimmed});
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
    if (a.at != b.at) {
      if (!a.at) return false;  // no time: after every record with one
      if (!b.at) return true;
      return *a.at > *b.at;
    }
    return a.rec.token_hash < b.rec.token_hash;
  });
  records.clear();
  for (auto& k : keyed) records.push_back(std::move(k.rec));
}

base::Result<std::vector<BindingRecord>> LoadHistory(const std::string& historyPath) {
  auto data = base::ReadFile(historyPath);
  if (!data.ok()) {
    if (base::Is(data.err, base::ErrNotExist)) return std::vector<BindingRecord>{};
    return data.err;
  }
  auto decoded = DecodeHistory(data.value);
  if (!decoded.ok()) return decoded.err;
  std::vector<BindingRecord> kept;
  kept.reserve(decoded.value.size());
  for (auto& rec : decoded.value) {
    std::string hash = NormalizeTokenHash(rec.token_hash);
    if (hash.empty()) continue;
    rec.token_hash = std::move(hash);
    kept.push_back(std::move(rec));
  }
  SortHistory(kept);
  return kept;
}

base::Error RecordBinding(const std::string& historyPath, const BindingRecord& record) {
  const std::string hash = NormalizeTokenHash(record.token_hash);
  if (hash.empty()) return base::Error::New("token hash 不能为空");

  std::lock_guard<std::mutex> guard(WriteMutex());
  auto loaded = LoadHistory(historyPath);
  if (!loaded.ok()) return loaded.err;
  std::vector<BindingRecord>& records = loaded.value;

  const std::string deviceName = base::TrimSpace(record.device_name);
  const std::string pairedAt = base::TrimSpace(record.paired_at);
  const std::string source = base::TrimSpace(record.source);
  auto it = std::find_if(records.begin(), records.end(),
                         [&hash](const BindingRecord& r) { return r.token_hash == hash; });
  if (it != records.end()) {
    if (!deviceName.empty()) it->device_name = deviceName;
    if (!pairedAt.empty()) it->paired_at = pairedAt;
    if (!source.empty()) it->source = source;
  } else {
    records.push_back(BindingRecord{hash, deviceName, pairedAt, source});
  }
  SortHistory(records);

  base::Json list = base::Json::array();
  for (const auto& r : records) list.push_back(RecordToJson(r));
  base::JsonEncodeOptions enc;
  enc.indent = 2;
  enc.escape_html = true;
  enc.trailing_newline = true;
  return base::WriteFileAtomic(historyPath, base::EncodeJson(list, enc), PrivateFileOptions());
}

base::Result<std::vector<std::string>> LoadAllowlist(const std::string& allowlistPath) {
  auto data = base::ReadFile(allowlistPath);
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

base::Error AddAllowlistTokenHash(const std::string& allowlistPath, std::string_view tokenHash) {
  const std::string hash = NormalizeTokenHash(tokenHash);
  if (hash.empty()) return base::Error::New("token hash 非法");

  std::lock_guard<std::mutex> guard(WriteMutex());
  auto loaded = LoadAllowlist(allowlistPath);
  if (!loaded.ok()) return loaded.err;
  std::vector<std::string>& hashes = loaded.value;
  auto pos = std::lower_bound(hashes.begin(), hashes.end(), hash);
  if (pos == hashes.end() || *pos != hash) hashes.insert(pos, hash);

  std::string content = base::Join(hashes, "\n");
  if (!hashes.empty()) content += "\n";
  return base::WriteFileAtomic(allowlistPath, content, PrivateFileOptions());
}

}  // namespace larkspindle::pairing
