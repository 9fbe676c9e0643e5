/*
 * Pulls the package name and version out of a compiled AndroidManifest.xml, given as raw bytes or
 * as the entry of an APK zip. A Reader gives bounds-checked little-endian reads over the bytes.
 * ParseBinaryManifest walks the document's chunks in order: it keeps the first string pool as a
 * StringPool that decodes strings only when asked, keeps the latest resource map, and stops at the
 * first start element, which must be <manifest>. Attributes are matched by resource id when the
 * map gives one, else by name. A StringPool holds a pointer to its Reader, so the Reader must
 * outlive it.
 */
#include "desktop-app/internal/installer/apk_manifest.h"

#include <optional>
#include <vector>

#include "desktop-app/internal/runtime/archive.h"

namespace larkspindle::installer {

namespace {

// Chunk types of Android's binary XML.
constexpr uint16_t kXmlType = 0x0003;
constexpr uint16_t kStringPoolType = 0x0001;
constexpr uint16_t kResourceMapType = 0x0180;
constexpr uint16_t kStartElementType = 0x0102;
// This bit of the pool's flags word, read at offset 16 of the chunk, marks UTF-8 strings; when it
// is clear, strings are UTF-16.
constexpr uint32_t kUtf8Flag = 1u << 8;
// Typed values.
constexpr uint8_t kTypeString = 0x03;
constexpr uint8_t kTypeIntDec = 0x10;
constexpr uint8_t kTypeIntHex = 0x11;
// A raw string index equal to this means the attribute has no raw string, and text() then gives an
// empty string.
constexpr uint32_t kNoIndex = 0xFFFFFFFFu;
// The framework's resource ids of the two version attributes.
constexpr uint32_t kVersionCodeId = 0x0101021b;
constexpr uint32_t kVersionNameId = 0x0101021c;
// Sizes of the fixed parts: a chunk header, an element's attribute
// extension, one attribute.
constexpr size_t kChunkHeader = 8;
constexpr size_t kAttrExt = 20;
constexpr size_t kAttrSize = 20;

// Every parse error goes through here, so all messages share one prefix, which the tests look for.
base::Error Broken(const std::string& what) {
  return base::Error::New("AndroidManifest.xml 无法解析：" + what);
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // Checks at <= size first and then compares n with size - at, so a huge at or n cannot overflow
  // a sum. With size 10, at 8 and n 4, 4 > 2 gives false.
  bool Has(size_t at, size_t n) const { return at <= data_.size() && n <= data_.size() - at; }
  uint8_t U8(size_t at) const { return static_cast<uint8_t>(data_[at]); }
  // Little-endian: bytes 0x34 0x12 read as 0x1234. U8 does no bounds check, so callers check Has
  // first.
  uint16_t U16(size_t at) const { return static_cast<uint16_t>(U8(at) | (U8(at + 1) << 8)); }
  uint32_t U32(size_t at) const {
    return static_cast<uint32_t>(U16(at)) | (static_cast<uint32_t>(U16(at + 2)) << 16);
  }
  size_t size() const { return data_.size(); }
  std::string_view Slice(size_t at, size_t n) const { return data_.substr(at, n); }

 private:
  std::string_view data_;
};

// Picks 1 to 4 bytes by the code point's range. U+00E9 is below 0x800, so it gives 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The string pool of the document: strings are decoded when asked for.
class StringPool {
 public:
  // The chunk at [at, at + size) of r.
  static base::Result<StringPool> Read(const Reader& r, size_t at, size_t header, size_t size) {
    // The last field read below ends at byte 24 of the chunk, so a header of at least 28 bytes
    // covers every read. The caller has already kept the whole chunk inside the document.
    if (header < 28) return Broken("字符串表头过短");
    StringPool p;
    p.r_ = &r;
    p.count_ = r.U32(at + 8);
    p.utf8_ = (r.U32(at + 16) & kUtf8Flag) != 0;
    const uint32_t strings_start = r.U32(at + 20);
    // The offset table holds count_ 4-byte entries and must fit after the header. With size 100
    // and header 28, at most 18 strings are allowed.
    if (p.count_ > (size - header) / 4) return Broken("字符串表的条目数超出其大小");
    p.offsets_ = at + header;
    // strings_start is relative to the chunk and may not pass its end. Get then refuses any string
    // offset that lands at or past end_.
    if (strings_start > size) return Broken("字符串表的起点超出其大小");
    p.strings_ = at + strings_start;
    p.end_ = at + size;
    return p;
  }

