// Preparing the three runtime resources (about 150 MB of zip, apk and tar.gz)
// from a loopback server: the runtime manager against curl -o, sha256sum and
// bsdtar -x run one after the other on the same files.

#include <httplib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/runtime/manager.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "testing/temp_dir.h"
#include "desktop-app/internal/settings/platform.h"

using namespace larkspindle;
using Clock = std::chrono::steady_clock;

namespace {

// Produces deterministic bytes from a seed using shift-and-xor steps, 8 bytes per step. The + 1
// makes seed 0 start from state 1, since a zero state would stay zero under these steps. If n is
// not a multiple of 8, the last n % 8 bytes stay '\0'; every size used here is a multiple of 8.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

// Reads the whole file as binary. A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Wraps the string in single quotes for the shell. Each embedded quote becomes '\'' (close,
// escaped quote, reopen), so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the command through the shell. Any nonzero status, including a signal, ends the whole
// benchmark with exit code 1.
void Run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    std::exit(1);
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  testing::TempDir work;
  testing::TempHome home;

  // ---- the three resources -------------------------------------------------
  std::vector<runtime::testdata::ArchiveMember> pt_members{{"platform-tools/", "", 0755, true}};
  // There are five 10 MiB libraries plus a 1 MiB adb: 51 MiB of random content, which compression
  // barely shrinks.
  for (int i = 0; i < 5; ++i) {
    pt_members.push_back({"platform-tools/lib" + std::to_string(i) + ".so", RandomBytes(10 << 20, 10 + i), 0644});
  }
  pt_members.push_back({"platform-tools/adb", RandomBytes(1 << 20, 1), 0755});
  const std::string pt_path = work.Join("platform-tools.zip");
  if (std::string err = runtime::testdata::WriteTestArchive(pt_path, "zip", pt_members); !err.empty()) {
    std::fprintf(stderr, "zip: %s\n", err.c_str());
    return 1;
  }
  // This releases the member contents now that the archive is on disk. Only the served copies read
  // back below stay in memory.
  pt_members.clear();
  // The cloudflared archive holds 48 MiB plus 1 MiB of random content.
  std::vector<runtime::testdata::ArchiveMember> cf_members{{"cloudflared", RandomBytes(48 << 20, 2), 0755},
                                                 {"LICENSE", RandomBytes(1 << 20, 3), 0644}};
  const std::string cf_path = work.Join("cloudflared.tgz");
  if (std::string err = runtime::testdata::WriteTestArchive(cf_path, "tgz", cf_members); !err.empty()) {
    std::fprintf(stderr, "tgz: %s\n", err.c_str());
    return 1;
  }
  cf_members.clear();

  struct Served {
    std::string name;
    // A shared pointer lets the route handler and every content-provider call share one body
    // without copying it per request.
    std::shared_ptr<const std::string> body;
  };
  std::vector<Served> files{
      {"platform-tools.zip", std::make_shared<const std::string>(ReadFile(pt_path))},
      {"watch.apk", std::make_shared<const std::string>(RandomBytes(50 << 20, 4))},
      {"cloudflared.tgz", std::make_shared<const std::string>(ReadFile(cf_path))},
  };
  // This is about 150 MB in all: the zip, the 50 MiB apk and the tgz. It is printed in decimal MB
  // (bytes / 1e6).
  size_t total_bytes = 0;
  for (const auto& f : files) total_bytes += f.body->size();

