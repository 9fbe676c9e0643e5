/*
 * Tests token hashing and normalisation, the path helpers, loading and recording the pairing
 * history, and the developer allowlist. The fixtures kA to kD are valid hashes of one repeated hex
 * letter, so their byte order is a < b < c < d, and Hashes reduces a history to its order. Further
 * tests plant files that are not small regular files, leave stale temporary files, or race 16
 * threads. They check that errors are returned, that files keep their content, that modes are 0600
 * with 0700 directories, and that no entry is lost.
 */
#include "internal/pairing/pairing.h"

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/file_checks.h"
#include "testing/hostile_files.h"
#include "testing/temp_dir.h"

namespace larkspindle::pairing {
namespace {

using testing::DirEntries;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;

std::string Repeat(char c, size_t n) { return std::string(n, c); }

const std::string kA = Repeat('a', 64);
const std::string kB = Repeat('b', 64);
const std::string kC = Repeat('c', 64);
const std::string kD = Repeat('d', 64);

std::vector<std::string> Hashes(const std::vector<BindingRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.token_hash);
  return out;
}

// ---------------------------------------------------------------------------
// Tokens and hashes

TEST(PairingToken, IsUsableToken) {
  // 31 bytes fail even with padding, since only the trimmed length counts. Tabs and newlines are
  // trimmed too, and 40 spaces trim to nothing.
  const std::pair<std::string, bool> cases[] = {
      {"  " + Repeat('x', 31) + "  ", false},
      {Repeat('x', 32), true},
      {" \t" + Repeat('x', 32) + "\n", true},
      {Repeat('x', 31), false},
      {"", false},
      {Repeat(' ', 40), false},
      {Repeat('x', 43), true},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(IsUsableToken(token), want) << "'" << token << "'";
}

TEST(PairingToken, HashTokenIgnoresSurroundingWhiteSpace) {
  // SHA-256 of "abc".
  const std::string want = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  for (const char* token : {"abc", "  abc ", "abc\n", "\tabc\r\n"}) EXPECT_EQ(HashToken(token), want) << token;
  // The inner space is kept, so this hashes a different input.
  EXPECT_NE(HashToken("a bc"), want);
  // Whatever the input, the result is 64 lowercase hex digits, already in normal form.
  for (const char* token : {"", "x", "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg"}) {
    const std::string h = HashToken(token);
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    EXPECT_EQ(NormalizeTokenHash(h), h);
  }
}

TEST(PairingToken, NormalizeTokenHash) {
  // Uppercase with CR LF normalises to kA, and mixed-case hex is lowered in place. Lengths of 63
  // or 65, a g, or an inner space within 64 characters all give "".
  const std::pair<std::string, std::string> cases[] = {
      {kA, kA},
      {"  " + Repeat('A', 64) + "\r\n", kA},
      {"0123456789ABCDEFabcdef" + Repeat('0', 42), "0123456789abcdefabcdef" + Repeat('0', 42)},
      {Repeat('a', 63), ""},
      {Repeat('a', 65), ""},
      {Repeat('a', 63) + "g", ""},
      {Repeat('a', 32) + " " + Repeat('a', 31), ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeTokenHash(in), want) << "'" << in << "'";
}

// ---------------------------------------------------------------------------
// Paths

TEST(PairingPaths, HistoryPath) {
  // JoinPath cleans the directory, so a/b/.. collapses to a, and a bare config.json yields the
  // bare history name.
  EXPECT_EQ(HistoryPath("/h/.larkspindle/config.json"), "/h/.larkspindle/pairing-history.json");
  EXPECT_EQ(HistoryPath("config.json"), "pairing-history.json");
  EXPECT_EQ(HistoryPath("a/b/../config.json"), "a/pairing-history.json");
}

TEST(PairingPaths, ResolveRelativeToConfig) {
  const char* conf = "/h/.larkspindle/config.json";
  // Absolute values are trimmed but not cleaned, and ~ is an ordinary directory name. Relative
  // values are cleaned after joining, so x/./y.txt becomes x/y.txt.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {conf, ".tmp/larkspindle-dev-update-allowlist.txt", "/h/.larkspindle/.tmp/larkspindle-dev-update-allowlist.txt"},
      {conf, "  /abs/list.txt  ", "/abs/list.txt"},
      {conf, "/abs//x/../list.txt", "/abs//x/../list.txt"},
      {conf, "   ", ""},
      {conf, "", ""},
      {conf, "~/list.txt", "/h/.larkspindle/~/list.txt"},
      {conf, "../up.txt", "/h/up.txt"},
      {"config.json", "x/./y.txt", "x/y.txt"},
  };
  for (const auto& [cfg, value, want] : cases) {
    EXPECT_EQ(ResolveRelativeToConfig(cfg, value), want) << "'" << value << "'";
  }
}

// ---------------------------------------------------------------------------
// History

TEST(PairingHistory, LoadMissingIsEmptyAndOrdersRecords) {
  TempDir dir;
  // A missing file inside a missing directory is an empty list, not an error.
  auto missing = LoadHistory(dir.Join("none/pairing-history.json"));
  ASSERT_FALSE(missing.err);
  EXPECT_TRUE(missing.value.empty());

  // Traced order: e is newest at 2024-06-01. kA at 08:00+08:00 and the uppercase B record at
  // 00:00Z are the same instant, so they order by hash. kC's unparsable time and kD's absent one
  // both go last, by hash. "bad", the record without a hash, and null do not appear.
  const std::string path = dir.WriteFile("pairing-history.json", R"([
    {"tokenHash": ")" + kD + R"("},
    {"tokenHash": ")" + kC + R"(", "pairedAt": "not a time"},
    {"tokenHash": "  )" + Repeat('B', 64) + R"(  ", "deviceName": "  keeps blanks ", "pairedAt": "2024-01-01T00:00:00Z"},
    {"tokenHash": ")" + kA + R"(", "pairedAt": "2024-01-01T08:00:00+08:00", "source": "s", "extra": 1},
    {"tokenHash": "bad", "pairedAt": "2030-01-01T00:00:00Z"},
    {"pairedAt": "2030-01-01T00:00:00Z"},
    null,
    {"tokenHash": ")" + Repeat('e', 64) + R"(", "pairedAt": "2024-06-01T00:00:00.5Z"}
  ])");
  auto r = LoadHistory(path);
  ASSERT_FALSE(r.err) << r.err.message();
  // Newest first; equal instants (different offsets) by hash; records
  // without a usable time last, by hash; invalid hashes dropped.
  EXPECT_EQ(Hashes(r.value), (std::vector<std::string>{Repeat('e', 64), kA, kB, kC, kD}));
  // Loading normalises only the hash; other fields keep their blanks, and the unknown field extra
  // does not stop the load.
  EXPECT_EQ(r.value[2].device_name, "  keeps blanks ");
  EXPECT_EQ(r.value[1].source, "s");
}

TEST(PairingHistory, LoadDecodeRules) {
  struct Case {
    const char* name;
    const char* content;
    const char* want_error;  // nullptr: empty list, no error
  };
  // A JSON null is an empty list, like a missing file, but an empty file is a decode error.
  const Case cases[] = {
      {"null", "null", nullptr},
      {"empty array", "[]", nullptr},
      {"empty file", "", "unexpected end of JSON input"},
      {"object", "{}", "cannot unmarshal object"},
      {"number element", "[1]", "cannot unmarshal number"},
      {"wrong field type", R"([{"tokenHash": 5}])", "cannot unmarshal number"},
      {"truncated", "[{\"tokenHash\": \"ab", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto r = LoadHistory(dir.WriteFile("h.json", c.content));
    if (c.want_error == nullptr) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(r.value.empty());
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.message().find(c.want_error), std::string::npos) << r.err.message();
    }
  }
}

