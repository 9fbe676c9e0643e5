#include "desktop-app/internal/runtime/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "testing/file_checks.h"
#include "testing/temp_dir.h"

namespace larkspindle::runtime {
namespace {

namespace fs = std::filesystem;

TEST(ArchiveStripPrefix, Table) {
  const struct {
    const char* bin;
    const char* want;
  } cases[] = {
      {"platform-tools/adb", "platform-tools"},
      {"./bin/tool", "bin"},
      {"  a/b/c  ", "a"},
      {"a//b", "a"},
      {"cloudflared", ""},
      {"", ""},
      {".", ""},
      {"/abs/tool", ""},  // begins with "/": the text before it is empty
      {"a/../b", ""},     // cleans to "b"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchiveStripPrefix(c.bin), c.want) << c.bin;
  }
}

TEST(StripArchiveRoot, Table) {
  const struct {
    const char* path;
    const char* prefix;
    const char* want;
  } cases[] = {
      {"platform-tools/adb", "platform-tools", "adb"},
      {" platform-tools//lib/x.so ", "platform-tools", "lib/x.so"},
      {"other/adb", "platform-tools", "other/adb"},
      {"platform-tools-extra/x", "platform-tools", "platform-tools-extra/x"},
      {"./cloudflared", "", "cloudflared"},
      {"a/./b/", "", "a/b"},
      {"", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripArchiveRoot(c.path, c.prefix), c.want) << c.path << " / " << c.prefix;
  }
}

TEST(ArchiveEntryPath, Table) {
  const struct {
    const char* name;
    const char* prefix;
    bool skip;
    const char* rel;
  } cases[] = {
      // Names that leave the destination.
      {"../../x", "", true, ""},
      {"../x", "", true, ""},
      {"/abs/x", "", true, ""},
      {"a/../../x", "", true, ""},
      {"..", "", true, ""},
      {"/", "", true, ""},
      {".", "", true, ""},
      {"", "", true, ""},
      {"./", "", true, ""},
      // Names that clean to something inside.
      {"a/../b", "", false, "b"},
      {"./a", "", false, "a"},
      {"a//b/", "", false, "a/b"},
      {" a/b ", "", false, "a/b"},
      {"..a/b", "", false, "..a/b"},
      // With a top directory to drop.
      {"platform-tools", "platform-tools", true, ""},
      {"platform-tools/", "platform-tools", true, ""},
      {"platform-tools/adb", "platform-tools", false, "adb"},
      {"platform-tools/lib64/libc++.so", "platform-tools", false, "lib64/libc++.so"},
      {"platform-tools-extra/x", "platform-tools", true, ""},
      {"other/x", "platform-tools", true, ""},
      {"../platform-tools/adb", "platform-tools", true, ""},
      {"/platform-tools/adb", "platform-tools", true, ""},
      {"platform-tools/../platform-tools/adb", "platform-tools", false, "adb"},
      {"platform-tools/../x", "platform-tools", true, ""},
  };
  for (const auto& c : cases) {
    const ArchiveEntryPath got = FilterArchiveEntry(c.name, c.prefix);
    EXPECT_EQ(got.skip, c.skip) << "'" << c.name << "' prefix '" << c.prefix << "'";
    EXPECT_EQ(got.rel, c.rel) << "'" << c.name << "' prefix '" << c.prefix << "'";
  }
}

// ---- fixtures written with libarchive's writer ---------------------------

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content;
  std::string symlink;   // for AE_IFLNK
  std::string hardlink;  // a hard link to an earlier entry
};

// kZipStored: a zip whose entries are stored uncompressed.
enum class Format { kZip, kZipStored, kTgz, kTarPlain };

void WriteArchive(const std::string& path, Format format, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  const bool zip = format == Format::kZip || format == Format::kZipStored;
  if (zip) {
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    // Names beyond ASCII are stored as UTF-8 and flagged so, as most zip
    // writers store them.
    ASSERT_EQ(archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8"), ARCHIVE_OK);
    if (format == Format::kZipStored) {
      ASSERT_EQ(archive_write_set_format_option(a, "zip", "compression", "store"), ARCHIVE_OK);
    }
  } else {
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    if (format == Format::kTgz) {
      ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
    }
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    if (zip) {
      archive_entry_set_pathname_utf8(ae, e.name.c_str());
    } else {
      archive_entry_set_pathname(ae, e.name.c_str());
    }
    archive_entry_set_mtime(ae, 1700000000, 0);
    if (!e.hardlink.empty()) {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_perm(ae, e.perm);
      archive_entry_set_hardlink(ae, e.hardlink.c_str());
      archive_entry_set_size(ae, 0);
    } else {
      archive_entry_set_filetype(ae, e.type);
      archive_entry_set_perm(ae, e.perm);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.symlink.c_str());
      archive_entry_set_size(ae, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    }
    ASSERT_GE(archive_write_header(a, ae), ARCHIVE_WARN) << e.name << ": " << archive_error_string(a);
    if (e.hardlink.empty() && e.type == AE_IFREG && !e.content.empty()) {
      ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()),
                static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(ae);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

// What a tree holds: per relative path "d 755" or "f 644 <content>"; a
// symbolic link shows as "l" and is never expected.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& it : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(it.path(), root).string();
    struct stat st{};
    if (::lstat(it.path().c_str(), &st) != 0) continue;
    std::ostringstream desc;
    const unsigned perm = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      desc << "l";
    } else if (S_ISDIR(st.st_mode)) {
      desc << "d " << std::oct << perm;
    } else {
      std::ifstream in(it.path(), std::ios::binary);
      std::stringstream body;
      body << in.rdbuf();
      desc << "f " << std::oct << perm << " " << body.str();
    }
    out[rel] = desc.str();
  }
  return out;
}

// Runs the test body with umask 022 and puts the old one back.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }

