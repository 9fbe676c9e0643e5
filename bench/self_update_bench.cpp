// Preparing a 200 MB desktop update from a loopback server: once with no page
// connected (every progress record dropped) and once with one page that
// receives the event for each 128 KiB piece, alternating in one run.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/shell/client_test.h"
#include "desktop-app/internal/shell/shell.h"
#include "desktop-app/internal/updates/controller.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "testing/temp_dir.h"
#include "testing/update_channel.h"
#include "desktop-app/internal/settings/platform.h"

using namespace larkspindle;
namespace tc = shell::testclient;
using bench::Clock;
using bench::Median;

namespace {

// The running shell, without its quit: every round hands over again.
class KeepRunning final : public shell::Runtime {
 public:
  // Context, EmitEvent and OpenDirectoryDialog are forwarded to the shell. EmitEvent is the path
  // by which progress events reach a connected page.
  explicit KeepRunning(std::shared_ptr<shell::Shell> s) : shell_(std::move(s)) {}
  base::ContextPtr Context() const override { return shell_->Context(); }
  void EmitEvent(const std::string& name, const base::Json& payload) override { shell_->EmitEvent(name, payload); }
  base::Result<std::string> OpenDirectoryDialog(const platform::DirectoryDialogOptions& o) override {
    return shell_->OpenDirectoryDialog(o);
  }
  void Show() override {}
  void Quit() override {}

 private:
  std::shared_ptr<shell::Shell> shell_;
};

}  // namespace

