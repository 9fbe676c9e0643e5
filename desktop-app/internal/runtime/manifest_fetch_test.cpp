#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/runtime/manifest.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/http_fixture.h"
#include "testing/file_checks.h"
#include "testing/temp_dir.h"

namespace larkspindle::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string channelJson(const std::string& runtimeUrl, const std::string& sha) {
  return R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":")" + runtimeUrl +
         R"(","manifestSha256":")" + sha + R"("}})";
}

// A release channel on 127.0.0.1: /channel.json points at /runtime.json with
// the digest of whatever runtime body is set. Requests are counted.
class ChannelServer {
 public:
  ChannelServer() {
    http_ = std::make_unique<testing::HttpFixture>();
    http_->server().Get("/channel.json", [this](const httplib::Request&, httplib::Response& res) {
      ++channelHits;
      std::lock_guard<std::mutex> lock(mu_);
      if (status_ != 200) {
        res.status = status_;
        return;
      }
      res.set_content(channel_, "application/json");
    });
    http_->server().Get("/runtime.json", [this](const httplib::Request&, httplib::Response& res) {
      ++runtimeHits;
      std::lock_guard<std::mutex> lock(mu_);
      if (runtimeStatus_ != 200) {
        res.status = runtimeStatus_;
        return;
      }
      res.set_content(runtime_, "application/json");
    });
    setRuntime(encodeManifest(testdata::manifest()));
  }

  // Serves body as the runtime manifest; the channel names sha (the body's
  // own digest when empty).
  void setRuntime(const std::string& body, const std::string& sha = "") {
    std::lock_guard<std::mutex> lock(mu_);
    runtime_ = body;
    channel_ = channelJson(http_->url("/runtime.json"), sha.empty() ? base::Sha256Hex(body) : sha);
  }
  void setChannel(const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    channel_ = body;
  }
  void setStatus(int channel, int runtime = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = channel;
    runtimeStatus_ = runtime;
  }
  std::string channelUrl() const { return http_->url("/channel.json"); }
  std::string runtimeUrl() const { return http_->url("/runtime.json"); }
  // Closes the port: requests then fail without an answer.
  void stop() { http_.reset(); }

  std::atomic<int> channelHits{0};
  std::atomic<int> runtimeHits{0};

 private:
  std::unique_ptr<testing::HttpFixture> http_;
  std::mutex mu_;
  std::string channel_;
  std::string runtime_;
  int status_ = 200;
  int runtimeStatus_ = 200;
};

class ManifestFetchTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> newManager(const std::string& url) {
    ManagerOptions o;
    o.clock = clock_;
    o.channel_manifest_url = url;
    o.httpTimeout = 20s;
    return NewManager(home_.path(), " 0.2.0 ", o);
  }
  std::string currentJsonPath() const { return home_.Join("Library/Application Support/LarkSpindle/runtime/manifests/current.json"); }

  testing::TempHome home_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::SystemTime{} + 1000000h);
  ChannelServer server_;
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(ManifestFetchTest, FetchManifestFollowsTheChannel) {
  auto m = newManager(server_.channelUrl());
  EXPECT_EQ(m->desktopVersion(), "0.2.0");
  EXPECT_EQ(m->platform(), "darwin-arm64");
  base::Result<Manifest> got = m->fetchManifest(ctx_);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value == testdata::manifest());

  // The digest in the channel may be written in capital letters and with
  // surrounding blanks.
  const std::string body = encodeManifest(testdata::manifest());
  server_.setRuntime(body, "  " + base::ToUpperAscii(base::Sha256Hex(body)) + " ");
  got = m->fetchManifest(ctx_);
  EXPECT_FALSE(got.err) << got.err.message();
  // The channel manifest itself is never cached.
  EXPECT_FALSE(m->fetchChannelManifest(ctx_).err);
  EXPECT_EQ(server_.channelHits, 3);
  EXPECT_EQ(server_.runtimeHits, 2);
}