  // A sandbox: the destination lies two levels down, so "../x" from the
  // destination (and from its parent) would still land inside the sandbox
  // where the test can see it.
  std::string Dest() const { return tmp_.Join("sandbox/inner/dest"); }
  std::map<std::string, std::string> OutsideDest() const {
    auto all = Snapshot(tmp_.Join("sandbox"));
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : all) {
      if (k != "inner" && k != "inner/dest" && k.rfind("inner/dest/", 0) != 0) out[k] = v;
    }
    return out;
  }

  testing::TempDir tmp_;
  mode_t old_mask_ = 0;
};

std::vector<Entry> HostileEntries() {
  return {
      {"top/", AE_IFDIR, 0755},
      {"top/bin/tool", AE_IFREG, 0700, "#!/bin/sh\n"},
      {"top/data/secret", AE_IFREG, 0600, "secret"},
      {"top/nested/a/b/c.txt", AE_IFREG, 0644, "deep"},
      {"top/link", AE_IFLNK, 0777, "", "../../../escaped"},
      {"top/hard", AE_IFREG, 0644, "", "", "top/data/secret"},
      {"../x", AE_IFREG, 0644, "evil"},
      {"/abs/x", AE_IFREG, 0644, "evil"},
      {"top/../../y", AE_IFREG, 0644, "evil"},
      {"./top/dot", AE_IFREG, 0644, "dot"},
      {"other/x", AE_IFREG, 0755, "other"},
  };
}

TEST_F(ArchiveTest, ZipUnpacksOnlySafeEntriesWithTheirModes) {
  const std::string zip = tmp_.Join("fixture.zip");
  WriteArchive(zip, Format::kZip, HostileEntries());

  ASSERT_FALSE(ExtractZip(zip, Dest(), ""));
  // The zip unpacker turns a link into a regular file holding the link's
  // target text (0755: a link's 0777 has execute bits); 0600 keeps the
  // creation mode (0666 under umask 022), 0700 becomes 0755.
  std::map<std::string, std::string> want = {
      {"top", "d 755"},
      {"top/bin", "d 755"},
      {"top/bin/tool", "f 755 #!/bin/sh\n"},
      {"top/data", "d 755"},
      {"top/data/secret", "f 644 secret"},
      {"top/nested", "d 755"},
      {"top/nested/a", "d 755"},
      {"top/nested/a/b", "d 755"},
      {"top/nested/a/b/c.txt", "f 644 deep"},
      {"top/link", "f 755 ../../../escaped"},
      // Zip has no hard links: the writer stores one as an empty file.
      {"top/hard", "f 644 "},
      {"top/dot", "f 644 dot"},
      {"other", "d 755"},
      {"other/x", "f 755 other"},
  };
  EXPECT_EQ(Snapshot(Dest()), want);
  EXPECT_TRUE(OutsideDest().empty()) << OutsideDest().begin()->first;
  EXPECT_FALSE(fs::exists("/abs/x"));
}