TEST(PairingHistory, RecordBindingWritesPrivateSortedFile) {
  TempDir dir;
  const std::string conf_dir = dir.Join("conf");
  const std::string path = conf_dir + "/pairing-history.json";
  // Fields are trimmed and the hash lowercased before storing; kA has a time, so it precedes kB,
  // which has none.
  ASSERT_FALSE(RecordBinding(path, {"  " + Repeat('A', 64) + " ", " Watch <1> ", " 2024-01-01T00:00:00Z ",
                                    "desktop-bootstrap"}));
  ASSERT_FALSE(RecordBinding(path, {kB, "", "", ""}));
  const std::string want =
      "[\n"
      "  {\n"
      "    \"tokenHash\": \"" + kA + "\",\n"
      "    \"deviceName\": \"Watch \\u003c1\\u003e\",\n"
      "    \"pairedAt\": \"2024-01-01T00:00:00Z\",\n"
      "    \"source\": \"desktop-bootstrap\"\n"
      "  },\n"
      "  {\n"
      "    \"tokenHash\": \"" + kB + "\"\n"
      "  }\n"
      "]\n";
  EXPECT_EQ(ReadAll(path), want);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(conf_dir), 0700u);
  // Only the history itself remains, so the atomic write left no temporary file behind.
  EXPECT_EQ(DirEntries(conf_dir), std::vector<std::string>{"pairing-history.json"});
}

