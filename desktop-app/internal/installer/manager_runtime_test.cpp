// The installer over the real runtime-resource manager: platform tools
// downloaded from a loopback release channel while the page keeps reading
// the status.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "desktop-app/internal/installer/manager.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/runtime/fixtures_test.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "testing/fake_adb.h"
#include "testing/fake_exec.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::installer {
namespace {

using namespace std::chrono_literals;

// Bytes that do not compress away.
std::string Filler(size_t n) {
  // Fills n bytes from a 32-bit state stirred by three shift-and-xor steps per byte, so the output
  // has no long runs for the archiver to squeeze. The same n always gives the same bytes.
  std::string s(n, '\0');
  // A fixed seed keeps the archive, its hash and its size the same on every run.
  uint32_t x = 2654435761u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low eight bits of the state reach each byte.
    c = static_cast<char>(x);
  }
  return s;
}

// A release channel on 127.0.0.1 whose platform tools stop halfway until
// released.
class SlowChannel {
 public:
  // Builds a runtime manifest from the sample one, pointing the watch APK and this platform's
  // tools at this server with the hash and size of the bodies given, then registers the routes.
  // runtime_ is encoded before any route can be hit, because the channel route hashes it and the
  // manifest route serves it.
  SlowChannel(std::string tools, std::string apk) : tools_(std::move(tools)), apk_(std::move(apk)) {
    runtime::Manifest m = runtime::testdata::SampleManifest();
    // These version fields are what the test later expects st.apk.version_name and version_code to
    // report.
    m.resources.watch_apk = Descriptor("watch.apk", apk_);
    m.resources.watch_apk.version_name = "1.4.0";
    m.resources.watch_apk.version_code = 140;
    // bin_relative_path must match where the test archive places adb ("platform-tools/adb"), or
    // the unpacked tools would have no binary to serve.
    runtime::ResourceDescriptor pt = Descriptor("platform-tools.tgz", tools_);
    pt.archive_kind = "tgz";
    pt.bin_relative_path = "platform-tools/adb";
    m.resources.platform_tools = {{LS_PLATFORM_TAG, pt}};
    m.resources.cloudflared = {{LS_PLATFORM_TAG, Descriptor("cloudflared.tgz", "cf")}};
    m.resources.cloudflared[LS_PLATFORM_TAG].archive_kind = "tgz";
    m.resources.cloudflared[LS_PLATFORM_TAG].bin_relative_path = "cloudflared";
    // The served manifest and the hash in channel.json come from these same bytes, so the
    // manager's manifest check passes.
    runtime_ = runtime::EncodeManifest(m);
    http_.server().Get("/channel.json", [this](const httplib::Request&, httplib::Response& res) {
      // The channel document is assembled by concatenation, embedding the manifest URL and the
      // SHA-256 of runtime_.
      res.set_content(R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":")" + http_.url("/runtime.json") +
                          R"(","manifestSha256":")" + base::Sha256Hex(runtime_) + R"("}})",
                      "application/json");
    });
    http_.server().Get("/runtime.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(runtime_, "application/json");
    });
    http_.server().Get("/files/watch.apk", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(apk_, "application/octet-stream");
    });
    http_.server().Get("/files/platform-tools.tgz", [this](const httplib::Request&, httplib::Response& res) {
      // The declared length is the whole archive, so httplib keeps calling the provider with the
      // next offset until tools_.size() bytes are written.
      res.set_content_provider(tools_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // For a 1000-byte archive, the first call writes 500 bytes and
                                 // returns, and the second call sees offset 500 and writes the
                                 // remaining 500, but only after Release.
                                 if (offset == 0) {
                                   sink.write(tools_.data(), tools_.size() / 2);
                                   return true;
                                 }
                                 std::unique_lock lock(mu_);
                                 // The wait ends after 60 s even without a release, so a test that
                                 // never releases cannot hold the server thread forever.
                                 cv_.wait_for(lock, 60s, [this] { return released_; });
                                 sink.write(tools_.data() + offset, tools_.size() - offset);
                                 return true;
                               });
    });
  }
  // Releasing on destruction lets a provider still waiting on the second half go on.
  ~SlowChannel() { Release(); }
  // The flag is set under the mutex before notifying, so a waiter checking released_ cannot miss
  // the change.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string url() const { return http_.url("/channel.json"); }

 private:
  // Every descriptor built here gets version "1.0.0", a URL under /files/, and the hash and size
  // of the given body.
  runtime::ResourceDescriptor Descriptor(const std::string& name, const std::string& body) {
    runtime::ResourceDescriptor d;
    d.version = "1.0.0";
    d.artifact = name;
    d.url = http_.url("/files/" + name);
    d.sha256 = base::Sha256Hex(body);
    d.size_bytes = static_cast<int64_t>(body.size());
    return d;
  }

  testing::HttpFixture http_;
  std::string tools_, apk_, runtime_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. It only ever turns true.
  bool released_ = false;
};