  // Reads the index-th offset, relative to strings_, and decodes the string there. An index past
  // count_ or an offset outside [strings_, end_) gives nullopt, which callers turn into empty
  // text.
  std::optional<std::string> Get(uint32_t index) const {
    if (index >= count_) return std::nullopt;
    const size_t at = strings_ + r_->U32(offsets_ + 4 * static_cast<size_t>(index));
    if (at < strings_ || at >= end_) return std::nullopt;
    return utf8_ ? Utf8At(at) : Utf16At(at);
  }

 private:
  // A length of one or two bytes (UTF-8 pools) or units (UTF-16 pools).
  std::optional<size_t> Utf8Length(size_t& at) const {
    if (!r_->Has(at, 1) || at >= end_) return std::nullopt;
    size_t n = r_->U8(at++);
    // When the high bit is set, the length takes two bytes: 0x81 0x20 gives (0x01 << 8) | 0x20 =
    // 288.
    if (n & 0x80) {
      if (!r_->Has(at, 1) || at >= end_) return std::nullopt;
      n = ((n & 0x7F) << 8) | r_->U8(at++);
    }
    return n;
  }

  std::optional<std::string> Utf8At(size_t at) const {
    if (!Utf8Length(at)) return std::nullopt;  // the length in UTF-16 units, not needed
    // Each UTF-8 string carries two lengths, the first in UTF-16 units and the second in bytes.
    // Only the byte count bounds the copy, which must end within the pool chunk.
    auto bytes = Utf8Length(at);
    if (!bytes || !r_->Has(at, *bytes) || at + *bytes > end_) return std::nullopt;
    return std::string(r_->Slice(at, *bytes));
  }

  std::optional<std::string> Utf16At(size_t at) const {
    if (!r_->Has(at, 2) || at + 2 > end_) return std::nullopt;
    size_t units = r_->U16(at);
    at += 2;
    // When the top bit is set, the length spans two units and 31 bits: 0x8001 0x0000 gives 65536
    // units.
    if (units & 0x8000) {
      if (!r_->Has(at, 2) || at + 2 > end_) return std::nullopt;
      units = ((units & 0x7FFF) << 16) | r_->U16(at);
      at += 2;
    }
    // This is checked before decoding, so every two-byte read in the loop stays inside the chunk.
    if (units > (end_ - at) / 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < units; ++i) {
      uint32_t cp = r_->U16(at + 2 * i);
      // A high surrogate followed by a low one joins into one code point: 0xD83D 0xDE00 gives
      // 0x1F600.
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units) {
        const uint32_t low = r_->U16(at + 2 * (i + 1));
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
      AppendUtf8(out, cp);
    }
    return out;
  }