TEST(PairingHistory, RecordingAgainUpdatesOnlyNonBlankFields) {
  TempDir dir;
  const std::string path = dir.Join("pairing-history.json");
  ASSERT_FALSE(RecordBinding(path, {kA, "first", "2024-01-01T00:00:00Z", "desktop-bootstrap"}));
  ASSERT_FALSE(RecordBinding(path, {kB, "other", "2024-02-01T00:00:00Z", "desktop-bootstrap"}));
  auto r = LoadHistory(path);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Hashes(r.value), (std::vector<std::string>{kB, kA}));

  // Same hash (other spelling), empty device name, newer time: the first
  // name stays and the record moves to the front.
  ASSERT_FALSE(RecordBinding(path, {Repeat('A', 64), "  ", "2024-03-01T00:00:00Z", " "}));
  r = LoadHistory(path);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0], (BindingRecord{kA, "first", "2024-03-01T00:00:00Z", "desktop-bootstrap"}));
  EXPECT_EQ(r.value[1].token_hash, kB);
}

// A history that holds one hash twice (written by hand or by an older
// program) keeps both; a new pairing updates the first of them in the loaded
// order, newest first, and records with the same time keep their file order.
TEST(PairingHistory, RepeatedHashUpdatesTheFirstInLoadedOrder) {
  TempDir dir;
  const std::string path = dir.WriteFile("pairing-history.json", R"([
    {"tokenHash": ")" + kA + R"(", "deviceName": "older", "pairedAt": "2024-01-01T00:00:00Z"},
    {"tokenHash": ")" + kB + R"(", "deviceName": "b1", "pairedAt": "2024-06-01T00:00:00Z"},
    {"tokenHash": ")" + kB + R"(", "deviceName": "b2", "pairedAt": "2024-06-01T00:00:00Z"},
    {"tokenHash": ")" + Repeat('A', 64) + R"(", "deviceName": "newer", "pairedAt": "2025-01-01T00:00:00Z"}
  ])");
  // Loaded order is kA 2025, kB b1, kB b2, kA older; b1 and b2 tie on time and hash and keep their
  // file order. The first kA match is the 2025 record, which gets renamed; the first kB match is
  // b1, which gets the source.
  ASSERT_FALSE(RecordBinding(path, {kA, "renamed", "", ""}));
  ASSERT_FALSE(RecordBinding(path, {kB, "", "", "desktop-bootstrap"}));
  auto r = LoadHistory(path);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, (std::vector<BindingRecord>{{kA, "renamed", "2025-01-01T00:00:00Z", ""},
                                                 {kB, "b1", "2024-06-01T00:00:00Z", "desktop-bootstrap"},
                                                 {kB, "b2", "2024-06-01T00:00:00Z", ""},
                                                 {kA, "older", "2024-01-01T00:00:00Z", ""}}));
}

TEST(PairingHistory, InvalidHashIsRefused) {
  TempDir dir;
  const std::string path = dir.Join("sub/pairing-history.json");
  // Empty, blank, short and non-hex hashes all give the same message.
  for (const std::string& hash : {std::string(), std::string("  "), Repeat('a', 63), Repeat('a', 63) + "g"}) {
    base::Error err = RecordBinding(path, {hash, "w", "2024-01-01T00:00:00Z", "desktop-bootstrap"});
    ASSERT_TRUE(err) << hash;
    EXPECT_EQ(err.message(), "token hash 不能为空");
  }
  // The check runs before any write, so the parent directory is never made.
  EXPECT_FALSE(base::PathExists(dir.Join("sub")));
}

TEST(PairingHistory, UnreadableHistoryIsLeftAsItWas) {
  TempDir dir;
  // The parse error is returned as is, the file keeps its bytes, and no temporary file is left in
  // the directory.
  const std::string path = dir.WriteFile("pairing-history.json", "[{oops", 0644);
  base::Error err = RecordBinding(path, {kA, "w", "", ""});
  ASSERT_TRUE(err);
  auto parsed = base::ParseJson("[{oops");
  ASSERT_TRUE(parsed.err);
  EXPECT_EQ(err.message(), parsed.err.message());
  EXPECT_EQ(ReadAll(path), "[{oops");
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"pairing-history.json"});
}