TEST_F(ManifestFetchTest, RuntimeManifestErrors) {
  auto m = newManager(server_.channelUrl());
  const std::string good = encodeManifest(testdata::manifest());
  Manifest bad = testdata::manifest();
  bad.schemaVersion = 2;
  Manifest evil = testdata::manifest();
  evil.resources.watch_apk.artifact = "../evil";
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
      {"validation", encodeManifest(bad), "", "不支持的 runtime manifest schemaVersion：2", false},
      {"artifact outside downloads", encodeManifest(evil), "", "watchApk artifact 不是合法的文件名：\"../evil\"", false},
  };
  for (const auto& c : cases) {
    server_.setRuntime(c.body, c.sha);
    base::Result<Manifest> got = m->fetchManifest(ctx_);
    if (c.prefix) {
      EXPECT_TRUE(base::HasPrefix(got.err.message(), c.want)) << c.what << ": " << got.err.message();
    } else {
      EXPECT_EQ(got.err.message(), c.want) << c.what;
    }
  }

  server_.setRuntime(good);
  server_.setStatus(200, 404);
  EXPECT_EQ(m->fetchManifest(ctx_).err.message(), "下载runtime manifest失败：HTTP 404");
  EXPECT_EQ(m->fetchRuntimeManifest(ctx_, " \t", "ab").err.message(), "未配置 runtime manifest 地址");
}

// Bodies are read up to 2 MiB; a longer document is cut and so fails its
// digest.
TEST_F(ManifestFetchTest, DocumentCap) {
  auto m = newManager(server_.channelUrl());
  Manifest big = testdata::manifest();
  big.notes = "";
  const size_t base = encodeManifest(big).size();
  big.notes = std::string(kMaxDocumentBytes - base, 'n');
  const std::string exact = encodeManifest(big);
  ASSERT_EQ(exact.size(), kMaxDocumentBytes);
  server_.setRuntime(exact);
  base::Result<Manifest> got = m->fetchManifest(ctx_);
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.notes.size(), kMaxDocumentBytes - base);

  big.notes += "n";
  server_.setRuntime(encodeManifest(big));
  EXPECT_EQ(m->fetchManifest(ctx_).err.message(), "runtime manifest sha256 校验失败");
}

// A body that breaks off is a read failure named after the document; a
// status other than 200 decides first, whatever happens to the body.
TEST_F(ManifestFetchTest, BodyThatBreaksOff) {
  testing::HttpFixture cut;
  for (const auto& [path, status] : {std::pair{"/cut-200.json", 200}, std::pair{"/cut-502.json", 502}}) {
    const int code = status;
    cut.server().Get(path, [code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      // Announces 100 bytes, sends 10, then drops the connection.
      res.set_content_provider(100, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(R"({"schemaV)", 10);
        return false;
      });
    });
  }
  const std::string ok = cut.url("/cut-200.json");
  const std::string bad = cut.url("/cut-502.json");
  auto viaChannel = [&](const std::string& url) { return newManager(url)->fetchChannelManifest(ctx_).err; };
  auto m = newManager(server_.channelUrl());
  const struct {
    const char* what;
    base::Error err;
    std::string want;
  } cases[] = {
      {"channel manifest", viaChannel(ok), "读取channel manifest失败"},
      {"runtime manifest", m->fetchRuntimeManifest(ctx_, ok, "ab").err, "读取runtime manifest失败"},
      {"changelog", m->fetchDesktopReleaseNotes(ctx_, ok).err, "读取changelog失败"},
      {"status first", viaChannel(bad), "下载channel manifest失败：HTTP 502"},
      {"status first (runtime)", m->fetchRuntimeManifest(ctx_, bad, "ab").err, "下载runtime manifest失败：HTTP 502"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want) << c.what;
}