  // Borrowed, not owned: the pool is only valid while the Reader it was read from lives.
  const Reader* r_ = nullptr;
  uint32_t count_ = 0;
  bool utf8_ = false;
  size_t offsets_ = 0;
  size_t strings_ = 0;
  // One past the pool chunk's last byte; every string read must stay below it.
  size_t end_ = 0;
};

}  // namespace

base::Result<APKManifest> ParseBinaryManifest(std::string_view data) {
  const Reader r(data);
  if (!r.Has(0, kChunkHeader) || r.U16(0) != kXmlType) return Broken("不是编译后的 XML");
  const size_t doc_header = r.U16(2);
  // A declared size larger than the data is cut down to the data. A truncated file then fails on
  // the chunk checks below instead of being read past its end.
  const size_t doc_end = std::min<size_t>(r.U32(4), r.size());
  if (doc_header < kChunkHeader || doc_header > doc_end) return Broken("文件头损坏");

  std::optional<StringPool> pool;
  std::vector<uint32_t> resource_ids;
  // Chunks follow one another, and each chunk's size moves at to the next one. The loop ends at
  // the document's end or returns at the first start element.
  for (size_t at = doc_header; at < doc_end;) {
    if (!r.Has(at, kChunkHeader) || at + kChunkHeader > doc_end) return Broken("数据块被截断");
    const uint16_t type = r.U16(at);
    const size_t header = r.U16(at + 2);
    const size_t size = r.U32(at + 4);
    // size >= header keeps the header's bytes inside the chunk, and size <= doc_end - at keeps the
    // chunk inside the document. Since header >= 8, size is never 0, so at always advances.
    if (header < kChunkHeader || size < header || size > doc_end - at) return Broken("数据块大小不合法");

    // Only the first pool is kept; any later pool chunk is skipped like an unknown chunk.
    if (type == kStringPoolType && !pool) {
      auto read = StringPool::Read(r, at, header, size);
      if (!read.ok()) return read.err;
      pool = read.value;
    } else if (type == kResourceMapType) {
      // A later resource map replaces an earlier one. Entry i holds the resource id of pool string
      // i, and a trailing partial entry is dropped.
      resource_ids.clear();
      for (size_t i = at + header; i + 4 <= at + size; i += 4) resource_ids.push_back(r.U32(i));
    } else if (type == kStartElementType) {
      if (!pool) return Broken("元素出现在字符串表之前");
      // The 20-byte attribute extension, which holds the element's name and attribute layout, must
      // fit in the chunk.
      if (header + kAttrExt > size) return Broken("元素数据块过短");
      const size_t ext = at + header;
      // Only the first start element is examined: whatever it holds, the function returns from
      // inside this branch.
      if (pool->Get(r.U32(ext + 4)).value_or("") != "manifest") return Broken("第一个元素不是 <manifest>");
      const size_t attr_start = r.U16(ext + 8);
      const size_t attr_size = r.U16(ext + 10);
      const size_t attr_count = r.U16(ext + 12);
      if (attr_size < kAttrSize) return Broken("属性大小不合法");
      // attr_start is relative to the extension, and the check keeps every attribute inside the
      // chunk. With 100 bytes after the header, start 20 and size 20, at most 4 attributes fit.
      // attr_size >= 20 keeps each attribute's fields inside it.
      if (attr_start > size - header || attr_count > (size - header - attr_start) / attr_size) {
        return Broken("属性超出元素数据块");
      }
      APKManifest m;
      for (size_t i = 0; i < attr_count; ++i) {
        const size_t a = ext + attr_start + i * attr_size;
        const uint32_t name_index = r.U32(a + 4);
        const uint32_t raw = r.U32(a + 8);
        const uint8_t value_type = r.U8(a + 15);
        const uint32_t value = r.U32(a + 16);
        // A name counts only when the map gives no id for that attribute. So an attribute whose
        // name was changed is still found by its id, and a name cannot override a known id.
        const uint32_t id = name_index < resource_ids.size() ? resource_ids[name_index] : 0;
        const std::string name = pool->Get(name_index).value_or("");
        // A string-typed value is read by its pool index. Any other type falls back to the raw
        // string, and to an empty string when there is none.
        auto text = [&]() -> std::string {
          if (value_type == kTypeString) return pool->Get(value).value_or("");
          return raw != kNoIndex ? pool->Get(raw).value_or("") : std::string();
        };
        if (id == kVersionCodeId || (id == 0 && name == "versionCode")) {
          if (value_type == kTypeIntDec || value_type == kTypeIntHex) {
            m.version_code = value;
          } else {
            const std::string digits = text();
            int64_t code = 0;
            // A version code given as text counts only if it is 1 to 10 ASCII digits, which always
            // fit int64_t. "42" gives 42, while "4x" or "" gives 0.
            bool ok = !digits.empty() && digits.size() <= 10;
            for (char c : digits) ok = ok && c >= '0' && c <= '9';
            for (char c : ok ? digits : std::string()) code = code * 10 + (c - '0');
            m.version_code = ok ? code : 0;
          }
        } else if (id == kVersionNameId || (id == 0 && name == "versionName")) {
          m.version_name = text();
        } else if (id == 0 && name == "package") {
          m.package_name = text();
        }
      }
      // A manifest without a package is refused even when both versions were read.
      if (m.package_name.empty()) return Broken("<manifest> 没有 package");
      return m;
    }
    at += size;
  }
  // Reached when the chunks run out without any start element.
  return Broken("没有 <manifest> 元素");
}

base::Result<APKManifest> ReadAPKManifest(const std::string& path) {
  // kMaxManifestBytes is passed to bound the read. A missing entry or a file that is not a zip
  // becomes an error naming the manifest, before any parsing.
  auto entry = runtime::ReadZipEntry(path, "AndroidManifest.xml", kMaxManifestBytes);
  if (!entry.ok()) return base::Error::New("无法读取 APK 中的 AndroidManifest.xml：" + entry.err.message());
  return ParseBinaryManifest(entry.value);
}

}  // namespace larkspindle::installer
