/*
 * Exercises the runtime resource manager end to end against a local HTTP server, as it prepares
 * platform tools, the watch package and cloudflared from a channel manifest. ResourceServer
 * publishes the channel JSON, the runtime manifest whose digest the channel carries, and
 * artifacts; each artifact is answered by a chosen Serve mode and every request is counted.
 * EnsureTest builds the archives in SetUp and publishes them with a manifest. It creates managers
 * wired to that server and to an observer that gathers every progress record. TearDown waits for
 * each manager's background run before restoring the umask. The free tests at the end check
 * progress JSON, the speed formula, state file matching and file readiness on their own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/runtime/manager.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "testing/http_fixture.h"
#include "testing/file_checks.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testdata::ArchiveMember;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, because
// the stream buffer reports end of input at once.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses lstat, so a symlink reports its own mode and not its target's. Returns 0 when the path is
// missing. Masks to the permission, setuid, setgid and sticky bits, so results compare directly
// with literals such as 0755.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Deterministic filler that does not compress away.
std::string Filler(size_t n, uint32_t seed) {
  // Returns n bytes that depend only on seed. The same seed always rebuilds the same body, which
  // is how installed files are compared with what was published.
  std::string s(n, '\0');
  // The state comes from the seed; the three shift-xor steps below advance it once per byte, and
  // each byte keeps its low eight bits.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// data as one gzip stream, the way a server sends a body with
// "Content-Encoding: gzip".
std::string Gzip(const std::string& data) {
  // Uses libarchive's raw format with a gzip filter, so the output is one gzip stream of data with
  // no archive container around it.
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  // Without this setting the last block would be padded to the writer's block size, and trailing
  // zeros would follow the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  // open_memory writes into this fixed buffer and reports the bytes it used. The 64 KiB margin
  // leaves room for filler that gzip cannot shrink.
  std::string out(data.size() + 64 * 1024, '\0');
  size_t used = 0;
  bool ok = archive_write_open_memory(a, out.data(), out.size(), &used) == ARCHIVE_OK;
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "body");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  // The header must come before the data. Data counts as written only when every byte was
  // accepted.
  ok = ok && archive_write_header(a, e) == ARCHIVE_OK &&
       archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
  archive_entry_free(e);
  // Close is evaluated before the earlier result so it always runs; it flushes the gzip trailer
  // that a stream needs to be complete.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  EXPECT_TRUE(ok);
  // Trims the buffer to the bytes libarchive actually produced.
  out.resize(used);
  return out;
}

// How the server answers for one artifact.
enum class Serve { kNormal, kCorrupt, kShort, kLong, kNotFound, kStall, kChunked, kGate, kGzip };

// A release channel and its artifacts on 127.0.0.1, with request counters.
class ResourceServer {
 public:
  // Registers three routes on one fixture: the channel document, the runtime manifest, and
  // artifacts under /files/.
  ResourceServer() {
    http_ = std::make_unique<testing::HttpFixture>();
    // channel_hits_ is atomic and is bumped before the lock. Each run that fetches the manifest
    // asks for the channel once, so tests count runs with it.
    http_->server().Get("/channel.json", [this](const httplib::Request&, httplib::Response& res) {
      ++channel_hits_;
      std::lock_guard<std::mutex> lock(mu_);
      res.set_content(channel_, "application/json");
    });
    http_->server().Get("/runtime.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.set_content(runtime_, "application/json");
    });
    // The regex capture is the artifact name that ServeFile looks up in files_.
    http_->server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ServeFile(req.matches[1], res);
    });
  }
  // Releasing in the destructor wakes any gated handler, so server shutdown does not wait out the
  // 20 s gate.
  ~ResourceServer() { Release(); }

  void SetFile(const std::string& name, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = std::move(body);
  }
  void SetServe(const std::string& name, Serve how) {
    std::lock_guard<std::mutex> lock(mu_);
    serve_[name] = how;
  }
  // Encodes outside the lock, then stores the body together with a channel document. That document
  // points at /runtime.json and carries the SHA-256 of exactly this body, so the manager sees the
  // pair as matching.
  void SetManifest(const Manifest& m) {
    const std::string body = EncodeManifest(m);
    std::lock_guard<std::mutex> lock(mu_);
    runtime_ = body;
    channel_ = R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":")" + http_->url("/runtime.json") +
               R"(","manifestSha256":")" + base::Sha256Hex(body) + R"("}})";
  }
  // Lets gated downloads go on.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Uses operator[], so a name never requested reads as 0 and is recorded in the map.
  int Hits(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_[name];
  }
  // Sums every artifact request, including those answered with 404.
  int ArtifactHits() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [name, count] : hits_) n += count;
    return n;
  }
  std::string Url(const std::string& path) const { return http_->url(path); }
  // Destroying the fixture closes the listener; every later request fails to connect.
  void Stop() { http_.reset(); }

  std::atomic<int> channel_hits_{0};

 private:
  // Counts the hit under the lock before anything else, so refused and gated requests are counted
  // too.
  void ServeFile(const std::string& name, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    ++hits_[name];
    const auto it = files_.find(name);
    // Names without a SetServe entry are served normally.
    const Serve how = serve_.count(name) ? serve_[name] : Serve::kNormal;
    // A missing file and kNotFound both give a bare 404 with no body.
    if (it == files_.end() || how == Serve::kNotFound) {
      res.status = 404;
      return;
    }
    // Copies the stored body so the changes below never touch files_.
    std::string body = it->second;
    if (how == Serve::kGate) {
      // wait_for drops the lock while waiting and the predicate ignores spurious wakeups. The hit
      // is already counted, so a caller that waits for Hits == 1 knows the request is parked here.
      cv_.wait_for(lock, 20s, [this] { return released_; });
    }
    // The body is altered and encoded without the lock, so other requests and setters are not held
    // up.
    lock.unlock();
    switch (how) {
      case Serve::kCorrupt:
        // Flips one byte in the middle: the length still matches the manifest but the digest does
        // not.
        body[body.size() / 2] ^= 0x5a;
        break;
      case Serve::kShort:
        // Drops the last 7 bytes, so the length no longer matches the manifest.
        body.resize(body.size() - 7);
        break;
      case Serve::kLong:
        // Appends 100000 filler bytes past the published body.
        body += Filler(100000, 3);
        break;
      case Serve::kStall: {
        // The shared pointer keeps the body alive for the provider, which httplib calls after
        // ServeFile has returned.
        auto shared = std::make_shared<std::string>(std::move(body));
        testing::HttpFixture* fixture = http_.get();
        // The full length is announced, but only half is sent. The next call parks until the
        // fixture is stopped or 30 s pass, then returns false, which aborts the response.
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [shared, fixture](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(shared->data(), shared->size() / 2);
                                     return true;
                                   }
                                   fixture->HoldUntilStopped(30s);
                                   return false;
                                 });
        return;
      }
      case Serve::kChunked: {
        // A chunked answer carries no Content-Length, so the client only learns the total from the
        // manifest.
        auto shared = std::make_shared<std::string>(std::move(body));
        res.set_chunked_content_provider("application/octet-stream",
                                         [shared](size_t offset, httplib::DataSink& sink) {
                                           // offset is the number of bytes already sent; once it
                                           // reaches the end, the stream is closed.
                                           if (offset >= shared->size()) {
                                             sink.done();
                                             return true;
                                           }
                                           // Sends at most 64 KiB per call. For example, a
                                           // 300000-byte body goes out as four full pieces and one
                                           // of 37856 bytes.
                                           const size_t n = std::min<size_t>(65536, shared->size() - offset);
                                           sink.write(shared->data() + offset, n);
                                           return true;
                                         });
        return;
      }
      case Serve::kGzip:
        // Content-Length counts the encoded bytes.
        body = Gzip(body);
        // The header tells the client to decode the body, while httplib's Content-Length counts
        // the gzip bytes.
        res.set_header("Content-Encoding", "gzip");
        break;
      default:
        break;
    }
    res.set_content(body, "application/octet-stream");
  }

  // Owns the HTTP fixture; Stop resets it, and a stalled provider holds only a raw pointer to it.
  std::unique_ptr<testing::HttpFixture> http_;
  // Guards every field below except http_.
  std::mutex mu_;
  // Wakes gated handlers when Release is called.
  std::condition_variable cv_;
  // Once set, it stays true, so requests gated after the release go straight through.
  bool released_ = false;
  std::string channel_;
  std::string runtime_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Serve> serve_;
  // Requests per artifact name, counted before any answer is chosen.
  std::map<std::string, int> hits_;
};

// Names the artifacts are published and kept under; the cloudflared name embeds the platform tag.
constexpr const char* kPtName = "platform-tools-linux.zip";
constexpr const char* kApkName = "larkspindle-watch-1.4.0.apk";
constexpr const char* kCfName = "cloudflared-" LS_PLATFORM_TAG ".tgz";

class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask makes the modes of extracted and written files predictable; TearDown restores
    // the old mask.
    old_mask_ = ::umask(022);
    // The work directory only holds the archives until they are read into memory.
    testing::TempDir work;
    const std::string pt_path = work.Join("pt.zip");
    // The zip has a top directory, an executable, a library, a 0600 file, an entry outside the top
    // directory and one that climbs upward. The expected result is only the top directory's
    // content, with that prefix stripped.
    ASSERT_EQ(testdata::WriteTestArchive(pt_path, "zip",
                                         {
                                             {"platform-tools/", "", 0755, true},
                                             {"platform-tools/adb", adb_body_, 0755},
                                             {"platform-tools/lib/libusb.so", "lib", 0644},
                                             {"platform-tools/private.txt", "secret", 0600},
                                             {"other/x", "outside the top directory", 0644},
                                             {"../evil-zip", "escape", 0644},
                                         }),
              "");
    // The tgz has no top directory and includes an absolute member path, which must not be written
    // outside the install directory.
    ASSERT_EQ(testdata::WriteTestArchive(work.Join("cf.tgz"), "tgz",
                                         {
                                             {"cloudflared", cloudflared_body_, 0755},
                                             {"README", "read me", 0600},
                                             {"/abs/evil", "escape", 0644},
                                         }),
              "");
    // Archive bytes are kept so descriptors can hash them and tests can compare downloads with
    // them.
    pt_ = ReadAll(pt_path);
    cf_ = ReadAll(work.Join("cf.tgz"));
    server_.SetFile(kPtName, pt_);
    server_.SetFile(kApkName, apk_);
    server_.SetFile(kCfName, cf_);
    // Built only after pt_ and cf_ are filled, because each descriptor hashes its body.
    manifest_ = MakeManifest();
    server_.SetManifest(manifest_);
  }
  void TearDown() override {
    // Each manager's background run must end before the umask changes and the temporary home goes
    // away.
    for (const auto& m : managers_) {
      EXPECT_TRUE(testing::WaitUntil([&] { return !m->EnsureRunning(); }, 30s));
    }
    ::umask(old_mask_);
  }

  // Describes one published artifact. size_bytes is the body's exact length, which the size check
  // compares against the received bytes.
  ResourceDescriptor Descriptor(const std::string& name, const std::string& body) {
    ResourceDescriptor d;
    d.version = "1.0.0";
    d.artifact = name;
    d.url = server_.Url("/files/" + name);
    d.sha256 = base::ToUpperAscii(base::Sha256Hex(body));  // either letter case
    d.size_bytes = static_cast<int64_t>(body.size());
    return d;
  }

  // Builds a manifest where each descriptor matches what the server publishes; platform entries
  // are keyed by the current platform tag.
  Manifest MakeManifest() {
    Manifest m;
    m.schema_version = 1;
    m.channel = "beta";
    m.generated_at = "2026-01-02T03:04:05Z";
    m.release_slug = "r-1";
    m.desktop_min_version = "0.1.0";
    m.resources.watch_apk = Descriptor(kApkName, apk_);
    m.resources.watch_apk.version_name = "1.4.0";
    m.resources.watch_apk.version_code = 140;
    ResourceDescriptor pt = Descriptor(kPtName, pt_);
    pt.archive_kind = "zip";
    pt.bin_relative_path = "platform-tools/adb";
    // extra_files makes the library a requirement for the install to count as ready.
    pt.extra_files = {"platform-tools/lib/libusb.so"};
    m.resources.platform_tools[LS_PLATFORM_TAG] = pt;
    ResourceDescriptor cf = Descriptor(kCfName, cf_);
    // The spaces and upper case check that the archive kind is trimmed and compared without regard
    // to case before dispatch.
    cf.archive_kind = " TGZ ";
    cf.bin_relative_path = "cloudflared";
    m.resources.cloudflared[LS_PLATFORM_TAG] = cf;
    return m;
  }

  std::shared_ptr<Manager> MakeManager(ManagerOptions o = {}) {
    o.channel_manifest_url = channel_url_;
    // Only a timeout of exactly 90 s is cut to 20 s; any other value a test sets is kept.
    if (o.http_timeout == std::chrono::milliseconds(90s)) o.http_timeout = 20s;
    // The observer may run on a manager's background thread, so records are appended under
    // records_mu_.
    o.progress_observer = [this](const ResourceProgress& p) {
      std::lock_guard<std::mutex> lock(records_mu_);
      records_.push_back(p);
    };
    // "0.2.0" is the desktop version the manager reports. A manifest whose desktop_min_version is
    // higher blocks every run.
    auto m = NewManager(home_.path(), "0.2.0", o);
    // Every manager is kept so TearDown can wait for its runs.
    managers_.push_back(m);
    return m;
  }

  void RunAll(const std::shared_ptr<Manager>& m) {
    // StartEnsureAll returns at once, so completion is polled through EnsureRunning.
    m->StartEnsureAll();
    ASSERT_TRUE(testing::WaitUntil([&] { return !m->EnsureRunning(); }, 30s));
  }

  // Returns a copy taken under the lock, so callers can iterate while runs keep recording.
  std::vector<ResourceProgress> Records(const std::string& kind) {
    std::lock_guard<std::mutex> lock(records_mu_);
    std::vector<ResourceProgress> out;
    for (const auto& r : records_) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }
  // The messages of a kind's records, repeated "downloading" ones folded.
  std::vector<std::string> Messages(const std::string& kind) {
    // Only consecutive downloading records fold. For example, checking, downloading, downloading,
    // verifying becomes three entries, and a downloading record after verifying would appear
    // again.
    std::vector<std::string> out;
    std::string last_phase;
    for (const auto& r : Records(kind)) {
      if (r.phase == kPhaseDownloading && last_phase == kPhaseDownloading) continue;
      out.push_back(r.phase + " " + r.message);
      last_phase = r.phase;
    }
    return out;
  }
  // Lets a test look only at records made after this point.
  void ClearRecords() {
    std::lock_guard<std::mutex> lock(records_mu_);
    records_.clear();
  }

  // Rt() is the runtime root under the temporary home; Rt("downloads") is the kept-download
  // directory.
  std::string Rt(const std::string& rel = "") const {
    const std::string root = home_.Join(".local/share/larkspindle/runtime");
    return rel.empty() ? root : root + "/" + rel;
  }
  // Relative paths of everything below dir.
  static std::vector<std::string> Tree(const std::string& dir) {
    // A missing directory gives an empty list. Directories are listed too, so a tree holding
    // lib/libusb.so also lists "lib".
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Any path containing ".part" or ".tmp" counts, including directory names such as an unpacking
  // directory with a .tmp- suffix.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const std::string& p : Tree(Rt())) {
      if (base::Contains(p, ".part") || base::Contains(p, ".tmp")) out.push_back(p);
    }
    return out;
  }

  // Declared first, so the temporary home exists before anything that uses it.
  testing::TempHome home_;
  ResourceServer server_;
  // Must be declared after server_, because member initializers run in declaration order and this
  // one calls server_.
  const std::string channel_url_ = server_.Url("/channel.json");
  // Distinct seeds give the three bodies different bytes.
  const std::string adb_body_ = Filler(150000, 1);
  const std::string cloudflared_body_ = Filler(200000, 2);
  const std::string apk_ = Filler(300000, 4);
  std::string pt_;
  std::string cf_;
  Manifest manifest_;
  mode_t old_mask_ = 0;
  std::mutex records_mu_;
  std::vector<ResourceProgress> records_;
  std::vector<std::shared_ptr<Manager>> managers_;
  // Background context passed to every synchronous Ensure call.
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(EnsureTest, StatusBeforeAnyPreparation) {
  auto m = MakeManager();
  // A manager that has not run yet reports its platform and no resource records.
  runtime::Status s = m->Status();
  EXPECT_EQ(s.platform, LS_PLATFORM_TAG);
  EXPECT_TRUE(s.resources.empty());
  // An empty resource map still appears in the JSON, as an empty object.
  EXPECT_EQ(base::EncodeJson(base::ToJson(s), {.indent = -1}), R"({"platform":")" LS_PLATFORM_TAG R"(","resources":{}})");
}

TEST_F(EnsureTest, PreparesAllThreeAndReusesThem) {
  // One full run must install all three resources, record each step, and leave only the expected
  // files.
  auto m = MakeManager();
  RunAll(m);

  const runtime::Status s = m->Status();
  ASSERT_EQ(s.resources.size(), 3u);
  // The ready message each kind's record must show.
  const std::map<std::string, std::string> ready = {
      {"platformTools", "安装工具已就绪"}, {"watchApk", "手表安装包已就绪"}, {"cloudflared", "托管隧道组件已就绪"}};
  for (const auto& [kind, message] : ready) {
    const ResourceProgress& p = s.resources.at(kind);
    EXPECT_EQ(p.phase, "ready") << kind;
    EXPECT_TRUE(p.ready) << kind;
    EXPECT_EQ(p.message, message);
    EXPECT_EQ(p.percent, 100) << kind;
    EXPECT_GT(p.total, 0) << kind;
    EXPECT_EQ(p.downloaded, p.total) << kind;
    EXPECT_EQ(p.bytes_per_second, 0) << kind;
    EXPECT_EQ(p.version, "1.0.0");
    // updated_at must be a UTC timestamp ending in Z.
    EXPECT_TRUE(base::HasSuffix(p.updated_at, "Z")) << p.updated_at;
  }
  EXPECT_EQ(s.resources.at("watchApk").artifact, kApkName);
  EXPECT_EQ(s.resources.at("watchApk").total, static_cast<int64_t>(apk_.size()));

  // Every step of each resource, in order.
  EXPECT_EQ(Messages("platformTools"), (std::vector<std::string>{
                                           "checking 安装工具检查中",
                                           "downloading 正在下载安装工具",
                                           "verifying 安装工具校验中",
                                           "extracting 安装工具解压中",
                                           "ready 安装工具已就绪",
                                       }));
  // The watch package is not unpacked; after verifying, a second verifying record reports the copy
  // into place.
  EXPECT_EQ(Messages("watchApk"), (std::vector<std::string>{
                                      "checking 手表安装包检查中",
                                      "downloading 正在下载手表安装包",
                                      "verifying 手表安装包校验中",
                                      "verifying 正在写入手表安装包",
                                      "ready 手表安装包已就绪",
                                  }));
  EXPECT_EQ(Messages("cloudflared"), (std::vector<std::string>{
                                         "checking 托管隧道组件检查中",
                                         "downloading 正在下载托管隧道组件",
                                         "verifying 托管隧道组件校验中",
                                         "extracting 托管隧道组件解压中",
                                         "ready 托管隧道组件已就绪",
                                     }));
  // The last download record has the whole count.
  const auto apk_records = Records("watchApk");
  // Points to the last downloading record, whose count must equal the whole body.
  const ResourceProgress* last_download = nullptr;
  for (const auto& r : apk_records) {
    if (r.phase == kPhaseDownloading) last_download = &r;
  }
  ASSERT_NE(last_download, nullptr);
  EXPECT_EQ(last_download->downloaded, static_cast<int64_t>(apk_.size()));
  EXPECT_EQ(last_download->percent, 100);

  // The files, their modes, nothing from outside the top directory.
  const std::string pt = Rt("platform-tools/" LS_PLATFORM_TAG);
  // The zip's top directory is stripped. The entry outside it and the one climbing upward are
  // absent, and the state file sits beside the unpacked files.
  EXPECT_EQ(Tree(pt), (std::vector<std::string>{".resource.json", "adb", "lib", "lib/libusb.so", "private.txt"}));
  EXPECT_EQ(ReadAll(pt + "/adb"), adb_body_);
  // The executable keeps 0755 from its archive entry.
  EXPECT_EQ(ModeOf(pt + "/adb"), 0755u);
  EXPECT_EQ(ModeOf(pt + "/lib/libusb.so"), 0644u);
  EXPECT_EQ(ModeOf(pt + "/private.txt"), 0644u);  // zip: the mode of creation under umask 022
  // The install directory is 0755 even though it is made as a temporary directory first.
  EXPECT_EQ(ModeOf(pt), 0755u);
  const std::string cf = Rt("cloudflared/" LS_PLATFORM_TAG);
  EXPECT_EQ(Tree(cf), (std::vector<std::string>{".resource.json", "README", "cloudflared"}));
  EXPECT_EQ(ReadAll(cf + "/cloudflared"), cloudflared_body_);
  // The tgz keeps the executable bit but README ends up 0644, not the archived 0600.
  EXPECT_EQ(ModeOf(cf + "/cloudflared"), 0755u);
  EXPECT_EQ(ModeOf(cf + "/README"), 0644u);
  EXPECT_EQ(ReadAll(Rt("watch-apk/larkspindle-watch-release.apk")), apk_);
  EXPECT_EQ(ModeOf(Rt("watch-apk/larkspindle-watch-release.apk")), 0644u);
  // Each download is kept under its artifact name for later reuse.
  EXPECT_EQ(Tree(Rt("downloads")), (std::vector<std::string>{kCfName, kApkName, kPtName}));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // The climbing zip entry must not land anywhere outside the runtime tree.
  EXPECT_FALSE(fs::exists(home_.Join(".config/larkspindle/evil-zip")));

  // State files: 0644 in 0755 directories, the descriptor as written.
  for (const std::string& state : {pt + "/.resource.json", cf + "/.resource.json", Rt("watch-apk/metadata.json")}) {
    // The state files carry 0644 and their directories 0755.
    EXPECT_EQ(ModeOf(state), 0644u) << state;
    EXPECT_EQ(ModeOf(base::DirName(state)), 0755u) << state;
  }
  // The watch package's state file decodes back to the descriptor's identity.
  base::Result<ResourceState> st = DecodeResourceState(ReadAll(Rt("watch-apk/metadata.json")));
  ASSERT_FALSE(st.err) << st.err.message();
  EXPECT_EQ(st.value.kind, "watchApk");
  EXPECT_EQ(st.value.platform, LS_PLATFORM_TAG);
  EXPECT_EQ(st.value.sha256, manifest_.resources.watch_apk.sha256);
  EXPECT_EQ(st.value.version_code, 140);
  const std::string pt_state = ReadAll(pt + "/.resource.json");
  // The state file is pretty-printed with two-space indent, kind first and platform second.
  EXPECT_TRUE(base::HasPrefix(pt_state, "{\n  \"kind\": \"platformTools\",\n  \"platform\": \"" LS_PLATFORM_TAG "\",\n"))
      << pt_state;
  EXPECT_NE(pt_state.find("\"extraFiles\": [\n    \"platform-tools/lib/libusb.so\"\n  ],"), std::string::npos);
  // The state file does not end with a newline.
  EXPECT_FALSE(base::HasSuffix(pt_state, "\n"));

  // Again, with the manifest in memory and with a new manager: no download.
  EXPECT_EQ(server_.ArtifactHits(), 3);
  ClearRecords();
  // A second run on the same manager uses the manifest held in memory and finds each state file
  // matching.
  RunAll(m);
  // A new manager has nothing in memory; it must rely on what is on disk.
  auto again = MakeManager();
  RunAll(again);
  EXPECT_EQ(server_.ArtifactHits(), 3);
  // Both reruns show only checking and ready for cloudflared.
  EXPECT_EQ(Messages("cloudflared"), (std::vector<std::string>{"checking 托管隧道组件检查中", "ready 托管隧道组件已就绪",
                                                                "checking 托管隧道组件检查中", "ready 托管隧道组件已就绪"}));
  EXPECT_EQ(again->Status().resources.size(), 3u);

  // An installation that is gone is unpacked again from the kept download.
  ASSERT_FALSE(base::RemoveAll(cf));
  ClearRecords();
  // EnsureTunnel prepares cloudflared synchronously and returns its error; the kept download is
  // verified and unpacked without a request.
  ASSERT_FALSE(again->EnsureTunnel(ctx_));
  EXPECT_EQ(server_.ArtifactHits(), 3);
  EXPECT_EQ(Messages("cloudflared"), (std::vector<std::string>{
                                         "checking 托管隧道组件检查中",
                                         "verifying 托管隧道组件下载包已缓存",
                                         "extracting 托管隧道组件解压中",
                                         "ready 托管隧道组件已就绪",
                                     }));
  EXPECT_EQ(ReadAll(cf + "/cloudflared"), cloudflared_body_);
}

TEST_F(EnsureTest, FailedDownloadsLeaveNoPartFile) {
  // Each way the server can spoil the platform tools answer, with the exact error text it must
  // produce.
  const struct {
    Serve how;
    std::string message;
  } cases[] = {
      {Serve::kCorrupt, std::string("下载资源校验失败：") + kPtName},
      {Serve::kShort, std::string("下载资源大小不匹配：") + kPtName},
      {Serve::kLong, std::string("下载资源大小不匹配：") + kPtName},
      {Serve::kNotFound, "下载资源失败：HTTP 404"},
  };
  // One manager is reused, so each case also shows that the failure of the case before it left
  // nothing behind.
  auto m = MakeManager();
  for (const auto& c : cases) {
    server_.SetServe(kPtName, c.how);
    // The list is ordered; the failure of platform tools must end the run before the watch package
    // is looked at.
    base::Error err = m->Ensure(ctx_, {"platformTools", "watchApk"});
    EXPECT_EQ(err.message(), c.message);
    const runtime::Status s = m->Status();
    const ResourceProgress& p = s.resources.at("platformTools");
    EXPECT_EQ(p.phase, "error");
    EXPECT_FALSE(p.ready);
    EXPECT_EQ(p.message, c.message);
    // The error record resets downloaded to 0 and keeps the descriptor's size as the total.
    EXPECT_EQ(p.downloaded, 0);
    EXPECT_EQ(p.total, static_cast<int64_t>(pt_.size()));
    // The run ended there: the watch package was not touched.
    EXPECT_EQ(s.resources.count("watchApk"), 0u) << c.message;
    // A failed download keeps neither the part file nor the final file.
    EXPECT_EQ(Tree(Rt("downloads")), std::vector<std::string>{}) << c.message;
    EXPECT_FALSE(fs::exists(Rt("platform-tools/" LS_PLATFORM_TAG)));
  }
  // None of the failures let the run reach the watch package.
  EXPECT_EQ(server_.Hits(kApkName), 0);

  // A part file that cannot be written (every write to /dev/full fails).
  server_.SetServe(kPtName, Serve::kNormal);
  // A part file that is a symlink to /dev/full opens fine, but every write into it fails.
  ASSERT_FALSE(base::MkdirAll(Rt("downloads"), 0755));
  ASSERT_EQ(::symlink("/dev/full", Rt(std::string("downloads/") + kPtName + ".part").c_str()), 0);
  // The write failure gets its own message, distinct from the download and verification errors.
  EXPECT_EQ(m->Ensure(ctx_, {"platformTools"}).message(), "写入资源文件失败");
  EXPECT_EQ(m->Status().resources.at("platformTools").phase, "error");
  EXPECT_EQ(m->Status().resources.at("platformTools").message, "写入资源文件失败");
  // After the write failure even the symlink is gone from the downloads directory.
  EXPECT_EQ(Tree(Rt("downloads")), std::vector<std::string>{});

  // A kept download whose digest no longer matches is fetched again.
  server_.SetServe(kPtName, Serve::kNormal);
  // A kept download with the right name but the wrong digest is placed before the run.
  ASSERT_FALSE(base::MkdirAll(Rt("downloads"), 0755));
  ASSERT_FALSE(base::WriteFile(Rt(std::string("downloads/") + kPtName), "stale", 0644));
  // The stale file's digest does not match, so the artifact is fetched again and the run succeeds.
  EXPECT_FALSE(m->Ensure(ctx_, {"platformTools"}));
  // The stale bytes are replaced by the published archive.
  EXPECT_EQ(ReadAll(Rt(std::string("downloads/") + kPtName)), pt_);
}

// Requests that never reach the server: the texts name the step, the run
// ends there and nothing is left in the downloads directory.
TEST_F(EnsureTest, DownloadRequestFailures) {
  // The URL points at a fixture destroyed at the end of the block, so nothing listens there any
  // more.
  std::string closed;
  {
    testing::HttpFixture gone;
    closed = gone.url("/files/") + kPtName;
  }
  // One case fails while building the request, the other while sending it.
  const struct {
    const char* what;
    std::string url;
    std::string want;  // the whole message, or its beginning when prefix
    bool prefix;
  } cases[] = {
      {"cannot be built", "http://[::1/files/x.zip", "构造资源下载请求失败", false},
      {"no answer", closed, "下载资源失败：Get \"" + closed + "\": ", true},
  };
  // Each case gets a new manager, which reads the manifest with the changed URL.
  for (const auto& c : cases) {
    Manifest changed = manifest_;
    changed.resources.platform_tools[LS_PLATFORM_TAG].url = c.url;
    server_.SetManifest(changed);
    auto m = MakeManager();
    const std::string got = m->Ensure(ctx_, {"platformTools", "watchApk"}).message();
    // After the fixed prefix, the transport's own error text varies, so only the beginning is
    // compared.
    if (c.prefix) {
      EXPECT_TRUE(base::HasPrefix(got, c.want)) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
    const runtime::Status s = m->Status();
    EXPECT_EQ(s.resources.at("platformTools").phase, "error") << c.what;
    // The record's message is exactly the error returned to the caller.
    EXPECT_EQ(s.resources.at("platformTools").message, got) << c.what;
    EXPECT_EQ(s.resources.count("watchApk"), 0u) << c.what;
    EXPECT_EQ(Tree(Rt("downloads")), std::vector<std::string>{}) << c.what;
  }
  // Neither request reached the server.
  EXPECT_EQ(server_.ArtifactHits(), 0);
}

// Only the digest decides whether a kept download is used: a file shorter
// than the manifest now says is still taken when its digest matches.
TEST_F(EnsureTest, KeptDownloadCountsByDigestOnly) {
  // The first manager downloads and installs the watch package, keeping the download.
  ASSERT_FALSE(MakeManager()->Ensure(ctx_, {"watchApk"}));
  Manifest changed = manifest_;
  // A version change makes the installed copy out of date, so an install is due.
  changed.resources.watch_apk.version = "1.0.1";  // a new installation is due
  // The kept file is now 5 bytes shorter than the manifest says; only its digest is compared.
  changed.resources.watch_apk.size_bytes += 5;
  server_.SetManifest(changed);
  ClearRecords();
  auto m = MakeManager();
  ASSERT_FALSE(m->Ensure(ctx_, {"watchApk"}));
  // Still one request: the kept download was taken as is.
  EXPECT_EQ(server_.Hits(kApkName), 1);
  EXPECT_EQ(Messages("watchApk"), (std::vector<std::string>{
                                      "checking 手表安装包检查中",
                                      "verifying 手表安装包下载包已缓存",
                                      "verifying 正在写入手表安装包",
                                      "ready 手表安装包已就绪",
                                  }));
  // The record's total reports the new descriptor size, not the length of the kept file.
  EXPECT_EQ(m->Status().resources.at("watchApk").total, static_cast<int64_t>(apk_.size()) + 5);
  EXPECT_TRUE(StateMatches(Rt("watch-apk/metadata.json"), "watchApk", LS_PLATFORM_TAG, changed.resources.watch_apk));
}

TEST_F(EnsureTest, StalledDownloadFailsAtTheLimit) {
  // The stalled body must end the download either through the run's own limit or through the HTTP
  // exchange limit, whichever is short.
  const struct {
    const char* what;
    std::chrono::milliseconds http;
    std::chrono::milliseconds run;
  } cases[] = {
      {"run limit", 20s, 500ms},
      {"exchange limit", 500ms, 2min},
  };
  // The watch package stalls halfway; platform tools come first and are served normally.
  server_.SetServe(kApkName, Serve::kStall);
  for (const auto& c : cases) {
    ManagerOptions o;
    o.http_timeout = c.http;
    o.run_timeout = c.run;
    auto m = MakeManager(o);
    m->StartEnsureAll();
    ASSERT_TRUE(testing::WaitUntil([&] { return !m->EnsureRunning(); }, 30s)) << c.what;
    const runtime::Status s = m->Status();
    // Platform tools complete before the stall. The watch package fails, and cloudflared, which
    // comes after it, never starts.
    EXPECT_EQ(s.resources.at("platformTools").phase, "ready") << c.what;
    EXPECT_EQ(s.resources.at("watchApk").phase, "error") << c.what;
    // An interrupted body is reported with the same message as a failed write.
    EXPECT_EQ(s.resources.at("watchApk").message, "写入资源文件失败") << c.what;
    EXPECT_EQ(s.resources.count("cloudflared"), 0u) << c.what;
    // The half-written part file is removed when the stall ends the download.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(fs::exists(Rt(std::string("downloads/") + kApkName)));
  }
}

TEST_F(EnsureTest, BackgroundRequestsDuringARunAreDropped) {
  ManagerOptions o;
  // A zero fetch_ttl makes every run request the channel again, so channel_hits_ counts runs.
  o.fetch_ttl = std::chrono::nanoseconds(0);  // every run asks for the manifest
  auto m = MakeManager(o);
  // The gate holds the platform tools download until Release, keeping the first run busy.
  server_.SetServe(kPtName, Serve::kGate);
  m->StartEnsureInstaller();
  // Once the gated request arrives, the installer run is mid-download.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_.Hits(kPtName) == 1; }));
  EXPECT_TRUE(m->EnsureRunning());
  // Both background requests come while a run is active; neither may start a second run.
  m->StartEnsureAll();
  m->StartEnsureInstaller();
  // Records stay readable while the run holds its lock.
  EXPECT_EQ(m->Status().resources.at("platformTools").phase, "checking");

  // A synchronous caller waits for the run, then prepares its own resource.
  std::atomic<bool> tunnel_done{false};
  base::Error tunnel_err;
  // EnsureTunnel is synchronous. It blocks until the running preparation ends, then prepares
  // cloudflared itself.
  std::thread tunnel([&] {
    tunnel_err = m->EnsureTunnel(ctx_);
    tunnel_done = true;
  });
  server_.Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return !m->EnsureRunning() && tunnel_done; }, 30s));
  tunnel.join();
  EXPECT_FALSE(tunnel_err) << tunnel_err.message();
  // Two channel fetches: the installer run and the tunnel call.
  EXPECT_EQ(server_.channel_hits_, 2);  // the installer run and the tunnel; both background requests were dropped
  EXPECT_EQ(m->Status().resources.size(), 3u);
  // Each artifact was fetched once, though three callers asked for resources.
  EXPECT_EQ(server_.ArtifactHits(), 3);

  // After the run, the next request starts a new one.
  RunAll(m);
  // With no run active, a new request starts a run again.
  EXPECT_EQ(server_.channel_hits_, 3);
}

// An installer request while an all-resources run is under way is dropped;
// the run itself still prepares cloudflared.
TEST_F(EnsureTest, InstallerRequestDuringAnAllRun) {
  auto m = MakeManager();
  // The gate keeps the all-resources run busy on its first download.
  server_.SetServe(kPtName, Serve::kGate);
  m->StartEnsureAll();
  ASSERT_TRUE(testing::WaitUntil([&] { return server_.Hits(kPtName) == 1; }));
  m->StartEnsureInstaller();
  server_.Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return !m->EnsureRunning(); }, 30s));
  // A single channel fetch shows the installer request did not start a run of its own.
  EXPECT_EQ(server_.channel_hits_, 1);
  const runtime::Status s = m->Status();
  ASSERT_EQ(s.resources.count("cloudflared"), 1u);
  EXPECT_EQ(s.resources.at("cloudflared").phase, "ready");
  // One run only: platform tools were checked once.
  const std::vector<ResourceProgress> pt = Records("platformTools");
  // The platform tools checking record appears once, so only one run looked at them.
  EXPECT_EQ(std::count_if(pt.begin(), pt.end(), [](const ResourceProgress& p) { return p.phase == kPhaseChecking; }),
            1);
}

TEST_F(EnsureTest, ManifestProblemsChangeNoRecord) {
  ManagerOptions o;
  o.fetch_ttl = std::chrono::nanoseconds(0);
  auto m = MakeManager(o);
  RunAll(m);
  // A snapshot of every record after a good run; later failures must leave it unchanged.
  const std::map<std::string, ResourceProgress> before = m->Status().resources;
  ASSERT_EQ(before.size(), 3u);
  const int hits = server_.ArtifactHits();

  Manifest blocking = manifest_;
  // A minimum desktop version above the manager's "0.2.0" blocks every run.
  blocking.desktop_min_version = "9.0.0";
  blocking.resources.watch_apk.version = "2.0.0";  // would need a new download
  server_.SetManifest(blocking);
  // The manifest is refused as a whole; the error names the required version.
  base::Error err = m->Ensure(ctx_, {"platformTools", "watchApk", "cloudflared"});
  EXPECT_TRUE(err);
  EXPECT_TRUE(base::Contains(err.message(), "9.0.0")) << err.message();
  // The tunnel path reports the same blocking error.
  EXPECT_EQ(m->EnsureTunnel(ctx_).message(), err.message());
  RunAll(m);
  // A blocked manifest changes no record, and the version bump causes no download.
  EXPECT_TRUE(m->Status().resources == before);
  EXPECT_EQ(server_.ArtifactHits(), hits);

  // With nothing cached anywhere and the network down a run fails, even
  // though every resource is installed.
  ASSERT_FALSE(base::RemoveIfExists(Rt("manifests/current.json")));
  // The manifest copy on disk is gone and the server stopped, so no manifest can be had.
  server_.Stop();
  // A new manager has no manifest in memory either.
  auto fresh = MakeManager();
  base::Error down = fresh->Ensure(ctx_, {"platformTools"});
  EXPECT_TRUE(down);
  // The resource asked for says why it cannot be prepared: the channel's own error.
  ASSERT_EQ(fresh->Status().resources.size(), 1u);
  // The resource asked for gets an error record carrying the channel error, even though its files
  // are installed.
  EXPECT_EQ(fresh->Status().resources.at("platformTools").phase, "error");
  EXPECT_EQ(fresh->Status().resources.at("platformTools").message, down.message());
  EXPECT_FALSE(fresh->Status().resources.at("platformTools").ready);
}

TEST_F(EnsureTest, ArtifactNamesCannotLeaveTheRuntimeDirectory) {
  // Each name would escape the downloads directory or name a subdirectory.
  for (const char* name : {"../evil", "../../../evil", "a/b", ".."}) {
    Manifest evil = manifest_;
    evil.resources.watch_apk.artifact = name;
    evil.resources.cloudflared[LS_PLATFORM_TAG].artifact = name;
    server_.SetManifest(evil);
    auto m = MakeManager();
    base::Error err = m->Ensure(ctx_, {"watchApk", "cloudflared"});
    // The watch package's artifact is checked first, and its error ends the call.
    EXPECT_EQ(err.message(), std::string("watchApk artifact 不是合法的文件名：\"") + name + "\"");
    // A background run on the same bad manifest must fail in the same way.
    m->StartEnsureAll();
    ASSERT_TRUE(testing::WaitUntil([&] { return !m->EnsureRunning(); }, 30s));
    // Every resource asked for only says why it cannot be prepared.
    for (const auto& [kind, record] : m->Status().resources) {
      // Every resource touched by either run shows the same validation error.
      EXPECT_EQ(record.phase, "error") << kind;
      EXPECT_EQ(record.message, err.message()) << kind;
    }
  }
  // Nothing at all was written below HOME, and no artifact was asked for.
  for (const std::string& p : Tree(home_.path())) {
    // Only directories may exist under the home, so no file was written anywhere.
    EXPECT_TRUE(fs::is_directory(home_.Join(p))) << p;
  }
  // No artifact request was sent, because the names are rejected before any download.
  EXPECT_EQ(server_.ArtifactHits(), 0);
}

TEST_F(EnsureTest, ArchiveKindsAndExpectedFiles) {
  // This manager is kept for later, to install the correct cloudflared from the original manifest.
  auto m = MakeManager();
  Manifest changed = manifest_;
  ResourceDescriptor& cf = changed.resources.cloudflared[LS_PLATFORM_TAG];
  // "tar.gz" is not an accepted spelling, though " TGZ " is.
  cf.archive_kind = "tar.gz";
  server_.SetManifest(changed);
  auto bad = MakeManager();
  // The unsupported kind is only found once the archive is about to be unpacked.
  EXPECT_EQ(bad->Ensure(ctx_, {"cloudflared"}).message(), "不支持的归档格式：tar.gz");
  // Rejected only after the download, which is kept.
  EXPECT_EQ(server_.Hits(kCfName), 1);
  EXPECT_TRUE(fs::exists(Rt(std::string("downloads/") + kCfName)));
  EXPECT_FALSE(fs::exists(Rt("cloudflared/" LS_PLATFORM_TAG)));

  cf.archive_kind = "tgz";
  // The archive holds cloudflared at its root, so this path never appears after unpacking.
  cf.bin_relative_path = "bin/cloudflared";  // the archive has no such file
  server_.SetManifest(changed);
  auto missing = MakeManager();
  // A missing binary after unpacking fails the install with its own message.
  EXPECT_EQ(missing->Ensure(ctx_, {"cloudflared"}).message(), "cloudflared 解压后缺少预期文件");
  // The unpacking directory is removed when the expected file is missing.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Rt("cloudflared/" LS_PLATFORM_TAG)));
  EXPECT_EQ(missing->Status().resources.at("cloudflared").message, "cloudflared 解压后缺少预期文件");

  // A failed installation leaves the one in place as it was.
  server_.SetManifest(manifest_);
  // Installs the real cloudflared with the original manifest.
  ASSERT_FALSE(m->EnsureTunnel(ctx_));
  server_.SetManifest(changed);
  auto over = MakeManager();
  // A second install with the bad path fails. The earlier install keeps its files and its state
  // file, because the failed one never replaces it.
  EXPECT_EQ(over->Ensure(ctx_, {"cloudflared"}).message(), "cloudflared 解压后缺少预期文件");
  EXPECT_EQ(ReadAll(Rt("cloudflared/" LS_PLATFORM_TAG "/cloudflared")), cloudflared_body_);
  EXPECT_TRUE(StateMatches(Rt("cloudflared/" LS_PLATFORM_TAG "/.resource.json"), "cloudflared", LS_PLATFORM_TAG,
                           manifest_.resources.cloudflared.at(LS_PLATFORM_TAG)));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // A platform without an entry: the manifest is valid, the preparation of
  // that resource fails and the run ends there.
  changed.resources.cloudflared.clear();
  // The manifest has no cloudflared entry for this platform.
  server_.SetManifest(changed);
  auto absent = MakeManager();
  // The message names the platform and the resource that has no entry.
  EXPECT_EQ(absent->EnsureTunnel(ctx_).message(), "manifest 缺少平台 " LS_PLATFORM_TAG " 的 cloudflared 资源");
  const ResourceProgress p = absent->Status().resources.at("cloudflared");
  EXPECT_EQ(p.phase, "error");
  // With no descriptor the record has no artifact name and a zero total.
  EXPECT_EQ(p.artifact, "");
  EXPECT_EQ(p.total, 0);

  // Only an entry for another platform remains.
  changed.resources.platform_tools = {{"darwin-arm64", changed.resources.platform_tools.at(LS_PLATFORM_TAG)}};
  server_.SetManifest(changed);
  auto no_tools = MakeManager();
  EXPECT_EQ(no_tools->Ensure(ctx_, {"platformTools", "watchApk"}).message(),
            "manifest 缺少平台 " LS_PLATFORM_TAG " 的 platform-tools 资源");
  const runtime::Status s = no_tools->Status();
  EXPECT_EQ(s.resources.at("platformTools").phase, "error");
  EXPECT_EQ(s.resources.at("platformTools").message, "manifest 缺少平台 " LS_PLATFORM_TAG " 的 platform-tools 资源");
  // Platform tools fail first, so the watch package never gets a record.
  EXPECT_EQ(s.resources.count("watchApk"), 0u);
}

TEST_F(EnsureTest, UnpackingLeftoversOfEarlierRunsAreRemoved) {
  struct Case {
    const char* name;  // beside platform-tools/linux-amd64
    bool stale;        // last changed before this process started
    bool kept;
  };
  // Only a directory named after this platform, with a six-character .tmp- suffix and dated before
  // the run, is removed. A fresh one, a longer suffix, or another platform's name is kept.
  const Case cases[] = {
      {LS_PLATFORM_TAG ".tmp-Ab12Cd", true, false},
      {LS_PLATFORM_TAG ".tmp-Fresh1", false, true},  // another run's work in progress
      {LS_PLATFORM_TAG ".tmp-toolong1", true, true},
      {"darwin-arm64.tmp-Ab12Cd", true, true},
  };
  // Creates a half-filled unpacking directory. For stale cases, the directory's time is set back
  // an hour after the file is written, since writing the file updates that time.
  auto leave = [&](const Case& c) {
    const std::string dir = Rt(std::string("platform-tools/") + c.name);
    ASSERT_FALSE(base::MkdirAll(dir, 0700));
    ASSERT_FALSE(base::WriteFile(dir + "/adb", "half", 0644));
    if (c.stale) fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  auto m = MakeManager();
  // Before the first installation, and again once the installed copy is in place.
  for (int run = 0; run < 2; ++run) {
    // The leftovers are placed before each of the two runs; the second run already finds an
    // install in place.
    for (const Case& c : cases) leave(c);
    ASSERT_FALSE(m->Ensure(ctx_, {"platformTools"}));
    // Each leftover is removed or kept as its case says, on both runs.
    for (const Case& c : cases) {
      EXPECT_EQ(fs::exists(Rt(std::string("platform-tools/") + c.name)), c.kept) << c.name << ", run " << run;
    }
  }
  // The real install is unharmed by the cleanup.
  EXPECT_EQ(ReadAll(Rt("platform-tools/" LS_PLATFORM_TAG "/adb")), adb_body_);
}

TEST_F(EnsureTest, ExtraFilesAndStateFiles) {
  auto m = MakeManager();
  // Installs platform tools and the watch package for the later steps to alter.
  ASSERT_FALSE(m->Ensure(ctx_, {"platformTools", "watchApk"}));
  const std::string pt = Rt("platform-tools/" LS_PLATFORM_TAG);

  // Only extraFiles changed and all present: no reinstallation.
  Manifest changed = manifest_;
  // The list adds a blank entry, which is ignored, and a file the archive does have.
  changed.resources.platform_tools[LS_PLATFORM_TAG].extra_files = {"platform-tools/lib/libusb.so", " ",
                                                                 "platform-tools/private.txt"};
  server_.SetManifest(changed);
  // The marker only survives if the install directory is not replaced.
  ASSERT_FALSE(base::WriteFile(pt + "/marker", "kept", 0644));
  auto second = MakeManager();
  // Only extraFiles changed and every listed file is present, so nothing is reinstalled.
  ASSERT_FALSE(second->Ensure(ctx_, {"platformTools"}));
  EXPECT_TRUE(fs::exists(pt + "/marker"));

  // A newly listed file that is missing: unpacked again from the download.
  ASSERT_FALSE(base::RemoveIfExists(pt + "/private.txt"));
  // A listed file is now missing; the tools are unpacked again from the kept download, replacing
  // the directory and its marker.
  ASSERT_FALSE(second->Ensure(ctx_, {"platformTools"}));
  EXPECT_FALSE(fs::exists(pt + "/marker"));
  EXPECT_TRUE(fs::exists(pt + "/private.txt"));

  // A compared field of the state file differs: installed anew.
  ASSERT_FALSE(base::WriteFile(pt + "/marker", "kept", 0644));
  // Version is one of the fields compared in the state file, so this forces a new install.
  changed.resources.platform_tools[LS_PLATFORM_TAG].version = "1.0.1";
  server_.SetManifest(changed);
  auto third = MakeManager();
  ASSERT_FALSE(third->Ensure(ctx_, {"platformTools"}));
  EXPECT_FALSE(fs::exists(pt + "/marker"));

  // The watch package without its state file is copied again from the kept
  // download; with the download gone it is downloaded again.
  const int apk_hits = server_.Hits(kApkName);
  // Without its state file the package counts as not installed, even though a file is there.
  ASSERT_FALSE(base::RemoveIfExists(Rt("watch-apk/metadata.json")));
  ASSERT_FALSE(base::WriteFile(Rt("watch-apk/larkspindle-watch-release.apk"), "damaged", 0644));
  // The kept download still matches its digest, so the damaged package is replaced from it without
  // a request.
  ASSERT_FALSE(third->Ensure(ctx_, {"watchApk"}));
  EXPECT_EQ(ReadAll(Rt("watch-apk/larkspindle-watch-release.apk")), apk_);
  EXPECT_EQ(server_.Hits(kApkName), apk_hits);
  ASSERT_FALSE(base::RemoveIfExists(Rt("watch-apk/metadata.json")));
  ASSERT_FALSE(base::RemoveIfExists(Rt(std::string("downloads/") + kApkName)));
  // With both state and download gone, the package is downloaded again.
  ASSERT_FALSE(third->Ensure(ctx_, {"watchApk"}));
  EXPECT_EQ(server_.Hits(kApkName), apk_hits + 1);
  EXPECT_TRUE(StateMatches(Rt("watch-apk/metadata.json"), "watchApk", LS_PLATFORM_TAG, changed.resources.watch_apk));

  // When platform tools fail, the watch package's record stays as it was.
  const ResourceProgress watch_before = third->Status().resources.at("watchApk");
  changed.resources.platform_tools[LS_PLATFORM_TAG].version = "1.0.2";
  changed.resources.platform_tools[LS_PLATFORM_TAG].sha256 = std::string(64, '0');
  server_.SetManifest(changed);
  auto fourth = MakeManager();
  // The watch package alone still succeeds with this manifest.
  ASSERT_FALSE(fourth->Ensure(ctx_, {"watchApk"}));
  const ResourceProgress fourth_watch = fourth->Status().resources.at("watchApk");
  // Platform tools now fail, which ends the run before the watch package is looked at.
  EXPECT_TRUE(fourth->Ensure(ctx_, {"platformTools", "watchApk"}));
  // The watch package's record is exactly as before the failing call.
  EXPECT_TRUE(fourth->Status().resources.at("watchApk") == fourth_watch);
  EXPECT_EQ(watch_before.phase, "ready");
}

// A clock whose monotonic reading moves 50 ms at every look.
class TickingClock final : public base::Clock {
 public:
  // Wall time never moves; only the monotonic reading advances.
  base::SystemTime Now() const override { return base::SystemTime{} + std::chrono::hours(500000); }
  // Each call adds 50 ms and counts one look, so three looks pass 150 ms.
  std::chrono::steady_clock::time_point Steady() const override {
    std::lock_guard<std::mutex> lock(mu_);
    ++looks_;
    now_ += 50ms;
    return now_;
  }
  int Looks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return looks_;
  }

 private:
  // Mutable because Steady and Looks are const overrides that still change or lock these.
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point now_{};
  mutable int looks_ = 0;
};

// A body that arrives gzip-encoded is decoded on the way in; its
// Content-Length counts the encoded bytes, so the records count against the
// manifest's size.
TEST_F(EnsureTest, AnEncodedAnswerCountsAgainstTheManifestSize) {
  std::string apk;
  while (apk.size() < 400000) apk += "larkspindle watch package " + std::to_string(apk.size() % 97) + "\n";
  // The repeated text compresses to under a quarter of its size, so a count of encoded bytes would
  // clearly differ from the manifest size.
  ASSERT_LT(Gzip(apk).size() * 4, apk.size());
  Manifest changed = manifest_;
  // The descriptor hashes the decoded bytes; the digest must match after decoding.
  changed.resources.watch_apk = Descriptor(kApkName, apk);
  server_.SetFile(kApkName, apk);
  server_.SetManifest(changed);
  // The body goes out gzip-encoded with a Content-Encoding header.
  server_.SetServe(kApkName, Serve::kGzip);

  auto m = MakeManager();
  ASSERT_FALSE(m->Ensure(ctx_, {"watchApk"}));
  EXPECT_EQ(ReadAll(Rt("watch-apk/larkspindle-watch-release.apk")), apk);
  const int64_t size = static_cast<int64_t>(apk.size());
  int downloading = 0;
  for (const auto& r : Records("watchApk")) {
    SCOPED_TRACE(r.phase + " " + std::to_string(r.downloaded));
    // Every record's total is the manifest size, never the encoded length.
    EXPECT_EQ(r.total, size);
    // The percent is the truncated share of the manifest size; for example, 1000 bytes of 4000
    // give 25.
    EXPECT_EQ(r.percent, static_cast<int>(r.downloaded * 100 / size));
    if (r.phase == kPhaseDownloading) ++downloading;
  }
  // At least the starting record and the record at the whole count.
  EXPECT_GE(downloading, 2);
}

// A server that sends more than the manifest's size without announcing a
// length: one byte past the size is read, the count passes the total, and
// the percent stays at 100 until the size test rejects the file.
TEST_F(EnsureTest, PercentStopsAtAHundredWhenTheBodyRunsPastTheSize) {
  // Ten bytes, so an 11-byte count is one byte past the size.
  const std::string apk = "0123456789";  // one byte past the size is 10 %
  Manifest changed = manifest_;
  changed.resources.watch_apk = Descriptor(kApkName, apk);
  // The server sends the 10 bytes plus "overrun", chunked, so no length is announced.
  server_.SetFile(kApkName, apk + "overrun");
  server_.SetServe(kApkName, Serve::kChunked);
  server_.SetManifest(changed);
  ManagerOptions still;
  // A clock that never moves yields only the start record and the record when the count passes the
  // total.
  still.clock = std::make_shared<base::FakeClock>(base::SystemTime{} + std::chrono::hours(500000));
  auto m = MakeManager(still);
  EXPECT_EQ(m->Ensure(ctx_, {"watchApk"}).message(), std::string("下载资源大小不匹配：") + kApkName);
  std::vector<std::string> downloads;
  for (const auto& r : Records("watchApk")) {
    if (r.phase != kPhaseDownloading) continue;
    downloads.push_back(std::to_string(r.downloaded) + "/" + std::to_string(r.total) + "/" +
                        std::to_string(r.percent));
  }
  // Reading stops at 11 bytes, one past the size. 11 * 100 / 10 would be 110, but the percent is
  // capped at 100.
  EXPECT_EQ(downloads, (std::vector<std::string>{"0/10/0", "11/10/100"}));
  // The part file is removed once the size check rejects it.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// The watch package is written through "<package>.tmp". A copy or a rename
// that fails removes that file and keeps the download; a state file that
// cannot be written leaves the package in place, and the next run copies it
// again from the kept download.
TEST_F(EnsureTest, WatchPackageFailuresKeepTheDownload) {
  // Where the package goes, its temporary copy, its state file and the kept download.
  const std::string pkg = Rt("watch-apk/larkspindle-watch-release.apk");
  const std::string tmp = pkg + ".tmp";
  const std::string state = Rt("watch-apk/metadata.json");
  const std::string kept = Rt(std::string("downloads/") + kApkName);
  auto m = MakeManager();
  ASSERT_FALSE(base::MkdirAll(Rt("watch-apk"), 0755));
  // Each failure must leave an error record with the returned message. No tmp file may remain, not
  // even a dangling symlink, which symlink_status detects. The kept download must stay intact, and
  // the server must see only the first request.
  auto fails = [&](const char* what) {
    SCOPED_TRACE(what);
    const base::Error err = m->Ensure(ctx_, {"watchApk"});
    ASSERT_TRUE(err);
    const ResourceProgress p = m->Status().resources.at("watchApk");
    EXPECT_EQ(p.phase, "error");
    EXPECT_EQ(p.message, err.message());
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp, ec)));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(ReadAll(kept) == apk_);
    EXPECT_EQ(server_.Hits(kApkName), 1);
  };

  // Every write to /dev/full fails.
  ASSERT_EQ(::symlink("/dev/full", tmp.c_str()), 0);
  // The copy into the tmp file fails on the first write.
  fails("copy");
  // A failed copy never creates the package.
  EXPECT_FALSE(fs::exists(pkg));

  // A directory where the package goes cannot be renamed over.
  ASSERT_FALSE(base::MkdirAll(pkg + "/in-the-way", 0755));
  // A rename cannot replace a non-empty directory, so the copy fails at the rename step.
  fails("rename");
  EXPECT_TRUE(fs::is_directory(pkg));
  ASSERT_FALSE(base::RemoveAll(pkg));

  // A non-empty directory at the state file's path makes writing the state file fail.
  ASSERT_FALSE(base::MkdirAll(state + "/in-the-way", 0755));
  fails("state file");
  // The package was already in place before the state file write failed, and it stays.
  EXPECT_TRUE(ReadAll(pkg) == apk_);
  ASSERT_FALSE(base::RemoveAll(state));

  ClearRecords();
  // The next run copies the package again from the kept download, with no new request.
  ASSERT_FALSE(m->Ensure(ctx_, {"watchApk"}));
  EXPECT_EQ(Messages("watchApk"), (std::vector<std::string>{
                                      "checking 手表安装包检查中",
                                      "verifying 手表安装包下载包已缓存",
                                      "verifying 正在写入手表安装包",
                                      "ready 手表安装包已就绪",
                                  }));
  EXPECT_EQ(server_.Hits(kApkName), 1);
  EXPECT_TRUE(StateMatches(state, "watchApk", LS_PLATFORM_TAG, manifest_.resources.watch_apk));
}

TEST_F(EnsureTest, DownloadRecordsAreThrottled) {
  // Chunked: no content length, so the total is the descriptor's size.
  server_.SetServe(kApkName, Serve::kChunked);
  ManagerOptions still;
  // The clock never moves, so no throttle interval ever passes during the download.
  still.clock = std::make_shared<base::FakeClock>(base::SystemTime{} + std::chrono::hours(500000));
  auto m = MakeManager(still);
  ASSERT_FALSE(m->Ensure(ctx_, {"watchApk"}));
  const int64_t size = static_cast<int64_t>(apk_.size());
  std::vector<std::string> downloads;
  for (const auto& r : Records("watchApk")) {
    if (r.phase != kPhaseDownloading) continue;
    EXPECT_EQ(r.total, size);
    // With zero elapsed time, the speed is reported as 0.
    EXPECT_EQ(r.bytes_per_second, 0);  // no time has passed
    downloads.push_back(std::to_string(r.downloaded) + "/" + std::to_string(r.percent));
  }
  // With a clock that stands still: the start, the count reaching the total
  // and the end.
  const std::string whole = std::to_string(size) + "/100";
  // Only three records: the start, the count reaching the total, and the end of the download.
  EXPECT_EQ(downloads, (std::vector<std::string>{"0/0", whole, whole}));
  // updated_at is taken from the injected clock's wall time.
  EXPECT_EQ(m->Status().resources.at("watchApk").updated_at, "2027-01-15T08:00:00Z");

  // Every third look at a clock moving 50 ms per look passes 150 ms.
  ClearRecords();
  // Removes the install and the kept download so the next manager downloads again.
  ASSERT_FALSE(base::RemoveAll(Rt("watch-apk")));
  ASSERT_FALSE(base::RemoveAll(Rt("downloads")));
  auto ticking = std::make_shared<TickingClock>();
  ManagerOptions moving;
  moving.clock = ticking;
  auto t = MakeManager(moving);
  ASSERT_FALSE(t->Ensure(ctx_, {"watchApk"}));
  int during = 0;
  for (const auto& r : Records("watchApk")) {
    // Records during the download, after the start, must carry a speed.
    if (r.phase == kPhaseDownloading && r.downloaded > 0) {
      ++during;
      EXPECT_GT(r.bytes_per_second, 0);
      // Each record comes at least 50 ms after the start, so the speed cannot exceed 20 times the
      // count.
      EXPECT_LE(r.bytes_per_second, r.downloaded * 20);  // at least 50 ms have passed
    }
  }
  EXPECT_GE(during, 2);
  // Throttling allows at most one record per 150 ms, which is three looks, plus the start and end
  // records.
  EXPECT_LE(during, ticking->Looks() / 3 + 2);
}

TEST(ResourceHelpers, ProgressJson) {
  ResourceProgress p;
  p.kind = "watchApk";
  p.phase = "checking";
  // Zero and empty fields are left out of the JSON; ready is always written.
  EXPECT_EQ(base::EncodeJson(base::ToJson(p), {.indent = -1}),
            R"({"kind":"watchApk","phase":"checking","ready":false})");
  // Fields in declaration order: kind, artifact, version, phase, ready, downloaded, total,
  // percent, bytes per second, message, updated at.
  p = {"cloudflared", "c.tgz", "1", "downloading", false, 5, 10, 50, 123, "正在下载托管隧道组件", "2026-01-02T03:04:05Z"};
  EXPECT_EQ(base::EncodeJson(base::ToJson(p), {.indent = -1}),
            R"({"kind":"cloudflared","artifact":"c.tgz","version":"1","phase":"downloading","ready":false,)"
            R"("downloadedBytes":5,"totalBytes":10,"percent":50,"bytesPerSecond":123,)"
            R"("message":"正在下载托管隧道组件","updatedAt":"2026-01-02T03:04:05Z"})");
}

TEST(ResourceHelpers, DownloadSpeed) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // Zero or negative elapsed time gives 0 instead of dividing by it.
  EXPECT_EQ(DownloadSpeed(1000, t0, t0), 0);
  EXPECT_EQ(DownloadSpeed(1000, t0, t0 - 1s), 0);
  // Bytes per second: 1000 bytes over 2 s give 500.
  EXPECT_EQ(DownloadSpeed(1000, t0, t0 + 2s), 500);
  EXPECT_EQ(DownloadSpeed(1000, t0, t0 + 3s), 333);  // truncated
  // Sub-second spans count: 100 bytes over 250 ms give 400.
  EXPECT_EQ(DownloadSpeed(100, t0, t0 + 250ms), 400);
}

TEST(ResourceHelpers, StateMatchesComparesTheInstalledIdentity) {
  testing::TempDir dir;
  const std::string path = dir.Join("state.json");
  const ResourceDescriptor d = testdata::SampleManifest().resources.platform_tools.at(LS_PLATFORM_TAG);
  // A missing state file never matches.
  EXPECT_FALSE(StateMatches(path, "platformTools", LS_PLATFORM_TAG, d));  // no file
  // The state file is written with mode 0644, checked just below.
  ASSERT_FALSE(WriteResourceState(path, "platformTools", LS_PLATFORM_TAG, d, base::SystemTime{}));
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_TRUE(StateMatches(path, "platformTools", LS_PLATFORM_TAG, d));
  // Kind and platform are compared as well as the descriptor.
  EXPECT_FALSE(StateMatches(path, "cloudflared", LS_PLATFORM_TAG, d));
  EXPECT_FALSE(StateMatches(path, "platformTools", "darwin-arm64", d));

  // Identity fields must match exactly, including the letter case of the digest. Archive kind,
  // extra files and size are not compared, so changing them alone causes no reinstall.
  const struct {
    const char* what;
    void (*change)(ResourceDescriptor&);
    bool matches;
  } cases[] = {
      {"artifact", [](ResourceDescriptor& x) { x.artifact += "x"; }, false},
      {"sha256 case", [](ResourceDescriptor& x) { x.sha256 = base::ToUpperAscii(x.sha256); }, false},
      {"url", [](ResourceDescriptor& x) { x.url += "?"; }, false},
      {"version", [](ResourceDescriptor& x) { x.version = "9"; }, false},
      {"versionName", [](ResourceDescriptor& x) { x.version_name = "n"; }, false},
      {"versionCode", [](ResourceDescriptor& x) { x.version_code = 7; }, false},
      {"binRelativePath", [](ResourceDescriptor& x) { x.bin_relative_path = "platform-tools/fastboot"; }, false},
      {"archiveKind", [](ResourceDescriptor& x) { x.archive_kind = "tgz"; }, true},
      {"extraFiles", [](ResourceDescriptor& x) { x.extra_files.clear(); }, true},
      {"sizeBytes", [](ResourceDescriptor& x) { x.size_bytes = 1; }, true},
  };
  for (const auto& c : cases) {
    ResourceDescriptor changed = d;
    c.change(changed);
    EXPECT_EQ(StateMatches(path, "platformTools", LS_PLATFORM_TAG, changed), c.matches) << c.what;
  }
  // A state file that is not valid JSON does not match.
  ASSERT_FALSE(base::WriteFile(path, "{not json", 0644));
  EXPECT_FALSE(StateMatches(path, "platformTools", LS_PLATFORM_TAG, d));
}

TEST(ResourceHelpers, StateCheckRemovesTemporaryFilesOfKilledWrites) {
  testing::TempDir dir;
  const std::string path = dir.Join(".resource.json");
  const ResourceDescriptor d = testdata::SampleManifest().resources.platform_tools.at(LS_PLATFORM_TAG);
  ASSERT_FALSE(WriteResourceState(path, "platformTools", LS_PLATFORM_TAG, d, base::SystemTime{}));
  // Two stale temporary files of interrupted state writes, an old resource file, and a fresh
  // temporary file.
  testing::WriteStaleFile(dir.Join("..resource.json.tmp-77"), "{");
  testing::WriteStaleFile(dir.Join(".resource.json.tmp"), "{");
  testing::WriteStaleFile(dir.Join("adb"), "binary");  // the resource itself
  ASSERT_FALSE(base::WriteFile(dir.Join("..resource.json.tmp-live"), "{", 0600));

  // Matching also deletes the stale temporary state files. The resource file and the fresh
  // temporary file, which may be another writer's, are left.
  EXPECT_TRUE(StateMatches(path, "platformTools", LS_PLATFORM_TAG, d));
  EXPECT_EQ(testing::DirEntries(dir.path()),
            (std::vector<std::string>{"..resource.json.tmp-live", ".resource.json", "adb"}));
}

TEST(ResourceHelpers, ResourceFilesReady) {
  testing::TempDir dir;
  dir.WriteFile("adb", "x");
  dir.WriteFile("lib/a.so", "x");
  ASSERT_FALSE(base::MkdirAll(dir.Join("sub"), 0755));
  // A file one level above the directory, used to check that paths cannot climb out.
  dir.WriteFile("../outside-ready-test", "x");
  const struct {
    std::string bin;
    std::vector<std::string> extra;
    bool ready;
  } cases[] = {
      {"platform-tools/adb", {}, true},
      {"platform-tools/adb", {" platform-tools/lib/a.so ", "", "  "}, true},
      {"platform-tools/adb", {"platform-tools/lib/b.so"}, false},
      {"platform-tools/sub", {}, false},                 // a directory
      {"adb", {"lib/a.so"}, true},                       // no top directory
      {"platform-tools/adb", {"other/adb"}, false},      // not stripped: other/adb
      {"adb", {"../outside-ready-test"}, false},         // above the directory
  };
  for (const auto& c : cases) {
    ResourceDescriptor d;
    d.bin_relative_path = c.bin;
    d.extra_files = c.extra;
    // Each case builds a descriptor with only the binary path and extra files set.
    EXPECT_EQ(ResourceFilesReady(dir.path(), d), c.ready) << c.bin;
  }
  (void)base::RemoveIfExists(dir.Join("../outside-ready-test"));
}

}  // namespace
}  // namespace larkspindle::runtime
