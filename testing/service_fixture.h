#pragma once

// Shared pieces of the tests around the local service: a checkout that finds the real service,
// the service's children as /proc shows them, free ports, a self-signed
// certificate and a fake managed-tunnel service with a fake cloudflared.

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::testing {

inline std::string BuildDir() {
  const char* dir = std::getenv("LS_BUILD_DIR");
  return dir ? dir : ".";
}

// Puts a copy of the file at from at to (a hard link where the file system
// allows one): nothing below a checked root is reached through a link.
inline void PlaceCopy(const std::string& from, const std::string& to) {
  (void)base::MkdirAll(base::DirName(to), 0755);
  if (::link(from.c_str(), to.c_str()) == 0) return;
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

// A directory laid out like a checkout: the project marker under
// desktop-app/ and the service just built where a checkout ships it
// (desktop-app/bundled/larkspindle/<platform>/larkspindle). Started from it,
// the program finds the real service.
class Checkout {
 public:
  Checkout() {
    dir_.WriteFile("desktop-app/larkspindle-desktop.json", R"({"name":"larkspindle-desktop"})");
    PlaceCopy(BuildDir() + "/bin/larkspindle",
              dir_.Join("desktop-app/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle"));
  }
  const std::string& path() const { return dir_.path(); }
  // Where the checkout ships its programs: the service and the widget helper
  // (bundled/larkspindle-widget) are taken from here.
  std::string BundledDir() const { return dir_.Join("desktop-app/bundled"); }
  std::string ServiceDir() const { return BundledDir() + "/larkspindle/" LS_PLATFORM_TAG; }
  std::string ServicePath() const { return ServiceDir() + "/larkspindle"; }

 private:
  TempDir dir_;
};

struct ChildProcess {
  int pid = 0;
  std::vector<std::string> argv;
};

inline int ParentOf(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return -1;
  const auto close = stat.value.rfind(')');
  if (close == std::string::npos || close + 4 > stat.value.size()) return -1;
  // ") S ppid ..."
  auto fields = base::Fields(stat.value.substr(close + 2));
  if (fields.size() < 2 || fields[0] == "Z") return -1;
  return std::atoi(fields[1].c_str());
}

inline std::vector<std::string> ArgvOf(int pid) {
  auto cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  if (!cmdline.ok()) return out;
  std::string cur;
  for (char c : cmdline.value) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Live (not zombie) children of ppid whose argv[1] is "serve": the service.
inline std::vector<ChildProcess> ServiceChildren(int ppid) {
  std::vector<ChildProcess> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || ParentOf(pid) != ppid) continue;
    auto argv = ArgvOf(pid);
    // A child caught inside its exec shows no arguments for a moment.
    for (int i = 0; argv.empty() && i < 200 && ParentOf(pid) == ppid; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      argv = ArgvOf(pid);
    }
    if (argv.size() >= 2 && base::HasSuffix(argv[0], "larkspindle") && argv[1] == "serve") {
      out.push_back({pid, std::move(argv)});
    }
  }
  ::closedir(d);
  return out;
}

// Gone: no such process, or only a zombie nobody has reaped yet. A pid of
// 0 or below names a group or every process rather than one process (kill
// and /proc would call it gone): that is a failure of the test, whichever
// answer it expects.
inline bool ProcessGone(int pid) {
  if (pid <= 0) {
    ADD_FAILURE() << "no process id to look at: " << pid;
    return false;
  }
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  auto close = stat.value.rfind(')');
  return close != std::string::npos && close + 2 < stat.value.size() && stat.value[close + 2] == 'Z';
}

// The value after flag in argv, "" when absent.
inline std::string FlagValue(const std::vector<std::string>& argv, const std::string& flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  if (it == argv.end() || it + 1 == argv.end()) return "";
  return *(it + 1);
}

// A port nobody listens on at the moment (on every address).
inline int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::any(), 0});
  return a.local_endpoint().port();
}