// Both files, replaced by what is no small regular file: loading fails at
// once, and so does recording, which leaves the file as it is.
TEST(PairingFiles, WhatIsNoSmallRegularFileIsRefusedAtOnce) {
  const struct {
    const char* name;
    std::string content;  // what each accepts when small
    std::function<base::Error(const std::string&)> load, add;
  } files[] = {
      {"history", R"([{"tokenHash":")" + kA + R"(","deviceName":")" + std::string(testing::kHostileSentinel) + "\"}]",
       [](const std::string& path) { return LoadHistory(path).err; },
       [](const std::string& path) { return RecordBinding(path, {kB, "w", "", ""}); }},
      {"allowlist", kA + "\n", [](const std::string& path) { return LoadAllowlist(path).err; },
       [](const std::string& path) { return AddAllowlistTokenHash(path, kB); }},
  };
  for (const auto& f : files) {
    for (const auto& c : testing::kHostileFiles) {
      SCOPED_TRACE(std::string(f.name) + " " + c.name);
      TempDir dir;
      const std::string path = dir.Join(f.name);
      testing::PlantHostileFile(path, c.kind, kMaxPairingFileBytes, f.content);
      const mode_t type = testing::FileTypeOf(path);
      // Loading and adding must both fail within ReturnsPromptly's limit and name the path, and
      // the planted file's type must stay as it was.
      for (const auto* op : {&f.load, &f.add}) {
        base::Error err = testing::ReturnsPromptly(c.name, [&] { return (*op)(path); });
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
        EXPECT_EQ(err.message().find(testing::kHostileSentinel), std::string::npos);
      }
      EXPECT_EQ(testing::FileTypeOf(path), type);
    }
  }
}

TEST(PairingHistory, WriteFailureIsReturned) {
  TempDir dir;
  const std::string blocker = dir.WriteFile("blocker", "x");
  // Writes under a regular file fail both for a direct child and for a nested one, and the blocker
  // is not changed.
  EXPECT_TRUE(RecordBinding(blocker + "/pairing-history.json", {kA, "", "", ""}));
  EXPECT_TRUE(RecordBinding(blocker + "/sub/pairing-history.json", {kA, "", "", ""}));
  EXPECT_EQ(ReadAll(blocker), "x");
}

// A write killed half-way leaves its temporary file; the next write of the
// same file removes the ones older than this process and leaves a write in
// progress (a fresh file) and other files alone.
TEST(PairingFiles, TemporaryFilesOfKilledWritesAreRemovedOnTheNextWrite) {
  struct Case {
    const char* name;
    std::string file;
    std::function<base::Error(const std::string&)> write;
  };
  const Case cases[] = {
      {"history", "pairing-history.json",
       [](const std::string& path) { return RecordBinding(path, {kA, "w", "", ""}); }},
      {"allowlist", "larkspindle-dev-update-allowlist.txt",
       [](const std::string& path) { return AddAllowlistTokenHash(path, kA); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join(c.file);
    testing::WriteStaleFile(dir.Join("." + c.file + ".tmp-9f8e"), "[");
    testing::WriteStaleFile(dir.Join(c.file + ".tmp"), "[");
    testing::WriteStaleFile(dir.Join(".config.json.tmp-9f8e"), "{");  // another file's
    ASSERT_FALSE(base::WriteFile(dir.Join("." + c.file + ".tmp-live"), "[", 0600));  // a write in progress now

    ASSERT_FALSE(c.write(path));
    EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{".config.json.tmp-9f8e", "." + c.file + ".tmp-live", c.file}));

    // Also when the file is there already.
    testing::WriteStaleFile(dir.Join("." + c.file + ".tmp-1"), "[");
    ASSERT_FALSE(c.write(path));
    EXPECT_FALSE(base::PathExists(dir.Join("." + c.file + ".tmp-1")));
  }
}

TEST(PairingHistory, ConcurrentRecordsAreAllKept) {
  TempDir dir;
  const std::string path = dir.Join("pairing-history.json");
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<std::string> want;
  for (int i = 0; i < kThreads; ++i) {
    // Zero padding makes byte order match creation order: i=5 gives 62 zeros then 05, and i=12
    // gives 62 zeros then 12. None of the records has a time, so the loaded history is sorted by
    // hash and must equal want.
    std::string hash = Repeat('0', 62) + (i < 10 ? "0" : "") + std::to_string(i);
    want.push_back(hash);
    threads.emplace_back([path, hash] { EXPECT_FALSE(RecordBinding(path, {hash, "w", "", ""})); });
  }
  for (auto& t : threads) t.join();
  auto r = LoadHistory(path);
  ASSERT_FALSE(r.err);
  // All 16 hashes being present shows that WriteMutex kept each load-merge-write from overwriting
  // another's.
  EXPECT_EQ(Hashes(r.value), want);
}