// Drives the real runtime manager through a half-finished download of the platform tools. While it
// is stalled the status must show no adb, and once it is released the unpacked adb must serve.
TEST(InstallerWithRuntime, AStatusReadDuringTheDownloadShowsItsProgressThenTheUnpackedAdbServes) {
  testing::TempHome home;
  testing::TempDir checkout, staging;
  // Clearing the SDK variables keeps the locator from finding an adb there instead of waiting for
  // the download.
  testing::ScopedEnv no_android_home = testing::ScopedEnv::Unset("ANDROID_HOME");
  testing::ScopedEnv no_sdk_root = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
  // No adb anywhere until the download brings one, whatever the machine has installed.
  testing::FakeBinDir path;

  // The fake adb, packed the way the platform tools ship.
  testing::FakeAdb fake(staging.Join("platform-tools/adb"));
  fake.On("devices", {.out = "List of devices attached\nemulator-5554 device product:sdk_gwear model:wear\n\n"});
  // 2 << 20 is 2,097,152 bytes. Because Filler barely compresses, the archive stays near that
  // size, so its first half is a real partial download.
  const std::string filler = Filler(2 << 20);
  // WriteTestArchive returns an empty string on success. The first entry is the directory, adb
  // keeps mode 0755 so it can run once unpacked, and the padding gives the archive its bulk.
  ASSERT_EQ(runtime::testdata::WriteTestArchive(staging.Join("pt.tgz"), "tgz",
                                                {{"platform-tools/", "", 0755, true},
                                                 {"platform-tools/adb", base::ReadFile(fake.path()).value, 0755},
                                                 {"platform-tools/padding.bin", filler, 0644}}),
            "");
  // The APK body is the three bytes "APK". Its hash and size go into the manifest.
  SlowChannel channel(base::ReadFile(staging.Join("pt.tgz")).value, "APK");

  // The runtime manager is rooted at the checkout and reports application version "0.2.0",
  // fetching from the loopback channel.
  auto rt = runtime::NewManager(checkout.path(), "0.2.0", {.channel_manifest_url = channel.url()});
  // The adb locator and APK locator look only in the empty checkout, so adb and the APK can only
  // come from what rt downloads.
  auto manager = NewManager(adb::NewService(adb::NewBinaryLocator(checkout.path()), logging::NewRedactor()),
                            NewAPKLocator(checkout.path()), rt, logging::NewRedactor());
  const auto ctx = base::Context::Background();

  // The first read starts the preparation; later reads see the download.
  Status st = manager->GetStatus(ctx);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // Each pass re-reads the whole status. The loop stops once platformTools reports
        // "downloading", which the stalled second half holds in place.
        st = manager->GetStatus(ctx);
        const auto& pt = st.runtime["resources"]["platformTools"];
        return pt.is_object() && pt["phase"] == "downloading";
      },
      30s))
      << base::ToJson(st).dump();
  // While the tools are downloading, adb is unavailable, both messages show the runtime's
  // downloading text, and no devices are listed.
  EXPECT_FALSE(st.adb.available);
  EXPECT_EQ(st.adb.message, "正在下载安装工具");
  EXPECT_EQ(st.message, "正在下载安装工具");
  EXPECT_EQ(st.runtime["resources"]["platformTools"]["ready"], false);
  EXPECT_TRUE(st.devices.empty());
  // An empty call record shows that no adb ran before the download finished.
  EXPECT_TRUE(fake.Calls().empty());

  // Lets the provider write the second half, so the download, unpacking and checks can complete.
  channel.Release();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // The runtime's records are read first in a status read, so they may
        // lag behind the files that the same read finds.
        st = manager->GetStatus(ctx);
        return st.adb.available && st.apk.available && st.runtime["resources"]["watchApk"]["phase"] == "ready" &&
               st.runtime["resources"]["platformTools"]["phase"] == "ready";
      },
      30s))
      << base::ToJson(st).dump();
  // The unpacked binary lives under the temporary HOME in the runtime's platform-tools directory
  // for this platform tag.
  EXPECT_EQ(st.adb.path,
            home.path() + "/.local/share/larkspindle/runtime/platform-tools/" LS_PLATFORM_TAG "/adb");
  EXPECT_EQ(st.adb.version, "1.0.41");
  EXPECT_EQ(st.adb.message, "ADB 可用");
  EXPECT_EQ(st.message, "");
  // The single device comes from the "devices" reply scripted on the fake before it was archived.
  ASSERT_EQ(st.devices.size(), 1u);
  EXPECT_EQ(st.devices[0].serial, "emulator-5554");
  EXPECT_EQ(st.runtime["resources"]["platformTools"]["phase"], "ready") << base::ToJson(st).dump();
  // The downloaded package, versioned by what the runtime manager installed.
  EXPECT_EQ(st.apk.label, "cached watch release APK");
  EXPECT_EQ(st.apk.version_name, "1.4.0");
  EXPECT_EQ(st.apk.version_code, 140);
  // A recorded "devices" call shows that the listing ran through the downloaded binary.
  EXPECT_FALSE(fake.CallsOf("devices").empty());
  // Polls for up to 30 s until EnsureRunning returns false, before the temporary directories are
  // removed at scope exit.
  ASSERT_TRUE(testing::WaitUntil([&] { return !rt->EnsureRunning(); }, 30s));
}

}  // namespace
}  // namespace larkspindle::installer