int main(int argc, char** argv) {
  // The first argument sets the number of rounds (default 5) and the second the size in MiB
  // (default 200). atoi turns a non-numeric argument into 0.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t megabytes = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 200;

  testing::TempDir tmp;
  ::setenv("HOME", tmp.Join("home").c_str(), 1);
  tmp.WriteFile("Foo.app/Contents/MacOS/larkspindle-updater", "#!/bin/sh\nexit 0\n",
                0755);
  const std::string zip_path = tmp.Join("update.zip");
  // The single large member is random, so the zip stays close to the requested size.
  if (auto err = runtime::testdata::WriteTestArchive(
          zip_path, "zip",
          {{"LarkSpindle.app/", "", 0755, true},
           {"LarkSpindle.app/Contents/MacOS/larkspindle-desktop", base::RandomBytes(megabytes << 20).value, 0755}});
      !err.empty()) {
    std::fprintf(stderr, "zip: %s\n", err.c_str());
    return 1;
  }
  testing::UpdateChannel channel;
  // The channel holds the zip's bytes from here on, so the local file can be removed.
  channel.Publish({.version = "0.2.1", .zip = base::ReadFile(zip_path).value});
  ::unlink(zip_path.c_str());

  runtime::ManagerOptions ro;
  ro.channel_manifest_url = channel.channel_url();
  ro.executable_path = tmp.Join("Foo.app/Contents/MacOS/foo");
  auto rt = runtime::NewManager(tmp.Join("app"), "0.2.0", ro);
  // This is where the kept download lands under the temporary HOME. It is unlinked before each
  // install so no round can reuse the previous round's file.
  const std::string kept = tmp.Join("home/.local/share/larkspindle/runtime/downloads/LarkSpindle-0.2.1.zip");

  auto registry = std::make_shared<shell::MethodRegistry>();
  shell::Options opts;
  // Port 0 lets the shell pick a port; the loop after starting the runner polls Port() until it is
  // nonzero.
  opts.port = 0;
  opts.open_browser = false;
  opts.bound = registry;
  opts.print_line = [](const std::string&) {};
  auto sh = shell::Shell::New(std::move(opts));
  shell::RuntimePtr runtime_ctx = std::make_shared<KeepRunning>(sh);
  auto host = std::make_shared<lifecycle::ProgramHost>();
  // The host keeps the KeepRunning wrapper, so hand-over at the end of an install reaches its
  // no-op Quit instead of stopping the shell.
  host->KeepShell(runtime_ctx);
  auto controller = std::make_shared<updates::Controller>(updates::Controller::Dependencies{rt, host},
                                                          updates::Controller::Options{});
  lifecycle::MethodBinder binder(*registry);
  controller->Bind(binder);
  // The shell runs on its own thread and is joined after sh->Quit() at the end.
  std::thread runner([&] { (void)sh->Run(); });
  while (sh->Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int port = sh->Port();

  std::vector<double> alone, watched;
  size_t events = 0;
  for (int i = 0; i < rounds; ++i) {
    // No page: the records are dropped.
    ::unlink(kept.c_str());
    auto t0 = Clock::now();
    // This is a direct call with no page connected, so no socket carries the emitted events.
    auto got = controller->InstallDesktopUpdate();
    alone.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (got.err) {
      std::fprintf(stderr, "without a page: %s\n", got.err.message().c_str());
      std::exit(1);
    }

    // One page, calling as the UI does and reading every event. Reads are
    // asynchronous: a signal (the fake updater's end) must not cut one.
    ::unlink(kept.c_str());
    tc::net::io_context io;
    tc::websocket::stream<tc::tcp::socket> ws(io);
    // Launch provides the session cookie, socket path and protocols that the WebSocket handshake
    // below presents.
    const auto session = tc::Launch(port, sh->NewLaunchURL());
    ws.next_layer().connect(tc::tcp::endpoint(tc::net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    // The Origin header names the same loopback port the shell serves on.
    ws.set_option(tc::websocket::stream_base::decorator([&](tc::websocket::request_type& req) {
      req.set(tc::http::field::cookie, session.cookie);
      req.set(tc::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
      req.set(tc::http::field::sec_websocket_protocol, session.SocketProtocols());
    }));
    ws.handshake(tc::HostOf(port), session.SocketPath());
    ws.text(true);
    t0 = Clock::now();
    // The reply to this request carries "id", which is how the read loop tells it apart from
    // events.
    ws.write(tc::net::buffer(std::string(R"({"id":1,"method":"InstallDesktopUpdate","args":[]})")));
    events = 0;
    bool answered = false;
    tc::beast::flat_buffer buf;
    // Each completed read re-arms the next one until the reply arrives. Messages with "event" are
    // counted as they pass.
    std::function<void()> read = [&] {
      ws.async_read(buf, [&](tc::beast::error_code ec, size_t) {
        if (ec) {
          std::fprintf(stderr, "with a page: the connection broke after %zu events: %s\n", events,
                       ec.message().c_str());
          std::exit(1);
        }
        // Parsing without exceptions turns malformed text into a discarded value that contains
        // neither key, so it is neither counted nor taken as the reply.
        base::Json msg = base::Json::parse(tc::beast::buffers_to_string(buf.data()), nullptr, false);
        buf.consume(buf.size());
        if (msg.contains("event")) ++events;
        if (msg.contains("id")) {
          // An error reply is printed, but the round's time is still recorded.
          if (msg.contains("error")) std::fprintf(stderr, "with a page: %s\n", msg.dump().c_str());
          answered = true;
          return;
        }
        read();
      });
    };
    read();
    while (!answered) io.run_one();
    watched.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    tc::beast::error_code ignored;
    ws.close(tc::websocket::close_code::normal, ignored);
  }

  const double a = Median(alone), w = Median(watched);
  std::printf("desktop self-update preparation, %zu MB zip from 127.0.0.1, median of %d rounds\n", megabytes, rounds);
  std::printf("  no page:            %7.2f s\n", a);
  // The event count shown is from the last round only, since it is reset each round.
  std::printf("  one page (%5zu events): %7.2f s\n", events, w);
  // The goal is only printed; the exit status is 0 either way.
  std::printf("  ratio: %.2f (goal: at most 1.2)\n", w / a);
  sh->Quit();
  runner.join();
  return 0;
}