TEST_F(ArchiveTest, ZipWithStripPrefixDropsTopDirectory) {
  const std::string zip = tmp_.Join("fixture.zip");
  WriteArchive(zip, Format::kZip, HostileEntries());

  ASSERT_FALSE(ExtractZip(zip, Dest(), "top"));
  const auto got = Snapshot(Dest());
  std::map<std::string, std::string> want = {
      {"bin", "d 755"},
      {"bin/tool", "f 755 #!/bin/sh\n"},
      {"data", "d 755"},
      {"data/secret", "f 644 secret"},
      {"nested", "d 755"},
      {"nested/a", "d 755"},
      {"nested/a/b", "d 755"},
      {"nested/a/b/c.txt", "f 644 deep"},
      {"link", "f 755 ../../../escaped"},
      {"hard", "f 644 "},
      {"dot", "f 644 dot"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(OutsideDest().empty());
}

TEST_F(ArchiveTest, TgzUnpacksRegularFilesAndDirectoriesOnly) {
  const std::string tgz = tmp_.Join("fixture.tar.gz");
  WriteArchive(tgz, Format::kTgz, HostileEntries());

  ASSERT_FALSE(ExtractTGZ(tgz, Dest(), ""));
  // Links of both kinds are passed over; 0600 ends as 0644.
  std::map<std::string, std::string> want = {
      {"top", "d 755"},
      {"top/bin", "d 755"},
      {"top/bin/tool", "f 755 #!/bin/sh\n"},
      {"top/data", "d 755"},
      {"top/data/secret", "f 644 secret"},
      {"top/nested", "d 755"},
      {"top/nested/a", "d 755"},
      {"top/nested/a/b", "d 755"},
      {"top/nested/a/b/c.txt", "f 644 deep"},
      {"top/dot", "f 644 dot"},
      {"other", "d 755"},
      {"other/x", "f 755 other"},
  };
  EXPECT_EQ(Snapshot(Dest()), want);
  EXPECT_TRUE(OutsideDest().empty()) << OutsideDest().begin()->first;
  EXPECT_FALSE(fs::exists("/abs/x"));
}

TEST_F(ArchiveTest, TgzWithStripPrefix) {
  const std::string tgz = tmp_.Join("fixture.tar.gz");
  WriteArchive(tgz, Format::kTgz, HostileEntries());

  ASSERT_FALSE(ExtractTGZ(tgz, Dest(), "top"));
  std::map<std::string, std::string> want = {
      {"bin", "d 755"},
      {"bin/tool", "f 755 #!/bin/sh\n"},
      {"data", "d 755"},
      {"data/secret", "f 644 secret"},
      {"nested", "d 755"},
      {"nested/a", "d 755"},
      {"nested/a/b", "d 755"},
      {"nested/a/b/c.txt", "f 644 deep"},
      {"dot", "f 644 dot"},
  };
  EXPECT_EQ(Snapshot(Dest()), want);
}

TEST_F(ArchiveTest, TgzWhoseMainProgramIsALinkUnpacksNothingForIt) {
  const std::string tgz = tmp_.Join("cf.tar.gz");
  WriteArchive(tgz, Format::kTgz,
               {{"cloudflared/cloudflared", AE_IFLNK, 0777, "", "/usr/bin/true"},
                {"cloudflared/README", AE_IFREG, 0644, "hi"}});
  ASSERT_FALSE(ExtractTGZ(tgz, Dest(), "cloudflared"));
  EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, std::string>{{"README", "f 644 hi"}}));
}

