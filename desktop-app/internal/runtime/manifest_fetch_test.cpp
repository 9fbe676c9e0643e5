/*
 * Exercises Manager's manifest fetching against a local HTTP server. The channel manifest is
 * fetched first, then the runtime manifest it names is downloaded, checked against the channel's
 * sha256, decoded and validated. ChannelServer serves both documents under a mutex and counts
 * hits, which the tests use to prove when requests were or were not made. Other tests cover the
 * current.json cache, its 15-minute freshness measured by elapsed rather than wall time, fallbacks
 * when the network fails, the order in which the channel URL is resolved, and readers that must
 * pass over hostile local files promptly.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/runtime/manifest.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "testing/http_fixture.h"
#include "testing/file_checks.h"
#include "testing/hostile_files.h"
#include "testing/temp_dir.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the bytes as stored; a missing file yields an empty string rather than a failure.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Holds only the fields that ChannelManifest::Validate requires, with the channel fixed to beta.
std::string ChannelJson(const std::string& runtime_url, const std::string& sha) {
  return R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":")" + runtime_url +
         R"(","manifestSha256":")" + sha + R"("}})";
}

// A release channel on 127.0.0.1: /channel.json points at /runtime.json with
// the digest of whatever runtime body is set. Requests are counted.
class ChannelServer {
 public:
  // Handlers run on the server's threads, so the counters are atomics and the documents are read
  // under mu_. The hit is counted before the status check, so requests answered with an error
  // status count too.
  ChannelServer() {
    http_ = std::make_unique<testing::HttpFixture>();
    http_->server().Get("/channel.json", [this](const httplib::Request&, httplib::Response& res) {
      ++channel_hits_;
      std::lock_guard<std::mutex> lock(mu_);
      if (status_ != 200) {
        res.status = status_;
        return;
      }
      res.set_content(channel_, "application/json");
    });
    http_->server().Get("/runtime.json", [this](const httplib::Request&, httplib::Response& res) {
      ++runtime_hits_;
      std::lock_guard<std::mutex> lock(mu_);
      if (runtime_status_ != 200) {
        res.status = runtime_status_;
        return;
      }
      res.set_content(runtime_, "application/json");
    });
    // The server starts by serving the sample manifest with a matching digest.
    SetRuntime(EncodeManifest(testdata::SampleManifest()));
  }

  // Serves body as the runtime manifest; the channel names sha (the body's
  // own digest when empty).
  void SetRuntime(const std::string& body, const std::string& sha = "") {
    std::lock_guard<std::mutex> lock(mu_);
    runtime_ = body;
    // The channel always points back at this server's own /runtime.json, so it names whatever
    // runtime body was set last.
    channel_ = ChannelJson(http_->url("/runtime.json"), sha.empty() ? base::Sha256Hex(body) : sha);
  }
  void SetChannel(const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    channel_ = body;
  }
  // A non-200 status makes that handler reply with the status and no body. The stored documents
  // are kept for when 200 is restored.
  void SetStatus(int channel, int runtime = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = channel;
    runtime_status_ = runtime;
  }
  std::string ChannelUrl() const { return http_->url("/channel.json"); }
  std::string RuntimeUrl() const { return http_->url("/runtime.json"); }
  // Closes the port: requests then fail without an answer.
  void Stop() { http_.reset(); }

  // These are public so that tests read them directly; a comparison loads the atomic value.
  std::atomic<int> channel_hits_{0};
  std::atomic<int> runtime_hits_{0};

 private:
  std::unique_ptr<testing::HttpFixture> http_;
  std::mutex mu_;
  std::string channel_;
  std::string runtime_;
  int status_ = 200;
  int runtime_status_ = 200;
};

class ManifestFetchTest : public ::testing::Test {
 protected:
  // The version is passed with surrounding blanks, and the first test expects it back trimmed as
  // 0.2.0. The shared fake clock lets tests move time without waiting.
  std::shared_ptr<Manager> MakeManager(const std::string& url) {
    ManagerOptions o;
    o.clock = clock_;
    o.channel_manifest_url = url;
    o.http_timeout = 20s;
    return NewManager(home_.path(), " 0.2.0 ", o);
  }
  // The cache file under the temporary HOME, the same path LoadCachedManifest reads.
  std::string CurrentJsonPath() const { return home_.Join(".local/share/larkspindle/runtime/manifests/current.json"); }

  testing::TempHome home_;
  // The clock starts 1,000,000 hours after the epoch, so stepping the wall clock back by a day
  // still leaves a time far after it.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::SystemTime{} + 1000000h);
  ChannelServer server_;
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(ManifestFetchTest, FetchManifestFollowsTheChannel) {
  auto m = MakeManager(server_.ChannelUrl());
  EXPECT_EQ(m->desktop_version(), "0.2.0");
  EXPECT_EQ(m->platform(), LS_PLATFORM_TAG);
  base::Result<Manifest> got = m->FetchManifest(ctx_);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value == testdata::SampleManifest());

  // The digest in the channel may be written in capital letters and with
  // surrounding blanks.
  const std::string body = EncodeManifest(testdata::SampleManifest());
  // The digest is uppercase hex with two leading spaces and one trailing space. It is still
  // accepted, so the comparison trims the digest and ignores case.
  server_.SetRuntime(body, "  " + base::ToUpperAscii(base::Sha256Hex(body)) + " ");
  got = m->FetchManifest(ctx_);
  EXPECT_FALSE(got.err) << got.err.message();
  // The channel manifest itself is never cached.
  EXPECT_FALSE(m->FetchChannelManifest(ctx_).err);
  // There are three channel hits (two FetchManifest calls plus the direct call) but only two
  // runtime hits, because FetchChannelManifest never requests the runtime document.
  EXPECT_EQ(server_.channel_hits_, 3);
  EXPECT_EQ(server_.runtime_hits_, 2);
}

TEST_F(ManifestFetchTest, RuntimeManifestErrors) {
  auto m = MakeManager(server_.ChannelUrl());
  const std::string good = EncodeManifest(testdata::SampleManifest());
  Manifest bad = testdata::SampleManifest();
  bad.schema_version = 2;
  Manifest evil = testdata::SampleManifest();
  evil.resources.watch_apk.artifact = "../evil";
  // Each case sets a body and a digest. It then expects either the exact message or, when prefix
  // is set, only its start, since the parser's own detail follows.
  const struct {
    const char* what;
    std::string body;
    std::string sha;  // "" = the body's digest
    std::string want;
    bool prefix;
  } cases[] = {
      {"digest differs", good, std::string(64, '0'), "runtime manifest sha256 校验失败", false},
      {"digest before parse", "not json", std::string(64, '0'), "runtime manifest sha256 校验失败", false},
      {"parse after digest", "not json", "", "解析 runtime manifest 失败：", true},
      {"validation", EncodeManifest(bad), "", "不支持的 runtime manifest schemaVersion：2", false},
      {"artifact outside downloads", EncodeManifest(evil), "", "watchApk artifact 不是合法的文件名：\"../evil\"", false},
  };
  // The "digest before parse" case shows the digest is checked before parsing: garbage with a
  // wrong digest reports the sha256 failure, not a parse error.
  for (const auto& c : cases) {
    server_.SetRuntime(c.body, c.sha);
    base::Result<Manifest> got = m->FetchManifest(ctx_);
    if (c.prefix) {
      EXPECT_TRUE(base::HasPrefix(got.err.message(), c.want)) << c.what << ": " << got.err.message();
    } else {
      EXPECT_EQ(got.err.message(), c.want) << c.what;
    }
  }

  // A valid body is restored so that only the 404 status can cause the failure.
  server_.SetRuntime(good);
  server_.SetStatus(200, 404);
  EXPECT_EQ(m->FetchManifest(ctx_).err.message(), "下载runtime manifest失败：HTTP 404");
  // A URL made only of blanks counts as unconfigured and is rejected before the digest "ab" is
  // ever compared.
  EXPECT_EQ(m->FetchRuntimeManifest(ctx_, " \t", "ab").err.message(), "未配置 runtime manifest 地址");
}

// Bodies are read up to 2 MiB; a longer document is cut and so fails its
// digest.
TEST_F(ManifestFetchTest, DocumentCap) {
  auto m = MakeManager(server_.ChannelUrl());
  Manifest big = testdata::SampleManifest();
  big.notes = "";
  // base is the encoded size with empty notes. Each added 'n' needs no escaping and grows the
  // encoding by exactly one byte, so exact lands on the cap.
  const size_t base = EncodeManifest(big).size();
  big.notes = std::string(kMaxDocumentBytes - base, 'n');
  const std::string exact = EncodeManifest(big);
  ASSERT_EQ(exact.size(), kMaxDocumentBytes);
  server_.SetRuntime(exact);
  base::Result<Manifest> got = m->FetchManifest(ctx_);
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.notes.size(), kMaxDocumentBytes - base);

  // One byte over the cap: the body is cut at the cap, so its digest no longer matches the
  // channel's digest of the full body.
  big.notes += "n";
  server_.SetRuntime(EncodeManifest(big));
  EXPECT_EQ(m->FetchManifest(ctx_).err.message(), "runtime manifest sha256 校验失败");
}

// A body that breaks off is a read failure named after the document; a
// status other than 200 decides first, whatever happens to the body.
TEST_F(ManifestFetchTest, BodyThatBreaksOff) {
  // Two routes serve the same truncated body, one with status 200 and one with status 502.
  testing::HttpFixture cut;
  for (const auto& [path, status] : {std::pair{"/cut-200.json", 200}, std::pair{"/cut-502.json", 502}}) {
    const int code = status;
    cut.server().Get(path, [code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      // Announces 100 bytes, sends 10, then drops the connection.
      res.set_content_provider(100, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
        // Returning false from the provider aborts the response, so the client gets 10 of the 100
        // announced bytes.
        if (offset == 0) sink.write(R"({"schemaV)", 10);
        return false;
      });
    });
  }
  const std::string ok = cut.url("/cut-200.json");
  const std::string bad = cut.url("/cut-502.json");
  // Each call builds a new manager, because the channel URL is fixed when the manager is created.
  auto via_channel = [&](const std::string& url) { return MakeManager(url)->FetchChannelManifest(ctx_).err; };
  auto m = MakeManager(server_.ChannelUrl());
  const struct {
    const char* what;
    base::Error err;
    std::string want;
  } cases[] = {
      {"channel manifest", via_channel(ok), "读取channel manifest失败"},
      {"runtime manifest", m->FetchRuntimeManifest(ctx_, ok, "ab").err, "读取runtime manifest失败"},
      {"changelog", m->FetchDesktopReleaseNotes(ctx_, ok).err, "读取changelog失败"},
      {"status first", via_channel(bad), "下载channel manifest失败：HTTP 502"},
      {"status first (runtime)", m->FetchRuntimeManifest(ctx_, bad, "ab").err, "下载runtime manifest失败：HTTP 502"},
  };
  // The 200 routes give a read failure with nothing appended. The 502 routes give the status
  // instead, so the status is checked before the body is read.
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want) << c.what;
}

TEST_F(ManifestFetchTest, ChannelManifestErrors) {
  // A blank URL is rejected before any request is made.
  EXPECT_EQ(MakeManager(" ")->FetchChannelManifest(ctx_).err.message(), "未配置 channel manifest 地址");
  // A non-HTTP scheme fails at the request itself, and the message carries the Get "<url>" form.
  EXPECT_EQ(MakeManager("ftp://127.0.0.1/x.json")->FetchChannelManifest(ctx_).err.message(),
            "下载channel manifest失败：Get \"ftp://127.0.0.1/x.json\": unsupported protocol scheme \"ftp\"");
  // A bad percent escape fails while the request is being built, which gives a different message
  // with no detail.
  EXPECT_EQ(MakeManager("http://127.0.0.1:1/%zz.json")->FetchChannelManifest(ctx_).err.message(),
            "构造channel manifest请求失败");

  auto m = MakeManager(server_.ChannelUrl());
  server_.SetStatus(500);
  EXPECT_EQ(m->FetchChannelManifest(ctx_).err.message(), "下载channel manifest失败：HTTP 500");
  server_.SetStatus(200);
  // Truncated JSON gives the parse prefix followed by the parser's detail.
  server_.SetChannel("{\"schemaVersion\":");
  base::Error err = m->FetchChannelManifest(ctx_).err;
  EXPECT_TRUE(base::HasPrefix(err.message(), "解析 channel manifest 失败：")) << err.message();
  server_.SetChannel(R"({"schemaVersion":2,"channel":"beta"})");
  EXPECT_EQ(m->FetchChannelManifest(ctx_).err.message(), "不支持的 channel manifest schemaVersion：2");
  // The runtime manifest is not asked for when the channel fails.
  EXPECT_EQ(m->FetchManifest(ctx_).err.message(), "不支持的 channel manifest schemaVersion：2");
  EXPECT_EQ(server_.runtime_hits_, 0);

  // A caller that has given up: no request goes out.
  server_.SetChannel(ChannelJson(server_.RuntimeUrl(), "ab"));
  auto [cancelled, cancel] = base::Context::WithCancel(ctx_);
  // The context is cancelled before the call. The error carries the download prefix and also
  // matches ErrCanceled, and the hit count does not move.
  cancel();
  const int before = server_.channel_hits_;
  err = m->FetchChannelManifest(cancelled).err;
  EXPECT_TRUE(base::HasPrefix(err.message(), "下载channel manifest失败：")) << err.message();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  EXPECT_EQ(server_.channel_hits_, before);

  const std::string url = server_.ChannelUrl();
  // The URL is read before Stop because ChannelUrl goes through the fixture that Stop releases.
  // Afterwards the connection is refused, and the message keeps the Get form with that URL.
  server_.Stop();
  err = m->FetchChannelManifest(ctx_).err;
  EXPECT_TRUE(base::HasPrefix(err.message(), "下载channel manifest失败：Get \"" + url + "\"")) << err.message();
}

TEST_F(ManifestFetchTest, CacheFreshnessAndFallbacks) {
  // A umask of 022 makes the expected 0644 file mode independent of the environment; the old mask
  // is put back at the end.
  const mode_t old_mask = ::umask(022);
  // The served document is laid out differently from what we write, so the
  // file shows our own encoding rather than the downloaded bytes.
  base::Json compact = base::ToJson(testdata::SampleManifest());
  server_.SetRuntime(base::EncodeJson(compact, {.indent = -1}));

  auto m = MakeManager(server_.ChannelUrl());
  base::Result<Manifest> got = m->CurrentManifest(ctx_);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value == testdata::SampleManifest());
  // The file holds the two-space encoding in kManifestJson, not the compact bytes that were
  // served.
  EXPECT_EQ(ReadAll(CurrentJsonPath()), testdata::kManifestJson);
  struct stat st{};
  ASSERT_EQ(::stat(CurrentJsonPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(server_.channel_hits_, 1);

  // Fresh for 15 minutes: no request.
  clock_->Advance(15min - 1s);
  EXPECT_FALSE(m->CurrentManifest(ctx_).err);
  EXPECT_EQ(server_.channel_hits_, 1);

  // At 15 minutes it is fetched again, and the new copy is used.
  Manifest next = testdata::SampleManifest();
  next.release_slug = "r-2026-02";
  server_.SetRuntime(EncodeManifest(next));
  // One more second makes exactly 15 minutes, and this call refetches, so a manifest is stale once
  // its age reaches 15 minutes.
  clock_->Advance(1s);
  got = m->CurrentManifest(ctx_);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.release_slug, "r-2026-02");
  EXPECT_EQ(server_.channel_hits_, 2);
  // Two runtime hits in total: the first fill and this refresh.
  EXPECT_EQ(server_.runtime_hits_, 2);
  // The refresh also rewrote current.json.
  ASSERT_FALSE(LoadCachedManifest().err);
  EXPECT_EQ(LoadCachedManifest().value.release_slug, "r-2026-02");

  // Stale and the server fails: the copy in memory, no error; every call
  // tries again.
  server_.SetStatus(503);
  // Both calls fall back to memory without error, and each one tries the channel, so the hits go
  // from 2 to 4.
  clock_->Advance(16min);
  got = m->CurrentManifest(ctx_);
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.release_slug, "r-2026-02");
  EXPECT_FALSE(m->CurrentManifest(ctx_).err);
  EXPECT_EQ(server_.channel_hits_, 4);

  // A new manager with the server down starts from current.json, and tries
  // the network at every later call until one succeeds.
  auto fresh = MakeManager(server_.ChannelUrl());
  got = fresh->CurrentManifest(ctx_);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.release_slug, "r-2026-02");
  // The first call fails on the network (hit 5) and falls back to current.json; the second call
  // tries again (hit 6).
  EXPECT_EQ(server_.channel_hits_, 5);
  EXPECT_FALSE(fresh->CurrentManifest(ctx_).err);
  EXPECT_EQ(server_.channel_hits_, 6);
  server_.SetStatus(200);
  server_.SetRuntime(EncodeManifest(testdata::SampleManifest()));
  got = fresh->CurrentManifest(ctx_);
  EXPECT_EQ(got.value.release_slug, "r-2026-01");
  // The fetch succeeds at hit 7. The next call finds a fresh copy and makes no request, and the
  // file holds the fixture again.
  EXPECT_EQ(server_.channel_hits_, 7);
  EXPECT_FALSE(fresh->CurrentManifest(ctx_).err);
  EXPECT_EQ(server_.channel_hits_, 7);
  EXPECT_EQ(ReadAll(CurrentJsonPath()), testdata::kManifestJson);
  ::umask(old_mask);
}

// Each case builds a fresh manager and fills its cache. It then jumps the wall clock with Set and
// lets time pass with Advance. Jumps of an hour or a day in either direction never cause a refetch
// on their own, while 15 minutes of elapsed time always does.
TEST_F(ManifestFetchTest, CacheAgeIsTheTimeElapsedWhateverTheWallClockSays) {
  server_.SetRuntime(EncodeManifest(testdata::SampleManifest()));
  struct Case {
    const char* name;
    std::chrono::hours wall_step;  // the wall clock is set by this much, no time passes
    std::chrono::minutes elapsed;  // then this much time passes
    bool fetched_again;
  };
  const Case cases[] = {
      {"set back an hour, then 15 minutes pass", -1h, 15min, true},
      {"set back a day, then a minute passes", -24h, 1min, false},
      {"set forward a day, then a minute passes", 24h, 1min, false},
      {"set forward a day, then 15 minutes pass", 24h, 15min, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MakeManager(server_.ChannelUrl());
    ASSERT_FALSE(m->CurrentManifest(ctx_).err);
    const int before = server_.channel_hits_;
    clock_->Set(clock_->Now() + c.wall_step);
    clock_->Advance(c.elapsed);
    ASSERT_FALSE(m->CurrentManifest(ctx_).err);
    EXPECT_EQ(server_.channel_hits_ - before, c.fetched_again ? 1 : 0);
  }
}

TEST_F(ManifestFetchTest, NoCopyAnywhereGivesTheFetchError) {
  auto m = MakeManager(server_.ChannelUrl());
  server_.Stop();
  // With the network down and no current.json, the fetch error comes out and nothing is written.
  base::Error err = m->CurrentManifest(ctx_).err;
  EXPECT_TRUE(base::HasPrefix(err.message(), "下载channel manifest失败：")) << err.message();
  EXPECT_FALSE(fs::exists(CurrentJsonPath()));
}

TEST_F(ManifestFetchTest, UnwritableCacheFailsTheCall) {
  auto m = MakeManager(server_.ChannelUrl());
  // The data directory's parent is a regular file.
  ASSERT_FALSE(base::WriteFile(home_.Join(".local"), "file", 0644));
  base::Error err = m->CurrentManifest(ctx_).err;
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
  // The fetched manifest was dropped: the next call fetches again.
  ASSERT_FALSE(base::RemoveIfExists(home_.Join(".local")));
  EXPECT_FALSE(m->CurrentManifest(ctx_).err);
  EXPECT_EQ(server_.channel_hits_, 2);

  // With an older copy in memory, a newer manifest that cannot be written
  // fails the call, and the older copy stays the one in memory.
  Manifest next = testdata::SampleManifest();
  next.release_slug = "r-2026-02";
  server_.SetRuntime(EncodeManifest(next));
  // Reaching 15 minutes makes the next call refetch.
  clock_->Advance(15min);
  const std::string manifests = base::DirName(CurrentJsonPath());
  ASSERT_FALSE(base::RemoveAll(manifests));
  // The manifests directory itself is replaced by a regular file, so writing current.json fails.
  ASSERT_FALSE(base::WriteFile(manifests, "file", 0644));
  EXPECT_TRUE(m->CurrentManifest(ctx_).err);
  EXPECT_EQ(server_.channel_hits_, 3);
  // With the server down, the call falls back to memory and returns the sample's slug, so the
  // failed write did not replace the copy held there.
  server_.Stop();
  base::Result<Manifest> got = m->CurrentManifest(ctx_);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.release_slug, testdata::SampleManifest().release_slug);
}

TEST_F(ManifestFetchTest, LoadCachedManifest) {
  // No file exists yet under the fresh HOME, and the error still matches ErrNotExist.
  base::Error err = LoadCachedManifest().err;
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();

  const std::string dir = home_.Join(".local/share/larkspindle/runtime/manifests");
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  ASSERT_FALSE(base::WriteFile(dir + "/current.json", "{oops", 0644));
  err = LoadCachedManifest().err;
  EXPECT_TRUE(base::HasPrefix(err.message(), "解析 runtime manifest 失败：")) << err.message();

  Manifest bad = testdata::SampleManifest();
  bad.channel = "";
  // Valid JSON that fails validation gives the validation message without the parse prefix.
  ASSERT_FALSE(base::WriteFile(dir + "/current.json", EncodeManifest(bad), 0644));
  EXPECT_EQ(LoadCachedManifest().err.message(), "runtime manifest 缺少 channel");

  // No digest is tested for the file on disk.
  ASSERT_FALSE(base::WriteFile(dir + "/current.json", testdata::kManifestJson, 0644));
  base::Result<Manifest> got = LoadCachedManifest();
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value == testdata::SampleManifest());

  // Without HOME the runtime directory cannot be resolved, and loading fails.
  testing::ScopedEnv no_home = testing::ScopedEnv::Unset("HOME");
  EXPECT_TRUE(LoadCachedManifest().err);
}

TEST_F(ManifestFetchTest, TemporaryFilesOfKilledWritesGoWhenTheCachedManifestIsRead) {
  const std::string dir = home_.Join(".local/share/larkspindle/runtime/manifests");
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  ASSERT_FALSE(base::WriteFile(dir + "/current.json", testdata::kManifestJson, 0644));
  testing::WriteStaleFile(dir + "/.current.json.tmp-ab", "{");
  testing::WriteStaleFile(dir + "/current.json.tmp", "{");
  ASSERT_FALSE(base::WriteFile(dir + "/.current.json.tmp-live", "{", 0600));

  // The two stale temporary names are removed, while the freshly written one and current.json
  // stay, and current.json still loads.
  ASSERT_FALSE(LoadCachedManifest().err);
  EXPECT_EQ(testing::DirEntries(dir), (std::vector<std::string>{".current.json.tmp-live", "current.json"}));
}

// The channel URL is taken from the first source that is not blank: the environment variable, then
// channel-manifest-url.txt, then manifest-url.txt, then the built-in default. Each value is
// trimmed.
TEST(ResolveChannelManifestURL, Order) {
  testing::TempDir app_root;
  testing::ScopedEnv env = testing::ScopedEnv::Unset(kChannelManifestURLEnv);
  EXPECT_EQ(ResolveChannelManifestURL(app_root.path()), kDefaultChannelManifestURL);
  EXPECT_TRUE(base::HasPrefix(kDefaultChannelManifestURL, "https://"));
  EXPECT_TRUE(base::HasSuffix(kDefaultChannelManifestURL, "/channels/beta.json"));

  // An empty channel-manifest-url.txt gives way to manifest-url.txt.
  app_root.WriteFile("bundled/runtime/channel-manifest-url.txt", " \n");
  app_root.WriteFile("bundled/runtime/manifest-url.txt", "  http://127.0.0.1:9/m.json\n");
  EXPECT_EQ(ResolveChannelManifestURL(app_root.path()), "http://127.0.0.1:9/m.json");
  app_root.WriteFile("bundled/runtime/channel-manifest-url.txt", "http://127.0.0.1:9/c.json");
  // A trailing slash on the app root still finds the files.
  EXPECT_EQ(ResolveChannelManifestURL(app_root.path() + "/"), "http://127.0.0.1:9/c.json");

  {
    // Blank environment variable: the files decide.
    testing::ScopedEnv blank(kChannelManifestURLEnv, " \t ");
    EXPECT_EQ(ResolveChannelManifestURL(app_root.path()), "http://127.0.0.1:9/c.json");
  }
  testing::ScopedEnv set(kChannelManifestURLEnv, " http://127.0.0.1:9/env.json ");
  EXPECT_EQ(ResolveChannelManifestURL(app_root.path()), "http://127.0.0.1:9/env.json");
  // NewManager without options resolves the URL in the same order.
  EXPECT_EQ(NewManager(app_root.path(), "1")->channel_manifest_url(), "http://127.0.0.1:9/env.json");
}

// The runtime's own small files, replaced by what is no small regular file:
// each reader passes the file over at once, as it does an unreadable one.
TEST(RuntimeLocalFiles, WhatIsNoSmallRegularFileIsPassedOverAtOnce) {
  testing::TempHome home;
  testing::TempDir app_root;
  testing::ScopedEnv env = testing::ScopedEnv::Unset(kChannelManifestURLEnv);
  app_root.WriteFile("bundled/runtime/manifest-url.txt", "http://127.0.0.1:9/m.json");
  const ResourceDescriptor d = testdata::SampleManifest().resources.platform_tools.at(LS_PLATFORM_TAG);
  const std::string runtime_dir = home.Join(".local/share/larkspindle/runtime");
  const std::string state = runtime_dir + "/platform-tools/" LS_PLATFORM_TAG "/.resource.json";
  const std::string cached = runtime_dir + "/manifests/current.json";
  const std::string address = app_root.Join("bundled/runtime/channel-manifest-url.txt");
  // A valid state file is written first, so the path exists with content the reader accepts.
  ASSERT_FALSE(WriteResourceState(state, "platformTools", LS_PLATFORM_TAG, d, base::SystemTime{}));

  const struct {
    const char* name;
    std::string path;
    std::size_t cap;
    std::string content;  // what the reader accepts when small
    // passed_over succeeds only when the reader rejected the planted file: the state does not
    // match, the load error names the path, or the URL falls through to manifest-url.txt.
    std::function<::testing::AssertionResult()> passed_over;
  } readers[] = {
      {"resource state", state, kMaxLocalRecordBytes, testing::ReadAll(state),
       [&]() -> ::testing::AssertionResult {
         if (StateMatches(state, "platformTools", LS_PLATFORM_TAG, d)) return ::testing::AssertionFailure() << "matches";
         return ::testing::AssertionSuccess();
       }},
      {"cached manifest", cached, kMaxDocumentBytes, testdata::kManifestJson,
       [&]() -> ::testing::AssertionResult {
         const base::Error err = LoadCachedManifest().err;
         if (!err || err.message().find(cached) == std::string::npos) {
           return ::testing::AssertionFailure() << "loaded: " << err.message();
         }
         return ::testing::AssertionSuccess();
       }},
      {"manifest address", address, kMaxLocalRecordBytes,
       "http://127.0.0.1:9/" + std::string(testing::kHostileSentinel) + ".json",
       [&]() -> ::testing::AssertionResult {
         const std::string url = ResolveChannelManifestURL(app_root.path());
         if (url != "http://127.0.0.1:9/m.json") return ::testing::AssertionFailure() << url;
         return ::testing::AssertionSuccess();
       }},
  };
  for (const auto& r : readers) {
    for (const auto& c : testing::kHostileFiles) {
      SCOPED_TRACE(std::string(r.name) + " " + c.name);
      // Each hostile kind is planted with the reader's cap and accepted content, then passed_over
      // is run under ReturnsPromptly.
      testing::PlantHostileFile(r.path, c.kind, r.cap, r.content);
      EXPECT_TRUE(testing::ReturnsPromptly(c.name, r.passed_over));
    }
  }
}

}  // namespace
}  // namespace larkspindle::runtime
