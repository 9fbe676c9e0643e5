// One bound call over the page's WebSocket against a WebSocket ping on the
// same connection: median and 90th-percentile round trips, measured in one
// run through the same client machinery.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "desktop-app/internal/shell/client_test.h"
#include "desktop-app/internal/shell/shell.h"

using namespace larkspindle;
namespace tc = shell::testclient;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts a copy and takes the element at index p*(n-1), truncated: with 3000 samples, p=0.9 gives
// 2699.1, so index 2699, and p=0.5 gives index 1499.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  // Three thousand measured ping/call pairs unless the first argument gives another count.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;

  auto registry = std::make_shared<shell::MethodRegistry>();
  registry->Register("Noop", [](const base::Json&) -> base::Result<base::Json> { return base::Json(); });
  shell::Options opts;
  // Port 0 lets the shell choose its port; the main thread then polls Port() until it is nonzero.
  opts.port = 0;
  opts.open_browser = false;
  opts.bound = registry;
  // Discards the shell's printed lines so they don't mix with the results.
  opts.print_line = [](const std::string&) {};
  auto sh = shell::Shell::New(std::move(opts));
  // Run blocks on this thread until Quit below makes it return, which lets join finish.
  std::thread runner([&] { (void)sh->Run(); });
  while (sh->Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int port = sh->Port();
  const auto session = tc::Launch(port, sh->NewLaunchURL());

  tc::net::io_context io;
  tc::websocket::stream<tc::tcp::socket> ws(io);
  ws.next_layer().connect(tc::tcp::endpoint(tc::net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  // Disabling Nagle's delay keeps small frames from being held back, which would inflate both
  // round trips.
  ws.next_layer().set_option(tc::tcp::no_delay(true));
  // The session's cookie, a matching loopback origin and its subprotocols go on the upgrade
  // request sent by the handshake below.
  ws.set_option(tc::websocket::stream_base::decorator([&](tc::websocket::request_type& req) {
    req.set(tc::http::field::cookie, session.cookie);
    req.set(tc::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    req.set(tc::http::field::sec_websocket_protocol, session.SocketProtocols());
  }));
  ws.handshake(tc::HostOf(port), session.SocketPath());
  ws.text(true);

  bool pong = false, reply = false;
  // Pong frames are only seen while a read is pending, so the read loop must be started before the
  // first ping.
  ws.control_callback([&](tc::websocket::frame_type kind, tc::beast::string_view) {
    if (kind == tc::websocket::frame_type::pong) pong = true;
  });
  tc::beast::flat_buffer buf;
  // Re-arms itself after every message and empties the buffer; any incoming message counts as a
  // reply. It stops on the first error.
  std::function<void()> read = [&] {
    ws.async_read(buf, [&](tc::beast::error_code ec, size_t) {
      if (ec) return;
      buf.consume(buf.size());
      reply = true;
      read();
    });
  };
  read();

  const std::string call = R"({"id":1,"method":"Noop","args":[]})";
  auto one_ping = [&] {
    pong = false;
    const auto t0 = Clock::now();
    ws.async_ping({}, [](tc::beast::error_code) {});
    while (!pong) io.run_one();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  auto one_call = [&] {
    reply = false;
    const auto t0 = Clock::now();
    ws.async_write(tc::net::buffer(call), [](tc::beast::error_code, size_t) {});
    while (!reply) io.run_one();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };

  // Two hundred untimed pairs warm up both paths before measuring.
  for (int i = 0; i < 200; ++i) {
    one_ping();
    one_call();
  }
  std::vector<double> pings, calls;
  // Alternating ping and call makes any drift during the run fall on both series alike.
  for (int i = 0; i < rounds; ++i) {
    pings.push_back(one_ping());
    calls.push_back(one_call());
  }

  const double ping_median = Percentile(pings, 0.5), call_median = Percentile(calls, 0.5);
  std::printf("shell call round trip over the page's WebSocket (%d rounds, interleaved)\n", rounds);
  std::printf("  ping:        median %8.1f us   p90 %8.1f us\n", ping_median, Percentile(pings, 0.9));
  std::printf("  bound call:  median %8.1f us   p90 %8.1f us\n", call_median, Percentile(calls, 0.9));
  std::printf("  call/ping median ratio: %.2f (goal: at most 2.5)\n", call_median / ping_median);

  sh->Quit();
  runner.join();
  return 0;
}
