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

using namespace larkspindle;
using Clock = std::chrono::steady_clock;

namespace {

std::string randomBytes(size_t n, uint64_t seed) {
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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string shellQuote(const std::string& s) {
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

void run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    std::exit(1);
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  testing::TempDir work;
  testing::TempHome home;

  // ---- the three resources -------------------------------------------------
  std::vector<runtime::testdata::ArchiveMember> ptMembers{{"platform-tools/", "", 0755, true}};
  for (int i = 0; i < 5; ++i) {
    ptMembers.push_back({"platform-tools/lib" + std::to_string(i) + ".so", randomBytes(10 << 20, 10 + i), 0644});
  }
  ptMembers.push_back({"platform-tools/adb", randomBytes(1 << 20, 1), 0755});
  const std::string ptPath = work.Join("platform-tools.zip");
  if (std::string err = runtime::testdata::WriteTestArchive(ptPath, "zip", ptMembers); !err.empty()) {
    std::fprintf(stderr, "zip: %s\n", err.c_str());
    return 1;
  }
  ptMembers.clear();
  std::vector<runtime::testdata::ArchiveMember> cfMembers{{"cloudflared", randomBytes(48 << 20, 2), 0755},
                                                 {"LICENSE", randomBytes(1 << 20, 3), 0644}};
  const std::string cfPath = work.Join("cloudflared.tgz");
  if (std::string err = runtime::testdata::WriteTestArchive(cfPath, "tgz", cfMembers); !err.empty()) {
    std::fprintf(stderr, "tgz: %s\n", err.c_str());
    return 1;
  }
  cfMembers.clear();

  struct Served {
    std::string name;
    std::shared_ptr<const std::string> body;
  };
  std::vector<Served> files{
      {"platform-tools.zip", std::make_shared<const std::string>(readFile(ptPath))},
      {"watch.apk", std::make_shared<const std::string>(randomBytes(50 << 20, 4))},
      {"cloudflared.tgz", std::make_shared<const std::string>(readFile(cfPath))},
  };
  size_t totalBytes = 0;
  for (const auto& f : files) totalBytes += f.body->size();

  // ---- the loopback server ---------------------------------------------------
  httplib::Server server;
  for (const auto& f : files) {
    auto body = f.body;
    server.Get("/files/" + f.name, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const size_t n = std::min<size_t>(length, 1 << 20);
                                 return sink.write(body->data() + offset, n);
                               });
    });
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  runtime::Manifest m;
  m.schema_version = 1;
  m.channel = "bench";
  m.generated_at = "2026-01-01T00:00:00Z";
  m.release_slug = "bench";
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
  m.resources.platform_tools["darwin-arm64"] = pt;
  m.resources.watch_apk = describe(files[1]);
  m.resources.cloudflared["darwin-arm64"] = cf;
  const std::string runtimeJson = runtime::EncodeManifest(m);
  const std::string channelJson = R"({"schemaVersion":1,"channel":"bench","runtime":{"manifestUrl":")" + base +
                                  R"(/runtime.json","manifestSha256":")" + base::Sha256Hex(runtimeJson) + R"("}})";
  server.Get("/runtime.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(runtimeJson, "application/json");
  });
  server.Get("/channel.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(channelJson, "application/json");
  });
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // ---- the two ways ----------------------------------------------------------
  auto prepareWithManager = [&]() -> double {
    base::Result<std::string> root = runtime::NewManager("/", "1.0.0")->RuntimeRoot();
    (void)base::RemoveAll(root.value);
    runtime::ManagerOptions o;
    o.channel_manifest_url = base + "/channel.json";
    auto mgr = runtime::NewManager(work.path(), "1.0.0", o);
    const auto t0 = Clock::now();
    base::Error err = mgr->Ensure(base::Context::Background(), {"platformTools", "watchApk", "cloudflared"});
    const auto t1 = Clock::now();
    if (err) {
      std::fprintf(stderr, "manager: %s\n", err.message().c_str());
      std::exit(1);
    }
    return seconds(t1 - t0);
  };
  auto prepareWithTools = [&]() -> double {
    const std::string dir = work.Join("tools");
    (void)base::RemoveAll(dir);
    (void)base::MkdirAll(dir + "/out-pt", 0755);
    (void)base::MkdirAll(dir + "/out-cf", 0755);
    const auto t0 = Clock::now();
    for (const auto& f : files) {
      const std::string path = dir + "/" + f.name;
      run("curl -s -f -o " + shellQuote(path) + " " + shellQuote(base + "/files/" + f.name));
      run("sha256sum " + shellQuote(path) + " > /dev/null");
      if (f.name == "platform-tools.zip") run("bsdtar -x -f " + shellQuote(path) + " -C " + shellQuote(dir + "/out-pt"));
      if (f.name == "cloudflared.tgz") run("bsdtar -x -f " + shellQuote(path) + " -C " + shellQuote(dir + "/out-cf"));
    }
    return seconds(Clock::now() - t0);
  };

  // Warm up both, then take the median of alternating rounds.
  prepareWithManager();
  prepareWithTools();
  std::vector<double> mgrTimes, toolTimes;
  for (int i = 0; i < 5; ++i) {
    mgrTimes.push_back(prepareWithManager());
    toolTimes.push_back(prepareWithTools());
  }
  std::sort(mgrTimes.begin(), mgrTimes.end());
  std::sort(toolTimes.begin(), toolTimes.end());
  const double mgr = mgrTimes[mgrTimes.size() / 2];
  const double tools = toolTimes[toolTimes.size() / 2];

  server.stop();
  serving.join();

  std::printf("runtime resources: %.1f MB (zip, apk, tar.gz) from 127.0.0.1, median of %zu rounds\n",
              static_cast<double>(totalBytes) / 1e6, mgrTimes.size());
  std::printf("runtime.Manager preparation:          %.3f s\n", mgr);
  std::printf("curl -o + sha256sum + bsdtar -x:      %.3f s\n", tools);
  std::printf("ratio manager / tools:                %.2fx (target <= 0.90x)\n", mgr / tools);
  return 0;
}