  // ---- the loopback server ---------------------------------------------------
  httplib::Server server;
  for (const auto& f : files) {
    auto body = f.body;
    server.Get("/files/" + f.name, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Each provider call writes at most 1 MiB from the requested
                                 // offset. httplib keeps calling with later offsets until the full
                                 // size set above has been sent.
                                 const size_t n = std::min<size_t>(length, 1 << 20);
                                 return sink.write(body->data() + offset, n);
                               });
    });
  }
  // Binds a free loopback port now. Serving starts later, with listen_after_bind on its own
  // thread.
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  runtime::Manifest m;
  m.schema_version = 1;
  m.channel = "bench";
  m.generated_at = "2026-01-01T00:00:00Z";
  m.release_slug = "bench";
  // The digest and size come from the exact bytes served, so each download matches its descriptor.
  auto describe = [&](const Served& f) {
    runtime::ResourceDescriptor d;
    d.version = "1";
    d.artifact = f.name;
    d.url = base + "/files/" + f.name;
    d.sha256 = base::Sha256Hex(*f.body);
    d.size_bytes = static_cast<int64_t>(f.body->size());
    return d;
  };
  runtime::ResourceDescriptor pt = describe(files[0]);
  pt.archive_kind = "zip";
  pt.bin_relative_path = "platform-tools/adb";
  runtime::ResourceDescriptor cf = describe(files[2]);
  cf.archive_kind = "tgz";
  cf.bin_relative_path = "cloudflared";
  // Platform-tools and cloudflared are keyed by the build's platform tag; the watch apk has a
  // single descriptor.
  m.resources.platform_tools[LS_PLATFORM_TAG] = pt;
  m.resources.watch_apk = describe(files[1]);
  m.resources.cloudflared[LS_PLATFORM_TAG] = cf;
  const std::string runtime_json = runtime::EncodeManifest(m);
  // The channel document pins the sha256 of runtime_json, so runtime_json must not change after
  // this line.
  const std::string channel_json = R"({"schemaVersion":1,"channel":"bench","runtime":{"manifestUrl":")" + base +
                                  R"(/runtime.json","manifestSha256":")" + base::Sha256Hex(runtime_json) + R"("}})";
  // These handlers capture runtime_json and channel_json by reference; both outlive the server,
  // which stops before main returns.
  server.Get("/runtime.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(runtime_json, "application/json");
  });
  server.Get("/channel.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(channel_json, "application/json");
  });
  // listen_after_bind blocks, so it runs on its own thread. The loop below waits until it is
  // running before any request is made.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // ---- the two ways ----------------------------------------------------------
  auto prepare_with_manager = [&]() -> double {
    // A manager rooted at "/" is used only to learn the runtime root, which is then deleted so
    // that no round starts with prepared resources.
    base::Result<std::string> root = runtime::NewManager("/", "1.0.0")->RuntimeRoot();
    (void)base::RemoveAll(root.value);
    runtime::ManagerOptions o;
    o.channel_manifest_url = base + "/channel.json";
    auto mgr = runtime::NewManager(work.path(), "1.0.0", o);
    // Timing starts after construction, so only Ensure is measured.
    const auto t0 = Clock::now();
    base::Error err = mgr->Ensure(base::Context::Background(), {"platformTools", "watchApk", "cloudflared"});
    const auto t1 = Clock::now();
    if (err) {
      std::fprintf(stderr, "manager: %s\n", err.message().c_str());
      std::exit(1);
    }
    return Seconds(t1 - t0);
  };
  // The tool path downloads, hashes (output discarded) and extracts the two archives. The apk is
  // only downloaded and hashed.
  auto prepare_with_tools = [&]() -> double {
    const std::string dir = work.Join("tools");
    (void)base::RemoveAll(dir);
    (void)base::MkdirAll(dir + "/out-pt", 0755);
    (void)base::MkdirAll(dir + "/out-cf", 0755);
    const auto t0 = Clock::now();
    for (const auto& f : files) {
      const std::string path = dir + "/" + f.name;
      Run("curl -s -f -o " + ShellQuote(path) + " " + ShellQuote(base + "/files/" + f.name));
      Run("sha256sum " + ShellQuote(path) + " > /dev/null");
      if (f.name == "platform-tools.zip") {
        Run("bsdtar -x -f " + ShellQuote(path) + " -C " + ShellQuote(dir + "/out-pt"));
      }
      if (f.name == "cloudflared.tgz") Run("bsdtar -x -f " + ShellQuote(path) + " -C " + ShellQuote(dir + "/out-cf"));
    }
    return Seconds(Clock::now() - t0);
  };

  // Warm up both, then take the median of alternating rounds.
  prepare_with_manager();
  // The warm-up results from both methods are discarded.
  prepare_with_tools();
  std::vector<double> mgr_times, tool_times;
  // The methods alternate within each of the 5 rounds, so drift in machine load affects both.
  for (int i = 0; i < 5; ++i) {
    mgr_times.push_back(prepare_with_manager());
    tool_times.push_back(prepare_with_tools());
  }
  std::sort(mgr_times.begin(), mgr_times.end());
  std::sort(tool_times.begin(), tool_times.end());
  // After sorting 5 samples, index 2 is the median.
  const double mgr = mgr_times[mgr_times.size() / 2];
  const double tools = tool_times[tool_times.size() / 2];

  // stop is what ends listen_after_bind, so it must come before join.
  server.stop();
  serving.join();

  std::printf("runtime resources: %.1f MB (zip, apk, tar.gz) from 127.0.0.1, median of %zu rounds\n",
              static_cast<double>(total_bytes) / 1e6, mgr_times.size());
  std::printf("runtime.Manager preparation:          %.3f s\n", mgr);
  std::printf("curl -o + sha256sum + bsdtar -x:      %.3f s\n", tools);
  // The target is only printed; the exit status is 0 either way.
  std::printf("ratio manager / tools:                %.2fx (target <= 0.90x)\n", mgr / tools);
  return 0;
}