TEST_F(ManifestFetchTest, ChannelManifestErrors) {
  EXPECT_EQ(newManager(" ")->fetchChannelManifest(ctx_).err.message(), "未配置 channel manifest 地址");
  EXPECT_EQ(newManager("ftp://127.0.0.1/x.json")->fetchChannelManifest(ctx_).err.message(),
            "下载channel manifest失败：Get \"ftp://127.0.0.1/x.json\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(newManager("http://127.0.0.1:1/%zz.json")->fetchChannelManifest(ctx_).err.message(),
            "构造channel manifest请求失败");

  auto m = newManager(server_.channelUrl());
  server_.setStatus(500);
  EXPECT_EQ(m->fetchChannelManifest(ctx_).err.message(), "下载channel manifest失败：HTTP 500");
  server_.setStatus(200);
  server_.setChannel("{\"schemaVersion\":");
  base::Error err = m->fetchChannelManifest(ctx_).err;
  EXPECT_TRUE(base::HasPrefix(err.message(), "解析 channel manifest 失败：")) << err.message();
  server_.setChannel(R"({"schemaVersion":2,"channel":"beta"})");
  EXPECT_EQ(m->fetchChannelManifest(ctx_).err.message(), "不支持的 channel manifest schemaVersion：2");
  // The runtime manifest is not asked for when the channel fails.
  EXPECT_EQ(m->fetchManifest(ctx_).err.message(), "不支持的 channel manifest schemaVersion：2");
  EXPECT_EQ(server_.runtimeHits, 0);

  // A caller that has given up: no request goes out.
  server_.setChannel(channelJson(server_.runtimeUrl(), "ab"));
  auto [cancelled, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  const int before = server_.channelHits;
  err = m->fetchChannelManifest(cancelled).err;
  EXPECT_TRUE(base::HasPrefix(err.message(), "下载channel manifest失败：")) << err.message();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  EXPECT_EQ(server_.channelHits, before);

  const std::string url = server_.channelUrl();
  server_.stop();
  err = m->fetchChannelManifest(ctx_).err;
  EXPECT_TRUE(base::HasPrefix(err.message(), "下载channel manifest失败：Get \"" + url + "\"")) << err.message();
}

TEST_F(ManifestFetchTest, CacheFreshnessAndFallbacks) {
  const mode_t oldMask = ::umask(022);
  // The served document is laid out differently from what we write, so the
  // file shows our own encoding rather than the downloaded bytes.
  base::Json compact = base::ToJson(testdata::manifest());
  server_.setRuntime(base::EncodeJson(compact, {.indent = -1}));

  auto m = newManager(server_.channelUrl());
  base::Result<Manifest> got = m->currentManifest(ctx_);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value == testdata::manifest());
  EXPECT_EQ(readAll(currentJsonPath()), testdata::kManifestJson);
  struct stat st{};
  ASSERT_EQ(::stat(currentJsonPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(server_.channelHits, 1);

  // Fresh for 15 minutes: no request.
  clock_->Advance(15min - 1s);
  EXPECT_FALSE(m->currentManifest(ctx_).err);
  EXPECT_EQ(server_.channelHits, 1);

  // At 15 minutes it is fetched again, and the new copy is used.
  Manifest next = testdata::manifest();
  next.release_slug = "r-2026-02";
  server_.setRuntime(encodeManifest(next));
  clock_->Advance(1s);
  got = m->currentManifest(ctx_);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.release_slug, "r-2026-02");
  EXPECT_EQ(server_.channelHits, 2);
  EXPECT_EQ(server_.runtimeHits, 2);
  ASSERT_FALSE(LoadCachedManifest().err);
  EXPECT_EQ(LoadCachedManifest().value.release_slug, "r-2026-02");

  // Stale and the server fails: the copy in memory, no error; every call
  // tries again.
  server_.setStatus(503);
  clock_->Advance(16min);
  got = m->currentManifest(ctx_);
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.release_slug, "r-2026-02");
  EXPECT_FALSE(m->currentManifest(ctx_).err);
  EXPECT_EQ(server_.channelHits, 4);

  // A new manager with the server down starts from current.json, and tries
  // the network at every later call until one succeeds.
  auto fresh = newManager(server_.channelUrl());
  got = fresh->currentManifest(ctx_);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.release_slug, "r-2026-02");
  EXPECT_EQ(server_.channelHits, 5);
  EXPECT_FALSE(fresh->currentManifest(ctx_).err);
  EXPECT_EQ(server_.channelHits, 6);
  server_.setStatus(200);
  server_.setRuntime(encodeManifest(testdata::manifest()));
  got = fresh->currentManifest(ctx_);
  EXPECT_EQ(got.value.release_slug, "r-2026-01");
  EXPECT_EQ(server_.channelHits, 7);
  EXPECT_FALSE(fresh->currentManifest(ctx_).err);
  EXPECT_EQ(server_.channelHits, 7);
  EXPECT_EQ(readAll(currentJsonPath()), testdata::kManifestJson);
  ::umask(oldMask);
}

TEST_F(ManifestFetchTest, NoCopyAnywhereGivesTheFetchError) {
  auto m = newManager(server_.channelUrl());
  server_.stop();
  base::Error err = m->currentManifest(ctx_).err;
  EXPECT_TRUE(base::HasPrefix(err.message(), "下载channel manifest失败：")) << err.message();
  EXPECT_FALSE(fs::exists(currentJsonPath()));
}