// A file without an execute bit: the zip unpacker leaves it at the mode it
// was created with (0666 before the umask), the tar unpacker sets 0644. Under
// another umask than 022 the two differ.
TEST_F(ArchiveTest, ModesOfFilesWithoutAnExecuteBitFollowTheUnpacker) {
  const std::vector<Entry> entries = {{"private", AE_IFREG, 0600, "p"}, {"tool", AE_IFREG, 0700, "t"}};
  const std::string zip = tmp_.Join("modes.zip");
  const std::string tgz = tmp_.Join("modes.tgz");
  WriteArchive(zip, Format::kZip, entries);
  WriteArchive(tgz, Format::kTgz, entries);
  const struct {
    mode_t umask;
    const char* zip_private;
    const char* tgz_private;
  } cases[] = {
      {002, "f 664 p", "f 644 p"},
      {077, "f 600 p", "f 644 p"},
      {022, "f 644 p", "f 644 p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    ::umask(c.umask);
    const std::string zip_dest = tmp_.Join("zip-" + std::to_string(c.umask));
    const std::string tgz_dest = tmp_.Join("tgz-" + std::to_string(c.umask));
    ASSERT_FALSE(ExtractZip(zip, zip_dest, ""));
    ASSERT_FALSE(ExtractTGZ(tgz, tgz_dest, ""));
    const auto zip_got = Snapshot(zip_dest);
    const auto tgz_got = Snapshot(tgz_dest);
    EXPECT_EQ(zip_got.at("private"), c.zip_private);
    EXPECT_EQ(tgz_got.at("private"), c.tgz_private);
    EXPECT_EQ(zip_got.at("tool"), "f 755 t");
    EXPECT_EQ(tgz_got.at("tool"), "f 755 t");
  }
}

TEST_F(ArchiveTest, ExistingFilesAreReplacedAndDirectoriesReused) {
  const std::string tgz = tmp_.Join("fixture.tar.gz");
  WriteArchive(tgz, Format::kTgz, {{"a/f", AE_IFREG, 0644, "new"}});
  tmp_.WriteFile("sandbox/inner/dest/a/f", "old content that is longer", 0600);
  tmp_.WriteFile("sandbox/inner/dest/a/keep", "keep", 0644);
  ASSERT_FALSE(ExtractTGZ(tgz, Dest(), ""));
  const auto got = Snapshot(Dest());
  EXPECT_EQ(got.at("a/f"), "f 644 new");
  EXPECT_EQ(got.at("a/keep"), "f 644 keep");
}

// Links already present in the destination never carry a write outside it.
TEST_F(ArchiveTest, LinksAlreadyInTheDestinationAreNotFollowed) {
  const std::string outside = tmp_.Join("sandbox/outside");
  fs::create_directories(outside);
  tmp_.WriteFile("sandbox/victim", "victim", 0644);
  fs::create_directories(Dest());
  fs::create_directory_symlink(outside, Dest() + "/dirlink");
  fs::create_symlink(tmp_.Join("sandbox/victim"), Dest() + "/filelink");
  ASSERT_EQ(::link(tmp_.Join("sandbox/victim").c_str(), (Dest() + "/hardlinked").c_str()), 0);

  for (Format format : {Format::kZip, Format::kTgz}) {
    SCOPED_TRACE(format == Format::kZip ? "zip" : "tgz");
    const std::string path = tmp_.Join(format == Format::kZip ? "f.zip" : "f.tgz");
    // Through a linked directory: refused.
    WriteArchive(path, format, {{"dirlink/x", AE_IFREG, 0644, "evil"}});
    const base::Error err =
        format == Format::kZip ? ExtractZip(path, Dest(), "") : ExtractTGZ(path, Dest(), "");
    EXPECT_TRUE(err);
    EXPECT_TRUE(fs::is_empty(outside));

    // Onto a linked file or a hard-linked file: the name is replaced, the
    // file elsewhere stays as it was.
    WriteArchive(path, format,
                 {{"filelink", AE_IFREG, 0644, "evil"}, {"hardlinked", AE_IFREG, 0644, "evil"}});
    EXPECT_FALSE(format == Format::kZip ? ExtractZip(path, Dest(), "") : ExtractTGZ(path, Dest(), ""));
    std::ifstream in(tmp_.Join("sandbox/victim"));
    std::string victim((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(victim, "victim");
    EXPECT_FALSE(fs::is_symlink(Dest() + "/filelink"));
    const auto got = Snapshot(Dest());
    EXPECT_EQ(got.at("filelink"), "f 644 evil");
    EXPECT_EQ(got.at("hardlinked"), "f 644 evil");
    // Put the links back for the next format.
    fs::remove(Dest() + "/filelink");
    fs::remove(Dest() + "/hardlinked");
    fs::create_symlink(tmp_.Join("sandbox/victim"), Dest() + "/filelink");
    ASSERT_EQ(::link(tmp_.Join("sandbox/victim").c_str(), (Dest() + "/hardlinked").c_str()), 0);
  }
}

TEST_F(ArchiveTest, Failures) {
  // A missing archive: the open error as the file system gives it.
  base::Error err = ExtractZip(tmp_.Join("missing.zip"), Dest(), "");
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();
  err = ExtractTGZ(tmp_.Join("missing.tgz"), Dest(), "");
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();

  // A tar that is not gzip-compressed, and garbage, are refused.
  const std::string plain = tmp_.Join("plain.tar");
  WriteArchive(plain, Format::kTarPlain, {{"a", AE_IFREG, 0644, "x"}});
  EXPECT_TRUE(ExtractTGZ(plain, Dest(), ""));
  const std::string junk = tmp_.WriteFile("junk.zip", "this is not an archive");
  for (const base::Error& e : {ExtractZip(junk, Dest(), ""), ExtractTGZ(junk, Dest(), "")}) {
    // The reader's own words, never an errno a format probe left behind.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.sys_errno(), 0) << e.message();
    EXPECT_EQ(e.message().find("multibyte"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("Unrecognized archive format"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(fs::exists(Dest() + "/a"));

  // A destination below a regular file cannot be created.
  const std::string zip = tmp_.Join("ok.zip");
  WriteArchive(zip, Format::kZip, {{"a/b", AE_IFREG, 0644, "x"}});
  tmp_.WriteFile("blocker", "file");
  EXPECT_TRUE(ExtractZip(zip, tmp_.Join("blocker/dest"), ""));
  // An entry whose directory is a file already: the unpacker stops there.
  tmp_.WriteFile("sandbox/inner/dest/a", "file in the way");
  err = ExtractZip(zip, Dest(), "");
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();

  // Bytes that do not match their checksum: the reader's error, not a file
  // passed off as unpacked.
  const std::string damaged = tmp_.Join("damaged.zip");
  WriteArchive(damaged, Format::kZipStored, {{"a.txt", AE_IFREG, 0644, "hello world"}});
  std::string bytes = testing::ReadAll(damaged);
  const size_t at = bytes.find("hello world");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'j';
  tmp_.WriteFile("damaged.zip", bytes);
  err = ExtractZip(damaged, tmp_.Join("damaged-dest"), "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.message(), "zip: ")) << err.message();
  EXPECT_NE(err.message().find("CRC"), std::string::npos) << err.message();
}

TEST_F(ArchiveTest, ZipNamesBeyondAsciiAreUnpackedOrRefusedNeverDropped) {
  // The test runs in the C locale, as the program does.
  const std::string zip = tmp_.Join("names.zip");
  WriteArchive(zip, Format::kZip,
               {{"LarkSpindle.app/Contents/Resources/zh-Hans.lproj/说明.txt", AE_IFREG, 0644, "说明"},
                {"LarkSpindle.app/Contents/MacOS/larkspindle-desktop", AE_IFREG, 0755, "bin"}});
  ASSERT_FALSE(ExtractZip(zip, Dest(), "LarkSpindle.app"));
  std::map<std::string, std::string> want = {
      {"Contents", "d 755"},
      {"Contents/MacOS", "d 755"},
      {"Contents/MacOS/larkspindle-desktop", "f 755 bin"},
      {"Contents/Resources", "d 755"},
      {"Contents/Resources/zh-Hans.lproj", "d 755"},
      {"Contents/Resources/zh-Hans.lproj/说明.txt", "f 644 说明"},
  };
  EXPECT_EQ(Snapshot(Dest()), want);

  // A flagged name that is not UTF-8 at all: the reader's complaint, not a
  // file quietly left out.
  std::string bytes = testing::ReadAll(zip);
  const std::string name = "zh-Hans.lproj/说明.txt";
  const std::string broken = "zh-Hans.lproj/\xff\xfe\xff\xfe\xff\xfe.txt";
  ASSERT_EQ(name.size(), broken.size());
  size_t replaced = 0;
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + broken.size())) {
    bytes.replace(at, name.size(), broken);
    ++replaced;
  }
  ASSERT_EQ(replaced, 2u);  // the local header and the central directory
  const std::string bad = tmp_.WriteFile("bad-name.zip", bytes);
  const base::Error err = ExtractZip(bad, tmp_.Join("bad-dest"), "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.message(), "zip: ")) << err.message();
  EXPECT_NE(err.message().find("Pathname"), std::string::npos) << err.message();
}

TEST(UnpackLimitsFor, TenTimesTheStatedSizeAboveTheFloor) {
  const struct {
    int64_t stated;
    uint64_t want;
  } cases[] = {
      {0, kUnpackFloorBytes},
      {-5, kUnpackFloorBytes},
      {1 << 20, kUnpackFloorBytes},
      {100ll << 20, 1000ull << 20},
      {INT64_MAX, kUnpackFloorBytes},  // no size overflows into a small cap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnpackLimitsFor(c.stated).max_bytes, c.want) << c.stated;
    EXPECT_EQ(UnpackLimitsFor(c.stated).max_ratio, kMaxUnpackRatio) << c.stated;
  }
}

// An archive that unpacks to more than it may is refused, in both kinds,
// whether its headers say so (refused before the entry is written) or its
// data only shows it; what fits is unpacked whole.
TEST_F(ArchiveTest, AnArchiveUnpackingBeyondItsLimitsIsRefused) {
  std::string noise(400 * 1024, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string zeros(40 << 20, '\0');
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    UnpackLimits limits;
    std::string error;  // after "zip: " or "tar: "; empty: unpacked
  };
  const Case cases[] = {
      {"within both limits", {{"a", AE_IFREG, 0644, noise}, {"b", AE_IFREG, 0644, noise}}, {1 << 20, 200}, ""},
      {"one entry past the size",
       {{"a", AE_IFREG, 0644, noise + noise + noise}},
       {1 << 20, 0},
       "解压后的内容超过 1048576 字节的上限"},
      {"entries past the size together",
       {{"a", AE_IFREG, 0644, noise}, {"b", AE_IFREG, 0644, noise}, {"c", AE_IFREG, 0644, noise}},
       {1 << 20, 0},
       "解压后的内容超过 1048576 字节的上限"},
      {"a bomb within the size, after incompressible bytes",
       {{"a", AE_IFREG, 0644, noise + noise}, {"zeros", AE_IFREG, 0644, zeros}},
       {},
       "压缩比超过 200:1 的上限"},
      {"no limits", {{"zeros", AE_IFREG, 0644, zeros}}, {0, 0}, ""},
  };
  for (Format format : {Format::kZip, Format::kTgz}) {
    for (const auto& c : cases) {
      const bool zip = format == Format::kZip;
      SCOPED_TRACE(std::string(c.name) + (zip ? " (zip)" : " (tgz)"));
      const std::string path = tmp_.Join(zip ? "limits.zip" : "limits.tgz");
      WriteArchive(path, format, c.entries);
      fs::remove_all(Dest());
      const base::Error err = zip ? ExtractZip(path, Dest(), "", c.limits) : ExtractTGZ(path, Dest(), "", c.limits);
      if (c.error.empty()) {
        ASSERT_FALSE(err) << err.message();
        for (const Entry& e : c.entries) EXPECT_EQ(fs::file_size(Dest() + "/" + e.name), e.content.size()) << e.name;
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), std::string(zip ? "zip: " : "tar: ") + c.error);
      // Never more than the limit came out, and nothing past it.
      uint64_t written = 0;
      for (const auto& it : fs::recursive_directory_iterator(tmp_.Join("sandbox"))) {
        if (it.is_regular_file()) written += it.file_size();
      }
      if (c.limits.max_bytes > 0) {
        EXPECT_LE(written, c.limits.max_bytes);
      }
      EXPECT_LT(written, kRatioCheckFrom + (1 << 20));
    }
  }
}

TEST_F(ArchiveTest, LargeEntryStreamsThroughIntact) {
  std::string big(5 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  for (Format format : {Format::kZip, Format::kTgz}) {
    const std::string path = tmp_.Join(format == Format::kZip ? "big.zip" : "big.tgz");
    WriteArchive(path, format, {{"big.bin", AE_IFREG, 0644, big}});
    ASSERT_FALSE(format == Format::kZip ? ExtractZip(path, Dest(), "") : ExtractTGZ(path, Dest(), ""));
    std::ifstream in(Dest() + "/big.bin", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == big) << "size " << got.size();
  }
}

}  // namespace
}  // namespace larkspindle::runtime
