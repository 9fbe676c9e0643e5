// One installer status read (scripted adb with one device, a 100 MiB watch
// package, no runtime manager) against what it cannot avoid: `openssl dgst
// -sha256` of the package plus four runs of the same adb, one after the
// other. The page reads the status every second while resources download.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "desktop-app/internal/installer/manager.h"
#include "desktop-app/internal/logging/redactor.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/fake_adb.h"
#include "testing/temp_dir.h"

using namespace larkspindle;
using bench::Clock;
using bench::Median;
using bench::Ms;

int main() {
  testing::TempHome home;
  testing::TempDir app_root;
  ::unsetenv("ANDROID_HOME");
  ::unsetenv("ANDROID_SDK_ROOT");
  // The scripted adb sits at the runtime path under the temporary home. Each On call gives the
  // canned output that adb prints for one kind of invocation.
  testing::FakeAdb adb(testing::FakeAdb::RuntimePath(home.path()));
  // The listing shows exactly one device, which is what the check after the warm-up read requires.
  adb.On("devices", {.out = "List of devices attached\n192.168.1.9:40221 device product:rubyfish "
                            "model:Pixel_Watch_2 device:rubyfish transport_id:4\n\n"});
  // A `pm path` answer naming a package file goes with the check below that the status reports the
  // apk as installed.
  adb.On("shell-pm", {.out = "package:/data/app/base.apk\n"});
  adb.On("shell-dumpsys", {.out = "versionCode=140 minSdk=30\nversionName=1.4.0\n"});

  // The package is written under the same app_root that NewAPKLocator is given below.
  const std::string apk = app_root.Join("bundled/watch-apk/larkspindle-watch-release.apk");
  (void)base::MkdirAll(app_root.Join("bundled/watch-apk"), 0755);
  {
    // One 1 MiB block whose bytes are a pattern computed from each byte's index.
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string all;
    // The block is appended 100 times, giving 100 << 20 = 104,857,600 bytes. Reserving that much
    // up front avoids reallocating while appending.
    all.reserve(100u << 20);
    for (int i = 0; i < 100; ++i) all += block;
    if (auto err = base::WriteFile(apk, all, 0644)) {
      std::fprintf(stderr, "write: %s\n", err.message().c_str());
      return 1;
    }
  }

  auto redactor = logging::NewRedactor();
  auto manager = installer::NewManager(adb::NewService(adb::NewBinaryLocator(app_root.path()), redactor),
                                       installer::NewAPKLocator(app_root.path()), nullptr, redactor);
  const auto ctx = base::Context::Background();
  installer::Status st = manager->GetStatus(ctx);  // warm the page cache
  // This sanity check makes sure the timed reads below do full work: exactly one device, a
  // computed sha256, and an installed package. A scripted adb that drifted would otherwise give a
  // fast but empty status.
  if (st.devices.size() != 1 || st.apk.sha256.empty() || !st.apk.installed) {
    std::fprintf(stderr, "unexpected status: %s\n", base::ToJson(st).dump().c_str());
    return 1;
  }

  // The result of each run is discarded, so a failing openssl or adb still counts only its elapsed
  // time.
  auto run = [](std::vector<std::string> argv) {
    base::ProcessOptions o;
    o.argv = std::move(argv);
    return base::Run(std::move(o));
  };
  std::vector<double> status_ms, reference_ms;
  // Each of the 9 rounds times one status read and then the reference commands back to back, so
  // both see the same cache state.
  for (int i = 0; i < 9; ++i) {
    auto t0 = Clock::now();
    manager->GetStatus(ctx);
    auto t1 = Clock::now();
    run({"openssl", "dgst", "-sha256", apk});
    run({adb.path(), "version"});
    run({adb.path(), "devices", "-l"});
    run({adb.path(), "-s", "192.168.1.9:40221", "shell", "pm", "path", "app.larkspindle.watchapp"});
    run({adb.path(), "-s", "192.168.1.9:40221", "shell", "dumpsys", "package", "app.larkspindle.watchapp"});
    auto t2 = Clock::now();
    status_ms.push_back(Ms(t1 - t0));
    reference_ms.push_back(Ms(t2 - t1));
  }
  // With 9 samples, the median is the 5th value in sorted order.
  const double s = Median(status_ms), r = Median(reference_ms);
  std::printf("installer status read (median of 9): %.1f ms\n", s);
  std::printf("openssl dgst -sha256 + 4 adb runs (median of 9): %.1f ms\n", r);
  // The limit is only printed; the program returns 0 whatever the ratio.
  std::printf("ratio: %.2f (limit 1.5)\n", s / r);
  return 0;
}