TEST_F(ManifestFetchTest, UnwritableCacheFailsTheCall) {
  auto m = newManager(server_.channelUrl());
  // The configuration directory's parent is a regular file.
  ASSERT_FALSE(base::WriteFile(home_.Join("Library"), "file", 0644));
  base::Error err = m->currentManifest(ctx_).err;
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
  // The fetched manifest was dropped: the next call fetches again.
  ASSERT_FALSE(base::RemoveIfExists(home_.Join("Library")));
  EXPECT_FALSE(m->currentManifest(ctx_).err);
  EXPECT_EQ(server_.channelHits, 2);
}

TEST_F(ManifestFetchTest, LoadCachedManifest) {
  base::Error err = LoadCachedManifest().err;
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();

  const std::string dir = home_.Join("Library/Application Support/LarkSpindle/runtime/manifests");
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  ASSERT_FALSE(base::WriteFile(dir + "/current.json", "{oops", 0644));
  err = LoadCachedManifest().err;
  EXPECT_TRUE(base::HasPrefix(err.message(), "解析 runtime manifest 失败：")) << err.message();

  Manifest bad = testdata::manifest();
  bad.channel = "";
  ASSERT_FALSE(base::WriteFile(dir + "/current.json", encodeManifest(bad), 0644));
  EXPECT_EQ(LoadCachedManifest().err.message(), "runtime manifest 缺少 channel");

  // No digest is tested for the file on disk.
  ASSERT_FALSE(base::WriteFile(dir + "/current.json", testdata::kManifestJson, 0644));
  base::Result<Manifest> got = LoadCachedManifest();
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value == testdata::manifest());

  testing::ScopedEnv noHome = testing::ScopedEnv::Unset("HOME");
  EXPECT_TRUE(LoadCachedManifest().err);
}

TEST_F(ManifestFetchTest, TemporaryFilesOfKilledWritesGoWhenTheCachedManifestIsRead) {
  const std::string dir = home_.Join("Library/Application Support/LarkSpindle/runtime/manifests");
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  ASSERT_FALSE(base::WriteFile(dir + "/current.json", testdata::kManifestJson, 0644));
  testing::WriteStaleFile(dir + "/.current.json.tmp-ab", "{");
  testing::WriteStaleFile(dir + "/current.json.tmp", "{");
  ASSERT_FALSE(base::WriteFile(dir + "/.current.json.tmp-live", "{", 0600));

  ASSERT_FALSE(LoadCachedManifest().err);
  EXPECT_EQ(testing::DirEntries(dir), (std::vector<std::string>{".current.json.tmp-live", "current.json"}));
}

TEST(ResolveChannelManifestURL, Order) {
  testing::TempDir appRoot;
  testing::ScopedEnv env = testing::ScopedEnv::Unset(kChannelManifestURLEnv);
  EXPECT_EQ(resolveChannelManifestURL(appRoot.path()), kDefaultChannelManifestURL);
  EXPECT_TRUE(base::HasPrefix(kDefaultChannelManifestURL, "https://"));
  EXPECT_TRUE(base::HasSuffix(kDefaultChannelManifestURL, "/channels/beta.json"));

  // An empty channel-manifest-url.txt gives way to manifest-url.txt.
  appRoot.WriteFile("bundled/runtime/channel-manifest-url.txt", " \n");
  appRoot.WriteFile("bundled/runtime/manifest-url.txt", "  http://127.0.0.1:9/m.json\n");
  EXPECT_EQ(resolveChannelManifestURL(appRoot.path()), "http://127.0.0.1:9/m.json");
  appRoot.WriteFile("bundled/runtime/channel-manifest-url.txt", "http://127.0.0.1:9/c.json");
  EXPECT_EQ(resolveChannelManifestURL(appRoot.path() + "/"), "http://127.0.0.1:9/c.json");

  {
    // Blank environment variable: the files decide.
    testing::ScopedEnv blank(kChannelManifestURLEnv, " \t ");
    EXPECT_EQ(resolveChannelManifestURL(appRoot.path()), "http://127.0.0.1:9/c.json");
  }
  testing::ScopedEnv set(kChannelManifestURLEnv, " http://127.0.0.1:9/env.json ");
  EXPECT_EQ(resolveChannelManifestURL(appRoot.path()), "http://127.0.0.1:9/env.json");
  EXPECT_EQ(NewManager(appRoot.path(), "1")->channelManifestURL(), "http://127.0.0.1:9/env.json");
}

}  // namespace
}  // namespace larkspindle::runtime