// A /healthz body the way the service writes it.
inline std::string ServiceHealthBody(bool ok, bool no_auth, const std::string& public_base_url) {
  base::Json j = {{"ok", ok},
                  {"build", {{"version", "1.2.3"}, {"commit", "abc1234"}, {"builtAt", "2026-05-01T10:00:00Z"}}},
                  {"config",
                   {{"listen", "127.0.0.1:8787"},
                    {"publicBaseUrl", public_base_url},
                    {"pairingSlot", "beta"},
                    {"paired", false},
                    {"noAuth", no_auth}}},
                  {"codex", {{"homeDetected", false}, {"authDetected", false}, {"sessionsDetected", false}}}};
  return j.dump();
}

// Records its pid and arguments (one per line) beside itself, then runs on.
inline constexpr const char* kFakeCloudflared = R"SH(
dir="$(dirname "$0")"
echo "$$" >> "$dir/pids.txt"
printf '%s\n' "$@" > "$dir/argv.$$" && mv "$dir/argv.$$" "$dir/argv.txt"
echo "fake cloudflared up"
exec sleep 1000
)SH";

// The fake managed-tunnel service: refuses the code kWrongCode as the real
// service refuses an unknown code, and redeems any other for a token binding whose
// public URL is an HTTPS loopback fixture answering like the service (its
// certificate is the test's own: the tunnel's usual public probe cannot trust
// it and fails; a probe given PublicCert() reaches it). Places the fake
// cloudflared in the runtime directory under home.
class FakeTunnel {
 public:
  static constexpr const char* kWrongCode = "WRONG-CODE";

  explicit FakeTunnel(const std::string& home)
      : bin_dir_(home + "/.local/share/larkspindle/runtime/cloudflared/" LS_PLATFORM_TAG) {
    (void)base::MkdirAll(bin_dir_, 0755);
    WriteScript(bin_dir_, "cloudflared", kFakeCloudflared);
    api_.server().Post("/v1/tunnel/redeem", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back(req.body);
      const base::Json body = base::Json::parse(req.body, nullptr, false);
      if (body.is_object() && body.value("code", "") == kWrongCode) {
        res.status = 400;
        res.set_content(R"({"ok":false,"code":"invalid_code","message":"unknown code"})", "application/json");
        return;
      }
      const int n = numbered_ ? ++redeemed_ : 1;
      base::Json j = {{"ok", true},
                      {"publicBaseUrl", site_.base_url() + "/"},
                      {"tunnelToken", "tok-road-" + std::to_string(n)},
                      {"tunnelId", "T1"},
                      {"tokenVersion", n},
                      {"issuedAt", "2026-05-01T10:00:00Z"}};
      res.set_content(j.dump(), "application/json");
    });
    site_.server().Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
      ++public_probes_;
      res.status = public_status_.load();
      res.set_content(ServiceHealthBody(res.status == 200, false, site_.base_url()), "application/json");
    });
  }
  std::string APIBase() const { return api_.base_url(); }
  // From now on the n-th redemption answers token "tok-road-<n>" with token
  // version n (otherwise every answer is "tok-road-1", version 1).
  void NumberRedemptions() { numbered_ = true; }
  std::string PublicURL() const { return site_.base_url(); }
  // The certificate of the public URL: a probe that trusts it gets its answers.
  const SelfSignedCert& PublicCert() const { return site_.cert(); }
  // From now on the public /healthz answers with this HTTP status (its body's
  // "ok" true only for 200).
  void AnswerPublicHealth(int status) { public_status_ = status; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int PublicProbes() const { return public_probes_.load(); }
  std::vector<std::string> CloudflaredArgv() const {
    auto text = base::ReadFile(bin_dir_ + "/argv.txt");
    std::vector<std::string> out;
    if (!text.ok()) return out;
    for (auto& l : base::Split(text.value, "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  std::vector<int> CloudflaredPids() const {
    auto text = base::ReadFile(bin_dir_ + "/pids.txt");
    std::vector<int> out;
    if (!text.ok()) return out;
    for (auto& l : base::Split(text.value, "\n")) {
      if (!l.empty()) out.push_back(std::atoi(l.c_str()));
    }
    return out;
  }

 private:
  std::string bin_dir_;
  HttpFixture api_;
  HttpsFixture site_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int> public_probes_{0};
  std::atomic<int> public_status_{200};
  std::atomic<bool> numbered_{false};
  int redeemed_ = 0;  // guarded by mu_
};

}  // namespace larkspindle::testing
