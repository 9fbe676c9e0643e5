/*
 * Builds compiled Android manifests in memory and packs them into zip files for the installer
 * tests. Build lays out a string pool, an optional resource-id map and one element chunk for Doc's
 * element, and nests them in an outer chunk. Every number goes through Put16 and Put32, so all
 * bytes come out little-endian. WriteZip stores named entries through libarchive and fails the
 * calling test through gtest assertions, and WriteWatchAPK joins the two.
 */
#pragma once

// Watch packages for tests: a compiled AndroidManifest.xml written as the
// Android build tools write one, inside a zip.

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace larkspindle::installer::testapk {

// One attribute of the element Build writes: a nonzero resource_id puts its name into the id map,
// and type decides whether text or data is stored.
struct Attr {
  std::string name;
  uint32_t resource_id = 0;  // 0: found by name only
  uint8_t type = 0x03;       // 0x03 string, 0x10 decimal, 0x11 hex, 0x01 reference
  std::string text;          // for a string
  uint32_t data = 0;         // for the other types
};

struct Doc {
  // utf8 picks the string pool's encoding; resource_map false drops the id map chunk even when
  // attributes carry ids.
  bool utf8 = false;
  bool resource_map = true;
  std::string element = "manifest";
  std::vector<Attr> attrs;
};

// Low byte first: Put16(s, 0x1234) appends 0x34 then 0x12, and Put32 writes its low half first.
inline void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// Header size is 8 plus header_rest and total size adds the body, e.g. a 20-byte header_rest and
// 100-byte body give 28 and 128.
inline std::string Chunk(uint16_t type, const std::string& header_rest, const std::string& body) {
  std::string out;
  Put16(out, type);
  Put16(out, static_cast<uint16_t>(8 + header_rest.size()));
  Put32(out, static_cast<uint32_t>(8 + header_rest.size() + body.size()));
  return out + header_rest + body;
}

// Strings in UTF-16 or UTF-8 (ASCII and two-byte characters are enough here).
inline std::string StringPoolChunk(const std::vector<std::string>& strings, bool utf8) {
  std::string data;
  std::string offsets;
  for (const std::string& s : strings) {
    Put32(offsets, static_cast<uint32_t>(data.size()));
    if (utf8) {
      data += static_cast<char>(s.size());  // units: fine for the ASCII used with UTF-8 pools
      data += static_cast<char>(s.size());
      data += s;
      data += '\0';
    } else {
      std::u16string units;
      for (size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        if (c < 0x80) {
          units += static_cast<char16_t>(c);
          i += 1;
        } else {  // three-byte UTF-8 (CJK)
          // Folds a three-byte sequence into one UTF-16 unit: E4 B8 AD gives (0x4 << 12) | (0x38
          // << 6) | 0x2D = 0x4E2D.
          units += static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
          i += 3;
        }
      }
      Put16(data, static_cast<uint16_t>(units.size()));
      for (char16_t u : units) Put16(data, u);
      Put16(data, 0);
    }
  }
  while (data.size() % 4) data += '\0';
  std::string header;
  Put32(header, static_cast<uint32_t>(strings.size()));
  Put32(header, 0);                      // styles
  Put32(header, utf8 ? (1u << 8) : 0);   // flags
  // Strings start after the 28-byte header (8 chunk bytes plus these five fields) and the offset
  // table: three strings give 28 + 12 = 40.
  Put32(header, static_cast<uint32_t>(28 + offsets.size()));  // strings start
  Put32(header, 0);                      // styles start
  return Chunk(0x0001, header, offsets + data);
}

inline std::string Build(const Doc& doc) {
  // Attribute names with resource ids come first, as the map covers them.
  std::vector<std::string> strings;
  std::vector<uint32_t> ids;
  // Returns a string's pool index, adding it on first use, so a name or value used twice shares
  // one entry.
  auto index = [&](const std::string& s) {
    for (size_t i = 0; i < strings.size(); ++i) {
      if (strings[i] == s) return static_cast<uint32_t>(i);
    }
    strings.push_back(s);
    return static_cast<uint32_t>(strings.size() - 1);
  };
  // Id-bearing names are interned first so pool index i lines up with ids[i] in the map; for
  // WriteWatchAPK versionCode and versionName get 0 and 1, and the element name 2.
  for (const Attr& a : doc.attrs) {
    if (a.resource_id) {
      index(a.name);
      ids.push_back(a.resource_id);
    }
  }
  const uint32_t element = index(doc.element);
  std::string attrs;
  for (const Attr& a : doc.attrs) {
    Put32(attrs, 0xFFFFFFFF);  // namespace
    Put32(attrs, index(a.name));
    // A string attribute stores its pool index as both raw value and data; other types have no raw
    // value (0xFFFFFFFF) and store data directly.
    const bool text = a.type == 0x03;
    Put32(attrs, text ? index(a.text) : 0xFFFFFFFF);
    // Each record is 20 bytes (three 4-byte fields, value size 8, a zero byte, the type byte,
    // 4-byte data), matching the attribute size written in ext.
    Put16(attrs, 8);
    attrs += '\0';
    attrs += static_cast<char>(a.type);
    Put32(attrs, text ? index(a.text) : a.data);
  }
  std::string node_header;
  Put32(node_header, 1);           // line
  Put32(node_header, 0xFFFFFFFF);  // comment
  // The element extension is itself 20 bytes, which is why attributes start at 20; the namespace
  // is left empty and the last three fields are zero.
  std::string ext;
  Put32(ext, 0xFFFFFFFF);
  Put32(ext, element);
  Put16(ext, 20);  // attributes start
  Put16(ext, 20);  // attribute size
  Put16(ext, static_cast<uint16_t>(doc.attrs.size()));
  Put16(ext, 0);
  Put16(ext, 0);
  Put16(ext, 0);
  std::string body = StringPoolChunk(strings, doc.utf8);
  if (doc.resource_map) {
    std::string map;
    for (uint32_t id : ids) Put32(map, id);
    body += Chunk(0x0180, "", map);
  }
  body += Chunk(0x0102, node_header, ext + attrs);
  return Chunk(0x0003, "", body);
}

inline void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  struct archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    // ARCHIVE_WARN is accepted as well as ARCHIVE_OK; any failed assertion returns from WriteZip
    // early and fails the test.
    ASSERT_GE(archive_write_header(a, e), ARCHIVE_WARN);
    ASSERT_EQ(archive_write_data(a, content.data(), content.size()), static_cast<la_ssize_t>(content.size()));
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// An APK of the watch app (or of another package) at path.
inline void WriteWatchAPK(const std::string& path, const std::string& package, const std::string& version,
                          uint32_t code) {
  // versionCode and versionName carry resource ids and go into the map, while package has none and
  // is stored by name only.
  WriteZip(path, {{"AndroidManifest.xml", Build({.attrs = {{"versionCode", 0x0101021b, 0x10, "", code},
                                                           {"versionName", 0x0101021c, 0x03, version},
                                                           {"package", 0, 0x03, package}}})},
                  {"classes.dex", "dex\n035"}});
}

}  // namespace larkspindle::installer::testapk