// ---------------------------------------------------------------------------
// Developer update allowlist

TEST(PairingAllowlist, AddCreatesPrivateFile) {
  TempDir dir;
  const std::string path = dir.Join("conf/.tmp/larkspindle-dev-update-allowlist.txt");
  // Surrounding spaces and uppercase are normalised, and both missing directories, conf and
  // conf/.tmp, are created with mode 0700.
  ASSERT_FALSE(AddAllowlistTokenHash(path, " " + Repeat('B', 64) + " "));
  EXPECT_EQ(ReadAll(path), kB + "\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.Join("conf")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("conf/.tmp")), 0700u);
  ASSERT_FALSE(AddAllowlistTokenHash(path, kA));
  // kA sorts before kB even though it was added second.
  EXPECT_EQ(ReadAll(path), kA + "\n" + kB + "\n");
  EXPECT_EQ(DirEntries(dir.Join("conf/.tmp")), std::vector<std::string>{"larkspindle-dev-update-allowlist.txt"});
}

TEST(PairingAllowlist, RewritesExistingContentNormalised) {
  struct Case {
    const char* name;
    std::string content;
    std::string add;
    std::string want;
  };
  // Repeats of kC collapse, and an already present kA still rewrites the file sorted. CR LF is
  // trimmed. Junk, blank and 63-character lines vanish. A 20-character last line without a newline
  // is dropped. An empty file just gets kA.
  const Case cases[] = {
      {"already present: sorted and de-duplicated", kC + "\n" + kA + "\n" + kC + "\n" + kB, kA,
       kA + "\n" + kB + "\n" + kC + "\n"},
      {"uppercase with carriage return counts as lowercase", Repeat('A', 64) + "\r\n", kA, kA + "\n"},
      {"invalid lines dropped", "junk\n\n  \n" + Repeat('a', 63) + "\n" + kB + "\n", kA, kA + "\n" + kB + "\n"},
      {"truncated last line dropped", kB + "\n" + Repeat('c', 20), kA, kA + "\n" + kB + "\n"},
      {"empty file", "", kA, kA + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.WriteFile("allow.txt", c.content);
    ASSERT_FALSE(AddAllowlistTokenHash(path, c.add));
    EXPECT_EQ(ReadAll(path), c.want);
    auto loaded = LoadAllowlist(path);
    ASSERT_FALSE(loaded.err);
    // Joined with newlines, the loaded list matches the file byte for byte.
    EXPECT_EQ(base::Join(loaded.value, "\n") + "\n", c.want);
  }
}

TEST(PairingAllowlist, InvalidHashIsRefusedAndFailuresReturned) {
  TempDir dir;
  const std::string path = dir.Join("allow.txt");
  // 'z' is not a hex digit, so 64 of them are refused just like empty and short hashes.
  for (const std::string& hash : {std::string(), Repeat('a', 63), Repeat('z', 64)}) {
    base::Error err = AddAllowlistTokenHash(path, hash);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "token hash 非法");
  }
  // The refusal comes before any write, so the allowlist is never created.
  EXPECT_FALSE(base::PathExists(path));

  const std::string blocker = dir.WriteFile("blocker", "x");
  // A regular file standing where a parent directory should be makes the add fail.
  EXPECT_TRUE(AddAllowlistTokenHash(blocker + "/allow.txt", kA));
  // A directory where the file should be is a read failure, returned as is.
  std::filesystem::create_directories(dir.Join("isdir"));
  EXPECT_TRUE(AddAllowlistTokenHash(dir.Join("isdir"), kA));
  EXPECT_TRUE(base::IsDir(dir.Join("isdir")));
}

TEST(PairingAllowlist, ConcurrentAddsAreAllKept) {
  TempDir dir;
  const std::string path = dir.Join("allow.txt");
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::string want;
  for (int i = 0; i < kThreads; ++i) {
    // This uses the same zero-padding scheme as the history test with an 'f' prefix, so want is
    // already in sorted order and every line must survive the races.
    std::string hash = Repeat('f', 62) + (i < 10 ? "0" : "") + std::to_string(i);
    want += hash + "\n";
    threads.emplace_back([path, hash] { EXPECT_FALSE(AddAllowlistTokenHash(path, hash)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ReadAll(path), want);
}

}  // namespace
}  // namespace larkspindle::pairing
